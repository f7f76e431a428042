// SPDX-License-Identifier: ISC
// The soak's read-after-confirm rule (order.js): which loads are stale, and which only look so
// because another placement of the same version was under way.
import assert from 'node:assert/strict';
import test from 'node:test';

import {Order} from './order.js';

// Each row: what happened, in order, at the given times (ms), and whether
// the load of the key, begun at `from` and checked at its end, is stale.
// Events: [t, 'sent', key] and [t, 'ok' | 'failed' | 'lost', key, sentAt].
const rows = [
    {what: 'a version replaced by a later confirmed save', key: 'v1', from: 40, want: true,
     events: [[0, 'sent', 'v1'], [10, 'ok', 'v1', 0], [20, 'sent', 'v2'], [30, 'ok', 'v2', 20]]},
    {what: 'a later save sent before the OK arrived orders nothing', key: 'v1', from: 40, want: false,
     events: [[0, 'sent', 'v1'], [5, 'sent', 'v2'], [10, 'ok', 'v1', 0], [30, 'ok', 'v2', 5]]},
    {what: 'the newest confirmed version', key: 'v2', from: 40, want: false,
     events: [[0, 'sent', 'v1'], [10, 'ok', 'v1', 0], [20, 'sent', 'v2'], [30, 'ok', 'v2', 20]]},
    {what: 'a save whose reply was lost may land at any time', key: 'v1', from: 40, want: false,
     events: [[0, 'sent', 'v1'], [10, 'lost', 'v1', 0], [20, 'sent', 'v2'], [30, 'ok', 'v2', 20]]},
    {what: 'a restore of it confirmed after the later save', key: 'v1', from: 60, want: false,
     events: [[0, 'sent', 'v1'], [10, 'ok', 'v1', 0], [20, 'sent', 'v2'], [30, 'ok', 'v2', 20],
              [40, 'sent', 'v1'], [50, 'ok', 'v1', 40]]},
    // The hole of a single OK time per key: the first restore's OK came
    // before the save, the second restore of that key landed after it.
    {what: 'two restores of one version, the second still under way', key: 'v1', from: 60, want: false,
     events: [[0, 'sent', 'v1'], [10, 'ok', 'v1', 0], [20, 'sent', 'v1'], [21, 'sent', 'v1'],
              [30, 'ok', 'v1', 20], [40, 'sent', 'v2'], [50, 'ok', 'v2', 40]]},
    {what: 'two restores of one version, both over before the later save', key: 'v1', from: 60, want: true,
     events: [[0, 'sent', 'v1'], [10, 'ok', 'v1', 0], [20, 'sent', 'v1'], [21, 'sent', 'v1'],
              [30, 'ok', 'v1', 20], [35, 'failed', 'v1', 21], [40, 'sent', 'v2'], [50, 'ok', 'v2', 40]]},
    {what: 'a restore that failed placed nothing', key: 'v1', from: 60, want: true,
     events: [[0, 'sent', 'v1'], [10, 'ok', 'v1', 0], [20, 'sent', 'v2'], [30, 'ok', 'v2', 20],
              [40, 'sent', 'v1'], [45, 'failed', 'v1', 40]]},
];

test('a load is stale exactly when no placement of its version can still be the document', () => {
    for (const row of rows) {
        const order = new Order();
        let newestSent = -1;
        for (const [t, event, key, sentAt] of row.events) {
            if (t > row.from && newestSent < 0) newestSent = order.confirmedSentMax;
            if (event === 'sent') order.sent(key);
            else order.answered(key, event, sentAt, t);
        }
        if (newestSent < 0) newestSent = order.confirmedSentMax;
        const have = order.stale(row.key, newestSent);
        assert.equal(have, row.want, `${row.what}: have ${have}, want ${row.want}`);
    }
});
