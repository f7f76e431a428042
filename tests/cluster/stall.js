// SPDX-License-Identifier: ISC
// The stall of one web host while another is cut off: saves and loads of one document through
// server A, one at a time, while saves of the same document through server B hold its lock and
// loads through B read it. Every request through A must end in OK (a load: a whole version) and
// every one through B in one of fsm's replies, each within 60 s; no load through A may hand out
// a torn version or one older than a save confirmed before it began (those through B are
// counted). Prints the longest request through A, when it began, and what B answered. Last, what B's saves left
// in DOCS (their temporary files, the password inside those that are not empty) must be gone
// after the next save once it is abandoned (unlocked, 5 s unchanged).
//
// Usage: node stall.js SECONDS SERVER_A SERVER_B DOCS   (a server: PORT or HOST:PORT)
import fs from 'node:fs';

import {Order} from '../soak/order.js';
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

// A request's reply as text, or what went wrong in parentheses.
const textOf = (r) => (typeof r === 'string' ? r : r.body.toString('latin1'));

// Every save is sent and answered through the order, so that a load can be
// checked against the saves confirmed before it began. Returns the reply's
// text, or what went wrong in parentheses.
const order = new Order();
async function save(server, writer, seq, size) {
    const key = `${writer}.${seq}`;
    order.sent(key);
    const sent = performance.now();
    const text = textOf(await request(server, '/fsm/fsmsave', form('stall', 'pw', makeContent('stall', writer, seq, size))));
    order.answered(key, text === kReply.ok ? 'ok' : kTable.has(text) ? 'failed' : 'lost', sent, performance.now());
    return text;
}

// A load: its reply's text ('OK\n' for a whole version no confirmed save had
// moved past when it began), and what is wrong with a version it handed
// out: torn (not whole) or stale (older than one confirmed before it began).
async function load(server) {
    const newestSent = order.confirmedSentMax;
    const r = await request(server, '/cgi-bin/fsmload', form('stall', 'pw'));
    const text = textOf(r);
    if (!text.startsWith(kReply.ok)) return {text};
    const c = checkContent(r.body.subarray(3));
    if (c.error) return {text, torn: c.error};
    if (order.stale(c.key, newestSent))
        return {text, stale: `version ${c.key}, older than one confirmed before it began (${order.describe(c.key)})`};
    return {text: kReply.ok};
}

let longest = {ms: 0, began: 0, what: ''};
let throughA = 0;
let lastDone = 0;  // when the last request through A ended
let gap = 0;       // the longest time without a request through A ending
async function throughServerA() {
    for (let seq = 1; Date.now() < until; seq++) {
        for (const what of ['save', 'load']) {
            const began = Date.now();
            let text, fault;
            if (what === 'save') {
                text = await save(serverA, 1, seq, 1000);
            } else {
                const l = await load(serverA);
                text = l.text;
                fault = l.torn || l.stale;
            }
            const ms = Date.now() - began;
            throughA++;
            if (lastDone) gap = Math.max(gap, Date.now() - lastDone);
            lastDone = Date.now();
            if (ms > longest.ms) longest = {ms, began, what};
            if (fault) faults.push(`A: a load at ${at(began)} s: ${fault}`);
            else if (text !== kReply.ok)
                faults.push(`A: a ${what} at ${at(began)} s: have ${JSON.stringify(text.slice(0, 40))}, want a whole OK`);
        }
    }
}

const answers = new Map();
let longestB = 0;
async function holder(w) {
    for (let seq = 1; Date.now() < until; seq++) {
        const began = Date.now();
        const text = await save(serverB, w, seq, 150000);
        longestB = Math.max(longestB, Date.now() - began);
        answers.set(text, (answers.get(text) || 0) + 1);
        if (!kTable.has(text)) faults.push(`B: a save: ${JSON.stringify(text.slice(0, 40))}`);
    }
}

const first = await save(serverA, 0, 0, 10);
if (first !== kReply.ok) {
    console.log(`stall: the first save through A failed: ${first}`);
    process.exit(1);
}
console.log('stall: started');
// Loads through B, one at a time: the cut host fails them while it lacks a
// quorum. Just after the restore, GlusterFS may give B the part of a file
// its self-heal has copied to B's brick so far, or a copy not yet healed to
// the newest version: counted and shown, a fault of the file system that fsm
// cannot see (docs/cluster.md, "A host back from a cut").
const loadsB = new Map();
const wrongB = [];
let longestLoadB = 0;
async function readerB() {
    while (Date.now() < until) {
        const began = Date.now();
        const {text, torn, stale} = await load(serverB);
        longestLoadB = Math.max(longestLoadB, Date.now() - began);
        const what = stale ? 'stale' : torn ? 'torn' : text === kReply.ok ? 'OK' : text.trim();
        loadsB.set(what, (loadsB.get(what) || 0) + 1);
        if (torn || stale) wrongB.push(`${at(began)} s (${torn || stale})`);
        else if (text !== kReply.ok && !kTable.has(text)) faults.push(`B: a load: ${JSON.stringify(text.slice(0, 40))}`);
    }
}
await Promise.all([throughServerA(), readerB(), ...[2, 3, 4, 5].map(holder)]);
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
    if (textOf(next) !== kReply.ok) faults.push('A: the save after the cut failed');
    saves++;
    after = left();
}
if (after.length)
    faults.push(`${after.map((f) => `${f} (changed ${(age(f) / 1000).toFixed(1)} s ago)`).join(' ')} left after ${saves} saves`);
// The document goes, so that a soak in the same directory finds only its own.
const gone = await request(serverA, '/fsm/fsmmanage', manageForm('stall', 'pw', 'delete', ''));
if (textOf(gone) !== kReply.ok) faults.push('A: the delete at the end failed');
const tell = (m) => [...m].map(([t, n]) => `${n} ${JSON.stringify(t.trim())}`).join(', ');
console.log(`stall: ${throughA} requests through A, the longest a ${longest.what} of ${longest.ms} ms ` +
    `begun at ${at(longest.began)} s, at most ${gap} ms without one ending; ` +
    `saves through B answered ${tell(answers)}, the longest in ${longestB} ms; loads through B: ${tell(loadsB)}, the longest in ${longestLoadB} ms; ` +
    `${before.length} temporary files left (${secret} with the password inside), ${after.length} after ${saves} later saves; ` +
    `${faults.length} faults`);
// The first few only: a cut CephFS host hands out thousands, and a line of
// all of them overflows the pipe the test's output goes to.
const kShown = 10;
if (wrongB.length) {
    const more = wrongB.length > kShown ? `, and ${wrongB.length - kShown} more` : '';
    console.log(`stall: torn or stale loads through B, begun at ${wrongB.slice(0, kShown).join(', ')}${more}`);
}
for (const f of faults.slice(0, 20)) console.log(`  fault: ${f}`);
process.exit(faults.length ? 1 : 0);
