// SPDX-License-Identifier: ISC
// Soak: many clients at once against running servers, saving and loading a few shared documents
// whose content checks itself, mixed with wrong passwords, overlong lines and bodies cut short,
// and with the manager's conditional saves, version lists, version loads, restores and deletes.
//
// Usage: node soak.js SECONDS CLIENTS DOCS PORT...
//   DOCS  the documents directory the servers share (checked for stray files at the end)
//   FSM_SOAK_EMPTIED  when DOCS was emptied before the soak (ms since the epoch): a stray file
//         that last changed before then is one the file system brought back after its
//         removal (GlusterFS's heal can), counted and printed apart, not a fault of fsm's
// Prints requests done, loads checked and faults found; exits 1 on any fault.
//
// With several servers each request goes to one of them at random, so a load
// often reads through another server than the save it follows, and first
// saves of fresh names are raced between two servers.
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import {spawnSync} from 'node:child_process';

import {Order} from './order.js';
import {address, checkContent, form, kReply, kSizes, kTable, makeContent, manageForm, pick, postTo} from './requests.js';

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const kKeep = 10;  // FSM_KEEP_VERSIONS of the servers: the default

const [seconds, clients, docs, ...ports] = process.argv.slice(2);
if (!ports.length) {
    console.error('usage: node soak.js SECONDS CLIENTS DOCS PORT...');
    process.exit(2);
}

// The shared documents: a store name, the name line sent for it and its password.
// The last one has a name line and a password of more than 100 bytes: only
// the first 100 count, so the shorter forms reach the same document.
const long = 'L'.repeat(100);
const docsUnderTest = [
    {store: 'soak0', line: 'soak0', password: 'pw0'},
    {store: 'soak1', line: 'soak1', password: 'pw1'},
    {store: 'S\u00f6k2', line: 'S\u00f6k2', password: 'geheim 2'},
    {store: long, line: long + '-tail that is dropped', password: 'p'.repeat(100) + 'dropped'},
];
// The store name of "S\u00f6k2" in UTF-8 keeps its umlaut bytes.
for (const d of docsUnderTest) {
    d.versions = new Map();  // writer.seq -> 'inflight' | 'ok' | 'lost' | 'failed' | 'cut'
    d.order = new Order();   // which versions a load may still see
}
// Names of first-save races: each exists once, as its winner's document.
const raced = new Set();

const stats = {requests: 0, loadsChecked: 0, saves: 0, races: 0, faults: 0};
const faultLines = [];
// Each fault is counted in its class, so that a run names what went wrong.
const kClasses = ['lost or stale', 'torn', 'foreign', 'two winners', 'Datei - Fehler', 'leftover', 'HTTP error', 'other'];
const byClass = new Map(kClasses.map((c) => [c, 0]));
function fault(text, kind = 'other') {
    stats.faults++;
    byClass.set(kind, byClass.get(kind) + 1);
    if (faultLines.length < 20) faultLines.push(text);
}

// A request to a server at random, or to the one given.
function post(path, body, cutAfter, port = pick(ports)) {
    return postTo(port, path, body, cutAfter);
}

// Checks a reply that must be a plain reply from the table; returns its body text.
function plain(what, r, want) {
    stats.requests++;
    if (r.error) return fault(`${what}: ${r.error}`, 'HTTP error');
    if (r.status !== 200) return fault(`${what}: HTTP status ${r.status}`, 'HTTP error');
    const text = r.body.toString('latin1');
    if (!kTable.has(text)) return fault(`${what}: body ${JSON.stringify(text.slice(0, 60))} is no reply`);
    if (want !== undefined && text !== want) {
        return fault(`${what}: have ${JSON.stringify(text)}, want ${JSON.stringify(want)}`,
                     text === kReply.fileFailed ? 'Datei - Fehler' : 'other');
    }
    return text;
}


async function save(writer, seq) {
    const d = pick(docsUnderTest);
    const key = `${writer}.${seq}`;
    const content = makeContent(d.store, writer, seq, pick(kSizes));
    d.versions.set(key, 'inflight');
    const sent = placing(d, key);
    const r = await post('/fsm/fsmsave', form(d.line, d.password, content));
    stats.saves++;
    if (r.error) {  // the reply is lost: the save may or may not have happened
        d.versions.set(key, 'lost');
        placed(d, key, 'lost', sent);
        plain(`save ${d.store.slice(0, 8)} ${key}`, r);
        return;
    }
    const text = plain(`save ${d.store.slice(0, 8)} ${key}`, r, kReply.ok);
    d.versions.set(key, text === kReply.ok ? 'ok' : 'failed');
    placed(d, key, text === kReply.ok ? 'ok' : 'failed', sent);
}

// A save or restore placing key is sent; returns when.
function placing(d, key) {
    d.order.sent(key);
    return performance.now();
}

function placed(d, key, reply, sent) {
    d.order.answered(key, reply, sent, performance.now());
}

async function load(what, d, password, line) {
    const newestSent = d.order.confirmedSentMax;
    const port = pick(ports);
    const r = await post('/cgi-bin/fsmload', form(line || d.line, password), undefined, port);
    const where = `load ${d.store.slice(0, 8)}${what}`;
    if (password !== d.password && password !== d.password.slice(0, 100)) {
        plain(where, r, kReply.wrongPassword);
        return;
    }
    stats.requests++;
    if (r.error) return fault(`${where}: ${r.error}`, 'HTTP error');
    if (r.status !== 200) return fault(`${where}: HTTP status ${r.status}`, 'HTTP error');
    if (r.body.subarray(0, 3).toString() !== 'OK\n') {
        return fault(`${where}: body ${JSON.stringify(r.body.subarray(0, 40).toString())}`,
                     r.body.toString('latin1') === kReply.fileFailed ? 'Datei - Fehler' : 'other');
    }
    const c = checkContent(r.body.subarray(3));
    stats.loadsChecked++;
    if (c.error) return fault(`${where}: ${c.error}`, 'torn');
    const state = d.versions.get(c.key);
    // A whole version whose save said OK, or whose save has not answered (yet).
    if (state !== 'ok' && state !== 'inflight' && state !== 'lost')
        fault(`${where}: version ${c.key} whose save was ${state || 'never made'}`, 'foreign');
    else if (d.order.stale(c.key, newestSent)) {
        fault(`${where}: version ${c.key}, older than one confirmed before the load began ` +
              `(${d.order.describe(c.key)})`, 'lost or stale');
        // FSM_SOAK_STALE: a command run at once with the store name, to see
        // what the file system holds at a stale read.
        if (process.env.FSM_SOAK_STALE) spawnSync(process.env.FSM_SOAK_STALE, [d.store, port], {stdio: 'inherit'});
    }
}

// Two first saves of a fresh name at once, on two servers (or twice on the
// one), with different passwords: exactly one is OK, the other is refused,
// and every server hands out the winner's document and only to its password.
async function race(writer, seq) {
    const name = `race${writer}x${seq}`;
    const port = (i) => ports[i % ports.length];
    const sides = [0, 1].map((i) => ({password: `pw${i}`, content: makeContent(name, writer, seq * 2 + i, 100)}));
    const replies = await Promise.all(sides.map((side, i) =>
        post('/fsm/fsmsave', form(name, side.password, side.content), undefined, port(i))));
    raced.add(`${name}.fsm`);
    stats.races++;
    const texts = replies.map((r, i) => plain(`race ${name} side ${i}`, r));
    const winners = texts.map((t, i) => (t === kReply.ok ? i : -1)).filter((i) => i >= 0);
    if (winners.length !== 1 || !texts.includes(kReply.refused))
        return fault(`race ${name}: have ${JSON.stringify(texts)}, want one OK and one refusal`,
                     winners.length > 1 ? 'two winners' : 'other');
    const win = sides[winners[0]];
    const lose = sides[1 - winners[0]];
    for (let i = 0; i < ports.length; i++) {
        const r = await post('/cgi-bin/fsmload', form(name, win.password), undefined, port(i));
        stats.requests++;
        const want = Buffer.concat([Buffer.from(kReply.ok), win.content]);
        if (r.error || r.status !== 200 || !r.body.equals(want))
            fault(`race ${name}: server ${i} does not hand out the winner's document: have ` +
                (r.error || `HTTP ${r.status} ${JSON.stringify(r.body.toString('latin1').slice(0, 40))}`),
                'two winners');
        plain(`race ${name}: loser's password on server ${i}`,
              await post('/cgi-bin/fsmload', form(name, lose.password), undefined, port(i)),
              kReply.wrongPassword);
    }
    // Every other race's name is deleted again: gone for every server.
    if (seq % 2) return;
    plain(`delete ${name}, loser's password`,
          await post('/fsm/fsmmanage', manageForm(name, lose.password, 'delete', ''), undefined, port(1)),
          kReply.wrongPassword);
    plain(`delete ${name}`, await post('/fsm/fsmmanage', manageForm(name, win.password, 'delete', ''),
                                       undefined, port(1)), kReply.ok);
    raced.delete(`${name}.fsm`);
    for (let i = 0; i < ports.length; i++) {
        plain(`load of deleted ${name} on server ${i}`,
              await post('/cgi-bin/fsmload', form(name, win.password), undefined, port(i)),
              kReply.fileFailed);
    }
}

// A save-if with the hash of the content just loaded: it lands (OK) only if
// no other save came between; a conflict's version must never be seen.
async function saveIf(writer, seq) {
    const d = pick(docsUnderTest);
    const key = `${writer}.${seq}`;
    const before = await post('/cgi-bin/fsmload', form(d.line, d.password));
    stats.requests++;
    if (before.error || before.status !== 200) return fault(`save-if ${key}: the load before failed`);
    const hash = sha256(before.body.subarray(3));
    const content = makeContent(d.store, writer, seq, pick(kSizes));
    d.versions.set(key, 'inflight');
    const sent = placing(d, key);
    const r = await post('/fsm/fsmmanage', manageForm(d.line, d.password, 'save-if', hash, content));
    stats.saves++;
    if (r.error) {
        d.versions.set(key, 'lost');
        placed(d, key, 'lost', sent);
        return plain(`save-if ${d.store.slice(0, 8)} ${key}`, r);
    }
    const text = plain(`save-if ${d.store.slice(0, 8)} ${key}`, r);
    if (text !== kReply.ok && text !== kReply.conflict)
        fault(`save-if ${key}: have ${JSON.stringify(text)}, want OK or a conflict`);
    d.versions.set(key, text === kReply.ok ? 'ok' : 'failed');
    placed(d, key, text === kReply.ok ? 'ok' : 'failed', sent);
}

// The version list; each listed version that is still kept loads whole,
// matches its size and hash and was once the document. Returns the
// versions as {id, key}. While replaces run, a list may hold one more than
// are kept: the newest version is linked before the oldest goes.
async function versions(d, atRest = false) {
    const r = await post('/fsm/fsmmanage', manageForm(d.line, d.password, 'versions', ''));
    stats.requests++;
    const where = `versions ${d.store.slice(0, 8)}`;
    if (r.error || r.status !== 200 || r.body.subarray(0, 3).toString() !== 'OK\n') {
        fault(`${where}: ${r.error || r.body.subarray(0, 40).toString()}`);
        return [];
    }
    const lines = r.body.subarray(3).toString().split('\n').filter((l) => l);
    const most = atRest ? kKeep : kKeep + 1;
    if (lines.length > most) fault(`${where}: ${lines.length} versions, want at most ${most}`);
    const found = [];
    for (const line of lines) {
        const [id, size, hash] = line.split(' ');
        const v = await post('/fsm/fsmmanage', manageForm(d.line, d.password, 'load-version', id));
        stats.requests++;
        if (!v.error && v.body.toString() === kReply.unknownVersion) continue;  // pruned meanwhile
        if (v.error || v.status !== 200 || v.body.subarray(0, 3).toString() !== 'OK\n') {
            fault(`${where}: load-version ${id}: ${v.error || v.body.subarray(0, 40).toString()}`);
            continue;
        }
        const content = v.body.subarray(3);
        const c = checkContent(content);
        stats.loadsChecked++;
        if (c.error) fault(`${where}: version ${id}: ${c.error}`, 'torn');
        else if (content.length !== Number(size) || sha256(content) !== hash)
            fault(`${where}: version ${id} differs from its line ${line}`);
        else if (!['ok', 'inflight', 'lost'].includes(d.versions.get(c.key)))
            fault(`${where}: version ${id} is ${c.key}, whose save was ${d.versions.get(c.key)}`, 'foreign');
        else found.push({id, key: c.key});
    }
    return found;
}

// Restores a listed version: its content becomes the document again, a
// placement of its key beside any other under way.
async function restore(d) {
    const kept = await versions(d);
    if (!kept.length) return;
    const {id, key} = pick(kept);
    const sent = placing(d, key);
    const r = await post('/fsm/fsmmanage', manageForm(d.line, d.password, 'restore', id));
    const text = plain(`restore ${d.store.slice(0, 8)} ${id}`, r);
    // No reply from the table: it may have placed the version.
    placed(d, key, text === undefined ? 'lost' : text === kReply.ok ? 'ok' : 'failed', sent);
    if (text !== undefined && text !== kReply.ok && text !== kReply.unknownVersion)
        fault(`restore ${id}: have ${JSON.stringify(text)}, want OK or an unknown version`);
}

async function client(writer, until) {
    let seq = 0;
    while (Date.now() < until) {
        const roll = Math.random();
        const d = pick(docsUnderTest);
        seq++;
        if (roll < 0.28) {
            await save(writer, seq);
        } else if (roll < 0.32) {
            await saveIf(writer, seq);
        } else if (roll < 0.34) {
            await versions(d);
        } else if (roll < 0.35) {
            await restore(d);
        } else if (roll < 0.70) {
            await load('', d, d.password);
        } else if (roll < 0.78) {
            // A wrong password changes nothing: its version must never be loaded.
            const key = `${writer}.${seq}`;
            d.versions.set(key, 'wrong password');
            const content = makeContent(d.store, writer, seq, pick(kSizes));
            plain(`save ${d.store.slice(0, 8)} wrong password`,
                  await post('/fsm/fsmsave', form(d.line, 'x' + d.password, content)),
                  kReply.refused);
        } else if (roll < 0.85) {
            await load(' wrong password', d, pick(['', 'x', 'x' + d.password, d.password.slice(1)]));
        } else if (roll < 0.90) {
            // Overlong lines: the cut forms of the long name and password reach the same document.
            const l = docsUnderTest[3];
            await load(' (cut name)', l, l.password, l.store);
            await load(' (cut password)', l, l.password.slice(0, 100));
        } else if (roll < 0.95) {
            // A body cut short: that version never becomes the document.
            const key = `${writer}.${seq}`;
            d.versions.set(key, 'cut');
            const body = form(d.line, d.password, makeContent(d.store, writer, seq, pick(kSizes)));
            await post('/fsm/fsmsave', body, Math.floor(Math.random() * body.length));
            stats.requests++;
        } else if (roll < 0.97) {
            await race(writer, seq);
        } else {
            plain('load of a missing name',
                  await post('/cgi-bin/fsmload', form(`missing${writer}`, 'pw')), kReply.fileFailed);
        }
    }
}

// Waits until every server accepts connections: a minute, however busy the
// machine.
async function serversUp() {
    const deadline = Date.now() + 60000;
    for (const port of ports) {
        for (;;) {
            const up = await new Promise((resolve) => {
                const s = net.connect(address(port));
                s.on('connect', () => { s.destroy(); resolve(true); });
                s.on('error', () => resolve(false));
            });
            if (up) break;
            if (Date.now() > deadline) {
                console.error(`soak: no server on port ${port}`);
                process.exit(1);
            }
            await new Promise((r) => setTimeout(r, 100));
        }
    }
}

async function main() {
    await serversUp();
    // Every shared document exists before the clients start.
    for (const d of docsUnderTest) {
        d.versions.set('0.0', 'inflight');
        const sent = placing(d, '0.0');
        const r = await post('/fsm/fsmsave', form(d.line, d.password, makeContent(d.store, 0, 0, 10)));
        d.versions.set('0.0', plain(`first save of ${d.store.slice(0, 8)}`, r, kReply.ok) ? 'ok' : 'failed');
        placed(d, '0.0', r.error ? 'lost' : d.versions.get('0.0'), sent);
    }
    const until = Date.now() + Number(seconds) * 1000;
    // Requests that hang fail the soak instead of keeping it from ending;
    // each phase has its own bound, so that a phase that only waits as long
    // as it is allowed to is not taken for a hang.
    const bound = (ms, what) => setTimeout(() => {
        console.log(`soak: ${what} ${ms / 1000} s after they began: hung`);
        process.exit(1);
    }, ms).unref();
    let hang = bound(Number(seconds) * 1000 + 60000, "the clients' requests still unanswered");
    const workers = [];
    for (let w = 1; w <= Number(clients); w++) workers.push(client(w, until));
    await Promise.all(workers);
    // The checks at rest: their requests, then at most 30 s for strays and
    // 30 s of saves for leftovers.
    clearTimeout(hang);
    hang = bound(120000, 'the checks at rest still unfinished');

    // At rest: each document is one whole saved version, its versions are
    // whole earlier ones, and nothing else is in the directory.
    for (const d of docsUnderTest) {
        await load(' at rest', d, d.password);
        await versions(d, true);
        const dir = `${docs}/${d.store}.fsm.versions`;
        for (const f of fs.existsSync(dir) ? fs.readdirSync(dir) : []) {
            if (!/^[1-9][0-9]*$/.test(f)) fault(`stray file among the versions of ${d.store}: ${f}`, 'leftover');
        }
    }
    const want = new Set(docsUnderTest.map((d) => `${d.store}.fsm`));
    // A save whose client went away may still be removing its temporary
    // file (on a network file system that is stalled, for a while): wait
    // for it, up to 30 s.
    const stray = (f) => f !== 'fsmsave' && f !== 'fsmmanage' && !want.has(f.replace(/\.versions$/, '')) &&
        !raced.has(f.replace(/\.versions$/, ''));
    for (const end = Date.now() + 30000; fs.readdirSync(docs).some(stray) && Date.now() < end;)
        await new Promise((r) => setTimeout(r, 100));
    // A temporary file a killed save left beside a document (where the file
    // system has no O_TMPFILE) goes with a later save of that document once
    // it is 5 s unchanged (a save that meets it before its own slot, or that
    // keeps every 16th version, looks): save each such document again until
    // its leftovers are gone, up to 30 s.
    const age = (f) => { try { return Date.now() - fs.statSync(`${docs}/${f}`).ctimeMs; } catch { return Infinity; } };
    const owner = (f) => docsUnderTest.find((d) => f.startsWith(`${d.store}.fsm.`) && /^[0-9]{6}$/.test(f.slice(d.store.length + 5)));
    const left = new Set(fs.readdirSync(docs).filter(stray).map(owner).filter(Boolean));
    const end = Date.now() + 30000;
    for (const d of left) {
        const leftovers = () => fs.readdirSync(docs).some((f) => owner(f) === d);
        while (leftovers() && Date.now() < end)
            plain(`a save of ${d.store.slice(0, 8)} after the soak`, await post('/fsm/fsmsave', form(d.line, d.password, makeContent(d.store, 0, 0, 10))), kReply.ok);
    }
    // No save makes a file whose last change is older than the directory's
    // emptying: such a file was removed then and came back.
    const emptied = Number(process.env.FSM_SOAK_EMPTIED || 0);
    const back = (f) => {
        try { return emptied > 0 && fs.statSync(`${docs}/${f}`).ctimeMs < emptied; } catch { return false; }
    };
    const strays = fs.readdirSync(docs).filter(stray);
    const cameBack = strays.filter(back);
    if (cameBack.length)
        console.log(`soak: ${cameBack.length} file(s) removed before the soak came back: ${cameBack.join(' ')}`);
    for (const f of strays.filter((f) => !cameBack.includes(f)))
        fault(`stray file in the documents directory: ${f} (changed ${(age(f) / 1000).toFixed(1)} s ago)`, 'leftover');
    for (const w of want) {
        if (!fs.existsSync(`${docs}/${w}`)) fault(`document ${w} is missing`, 'lost or stale');
    }

    clearTimeout(hang);
    console.log(`soak: ${ports.length} server(s), ${clients} clients, ${seconds}s: ` +
        `${stats.requests} requests done (${stats.saves} saves, ${stats.races} first-save races), ` +
        `${stats.loadsChecked} loads checked, ` +
        `${stats.faults} faults found (${kClasses.map((c) => `${c} ${byClass.get(c)}`).join(', ')})`);
    for (const l of faultLines) console.log(`  fault: ${l}`);
    process.exit(stats.faults ? 1 : 0);
}

main();
