// SPDX-License-Identifier: ISC
// The stall of one web host while another is cut off: saves and loads of one document through
// server A, one at a time, while saves of the same document through server B hold its lock.
// Every request through A must end in OK (a load: a whole version) and every one through B in
// one of fsm's replies, each within 60 s; prints the longest request through A, when it began,
// and what B answered. Last, what B's saves left in DOCS (their temporary files, the password
// inside those that are not empty) must be gone after the next save once it is abandoned (unlocked, 5 s unchanged).
//
// Usage: node stall.js SECONDS SERVER_A SERVER_B DOCS   (a server: PORT or HOST:PORT)
import fs from 'node:fs';

import {checkContent, form, kReply, kTable, makeContent, manageForm, postTo} from '../soak/requests.js';

const [seconds, serverA, serverB, docs] = process.argv.slice(2);
if (!docs) {
    console.error('usage: node stall.js SECONDS SERVER_A SERVER_B DOCS');
    process.exit(2);
}
const kBound = 60000;
const faults = [];
const start = Date.now();
const until = start + Number(seconds) * 1000;
const at = (t) => ((t - start) / 1000).toFixed(1);

async function request(server, path, body) {
    const r = await Promise.race([postTo(server, path, body),
                                  new Promise((res) => setTimeout(() => res({error: 'hung'}), kBound))]);
    return r.error ? `(${r.error})` : r.status !== 200 ? `(HTTP ${r.status})` : r;
}

let longest = {ms: 0, began: 0, what: ''};
let throughA = 0;
let lastDone = 0;  // when the last request through A ended
let gap = 0;       // the longest time without a request through A ending
async function throughServerA() {
    for (let seq = 1; Date.now() < until; seq++) {
        for (const what of ['save', 'load']) {
            const began = Date.now();
            const r = what === 'save'
                ? await request(serverA, '/fsm/fsmsave', form('stall', 'pw', makeContent('stall', 1, seq, 1000)))
                : await request(serverA, '/cgi-bin/fsmload', form('stall', 'pw'));
            const ms = Date.now() - began;
            throughA++;
            if (lastDone) gap = Math.max(gap, Date.now() - lastDone);
            lastDone = Date.now();
            if (ms > longest.ms) longest = {ms, began, what};
            const text = typeof r === 'string' ? r : r.body.toString('latin1');
            const ok = what === 'save' ? text === kReply.ok : text.startsWith(kReply.ok);
            const whole = !ok || what === 'save' || !checkContent(r.body.subarray(3)).error;
            if (!ok || !whole)
                faults.push(`A: a ${what} at ${at(began)} s: have ${JSON.stringify(text.slice(0, 40))}, want a whole OK`);
        }
    }
}

const answers = new Map();
let longestB = 0;
async function holder(w) {
    for (let seq = 1; Date.now() < until; seq++) {
        const began = Date.now();
        const r = await request(serverB, '/fsm/fsmsave', form('stall', 'pw', makeContent('stall', w, seq, 150000)));
        longestB = Math.max(longestB, Date.now() - began);
        const text = typeof r === 'string' ? r : r.body.toString();
        answers.set(text, (answers.get(text) || 0) + 1);
        if (!kTable.has(text)) faults.push(`B: a save: ${JSON.stringify(text.slice(0, 40))}`);
    }
}

const first = await request(serverA, '/fsm/fsmsave', form('stall', 'pw', makeContent('stall', 0, 0, 10)));
if (typeof first === 'string' || first.body.toString() !== kReply.ok) {
    console.log(`stall: the first save through A failed: ${typeof first === 'string' ? first : first.body}`);
    process.exit(1);
}
console.log('stall: started');
await Promise.all([throughServerA(), ...[2, 3, 4, 5].map(holder)]);
// What is left once every save ended must go by the rule a save follows: a
// leftover no process locks any more, unchanged for 5 s by the file
// server's clock (the machine's own: the hosts are namespaces of one), goes
// with the next save of its document once that save has a sign of it (its
// first slot taken, or the document unchanged for 5 s). So: wait until every
// leftover and the document are 5 s old, then save once through A. A save of
// B still running after the restore holds its file and changes it: wait for
// that too and save again, within kBound.
const left = () => fs.readdirSync(docs).filter((f) => /^stall\.fsm\.[0-9]+$/.test(f));
const age = (f) => { try { return Date.now() - fs.statSync(`${docs}/${f}`).ctimeMs; } catch { return Infinity; } };
const before = left();
const secret = before.filter((f) => { try { return fs.statSync(`${docs}/${f}`).size > 0; } catch { return false; } }).length;
let after = before;
let saves = 0;
// Each save comes once the files are old enough for the rule; a few saves
// that leave an old file are a fault, not something to wait out.
for (const end = Date.now() + kBound; (after.length || !saves) && saves < 5 && Date.now() < end;) {
    const youngest = Math.min(age('stall.fsm'), ...after.map(age));
    if (youngest < 5100) {
        await new Promise((r) => setTimeout(r, Math.min(5100 - youngest, 500)));
        after = left();
        continue;
    }
    const next = await request(serverA, '/fsm/fsmsave', form('stall', 'pw', makeContent('stall', 1, 0, 10)));
    if (typeof next === 'string' || next.body.toString() !== kReply.ok) faults.push('A: the save after the cut failed');
    saves++;
    after = left();
}
if (after.length)
    faults.push(`${after.map((f) => `${f} (changed ${(age(f) / 1000).toFixed(1)} s ago)`).join(' ')} left after ${saves} saves`);
// The document goes, so that a soak in the same directory finds only its own.
const gone = await request(serverA, '/fsm/fsmmanage', manageForm('stall', 'pw', 'delete', ''));
if (typeof gone === 'string' || gone.body.toString() !== kReply.ok) faults.push('A: the delete at the end failed');
const told = [...answers].map(([t, n]) => `${n} ${JSON.stringify(t.trim())}`).join(', ');
console.log(`stall: ${throughA} requests through A, the longest a ${longest.what} of ${longest.ms} ms ` +
    `begun at ${at(longest.began)} s, at most ${gap} ms without one ending; ` +
    `saves through B answered ${told}, the longest in ${longestB} ms; ` +
    `${before.length} temporary files left (${secret} with the password inside), ${after.length} after ${saves} later saves; ` +
    `${faults.length} faults`);
for (const f of faults.slice(0, 20)) console.log(`  fault: ${f}`);
process.exit(faults.length ? 1 : 0);
