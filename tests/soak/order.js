// SPDX-License-Identifier: ISC
// Which versions of one document a load may still hand out, from when the saves and restores
// that place them were sent and confirmed.
//
// A save places its own version (a key no other request places); a restore
// places an earlier version's content, so one key can be placed several
// times, and two restores of one key can be under way at once. A placement
// is over when its OK arrived; once a save sent after that is confirmed
// too, the document has moved past it. A load that began then may still
// see the key only if another placement of it is under way, or ended after
// that save was sent, or lost its reply (it may land any time).
export class Order {
    constructor() {
        this.pending = new Map();    // key -> placements sent and not yet answered
        this.okAt = new Map();       // key -> when the latest OK of a placement of it arrived
        this.unordered = new Set();  // keys with a placement whose reply was lost
        this.confirmedSentMax = -1;  // the latest send time among confirmed placements
    }

    // A save or restore of key is sent.
    sent(key) {
        this.pending.set(key, (this.pending.get(key) || 0) + 1);
    }

    // Its reply: 'ok' (at time now, the request sent at time sent), 'failed'
    // (it placed nothing) or 'lost' (it may have placed the key, at any time).
    answered(key, reply, sent, now) {
        this.pending.set(key, this.pending.get(key) - 1);
        if (reply === 'lost') this.unordered.add(key);
        if (reply !== 'ok') return;
        this.okAt.set(key, Math.max(this.okAt.get(key) ?? now, now));
        this.confirmedSentMax = Math.max(this.confirmedSentMax, sent);
    }

    // True when a load that began once confirmedSentMax was newestSent, and
    // ends now, must not hand out key.
    stale(key, newestSent) {
        if (this.unordered.has(key) || this.pending.get(key) > 0 || !this.okAt.has(key)) return false;
        return this.okAt.get(key) < newestSent;
    }

    // What the order knows of key, for a fault's line.
    describe(key) {
        return `its latest OK at ${this.okAt.get(key)?.toFixed(0)} ms, ${this.pending.get(key) || 0} ` +
            `placement(s) under way, the newest confirmed sent at ${this.confirmedSentMax.toFixed(0)} ms`;
    }
}
