// SPDX-License-Identifier: ISC
// The cluster checks: two servers whose documents directories are two mounts of one shared
// volume. Each phase prints its figures and the faults it found; the exit status is 1 on any.
//
// Usage: node checks.js PHASE FSMSAVE DOCS_A DOCS_B PORT_A PORT_B [MOUNT_A_PID]
//   signals    a save stopped by a signal it can catch leaves no temporary file; one killed
//              outright leaves one, which a save of that name (and no other) removes once it
//              is plainly abandoned: unlocked and unchanged for 5 s; so is a slot root left
//              (empty, unreadable to the save), as GlusterFS's self-heal can
//   confirm    once server A said OK, a load through B that starts afterwards sees that version
//   replaces   loads through one server while saves through the other replace the document
//   kill-mount the client of mount A is killed outright during saves through both servers
//   unended    a document with no whole first line (an empty file: a replica with the name and
//              not yet the content) is looked at again until it is whole, and taken as it is
//              (a file made by hand) once the looks are over; a load of one that ends on a
//              128 KiB block (a copy self-heal is filling) looks again until it is unchanged
//   out-of-reach  server A's documents are out of reach (its mount's client killed, or every
//              brick stopped): each request still gets one of fsm's replies, a failure,
//              within 20 s, never an HTTP error or a hang (the programs lie on the local disk)
import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';

import {checkContent, form, kReply, makeContent, manageForm, postTo} from '../soak/requests.js';

const [phase, fsmsave, docsA, docsB, portA, portB, mountPid] = process.argv.slice(2);
if (!portB) {
    console.error('usage: node checks.js PHASE FSMSAVE DOCS_A DOCS_B PORT_A PORT_B [MOUNT_A_PID]');
    process.exit(2);
}

const kAbandoned = 6000;  // ms: a leftover older than this without a lock is removed
const faults = [];
const fault = (text) => faults.push(text);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A save's temporary files: "NAME.fsm." and a slot number (the versions
// directory "NAME.fsm.versions" is none).
const temporaries = (docs, store) =>
    fs.readdirSync(docs).filter((f) => f.startsWith(`${store}.fsm.`) && f !== `${store}.fsm.versions`);

async function save(port, name, password, content) {
    const r = await postTo(port, '/fsm/fsmsave', form(name, password, content));
    return r.error ? `(${r.error})` : r.status !== 200 ? `(HTTP ${r.status})` : r.body.toString();
}

// A load that must give a whole version: returns its key, or records a fault.
async function loadWhole(what, port, name, password) {
    const r = await postTo(port, '/cgi-bin/fsmload', form(name, password));
    if (r.error || r.status !== 200) return fault(`${what}: ${r.error || `HTTP ${r.status}`}`);
    if (r.body.subarray(0, 3).toString() !== kReply.ok)
        return fault(`${what}: have ${JSON.stringify(r.body.toString().slice(0, 40))}, want OK`);
    const c = checkContent(r.body.subarray(3));
    if (c.error) return fault(`${what}: ${c.error}`);
    return c.key;
}

// Run as root, the servers run the programs as FSM_USER (www-data): so does
// a save run here, so that its files are like theirs.
function serverUser() {
    if (process.getuid() !== 0) return {};
    const user = process.env.FSM_USER || 'www-data';
    const id = (flag) => Number(execFileSync('id', [flag, user]).toString());
    return {uid: id('-u'), gid: id('-g')};
}

// fsmsave run directly in DOCS_B, its body held back after the two lines
// until the signal has come. Gives what is left once the program ended.
async function stopped(store, signal) {
    const content = makeContent(store, 9, 9, 5000);
    const child = spawn(fsmsave, [], {
        cwd: docsB,
        ...serverUser(),
        env: {CONTENT_LENGTH: String(store.length + 4 + content.length)},
        stdio: ['pipe', 'pipe', 'inherit'],
    });
    child.stdin.on('error', () => {});
    child.stdin.write(`${store}\npw\n`);
    const ended = new Promise((r) => child.on('exit', (code, sig) => r(sig)));
    // A busy machine may take seconds to start the program: 20 s (five
    // signals stay within the phase's 120 s).
    const deadline = Date.now() + 20000;
    while (!temporaries(docsB, store).length && Date.now() < deadline) await sleep(5);
    if (!temporaries(docsB, store).length) fault(`${signal}: no temporary file while the body streams in`);
    child.kill(signal);
    const sig = await ended;
    if (sig !== signal) fault(`${signal}: the save ended by ${sig}, want ${signal}`);
}

async function signals() {
    const rows = [
        // {signal, what a later save of the same name finds}
        {signal: 'SIGTERM', left: 0}, {signal: 'SIGINT', left: 0}, {signal: 'SIGHUP', left: 0},
        {signal: 'SIGQUIT', left: 0}, {signal: 'SIGKILL', left: 1},
    ];
    for (const {signal, left} of rows) {
        const store = `sig${signal}`;
        if (await save(portA, store, 'pw', makeContent(store, 1, 1, 10)) !== kReply.ok)
            fault(`${signal}: first save failed`);
        await stopped(store, signal);
        const have = temporaries(docsA, store).length;
        if (have !== left) fault(`${signal}: have ${have} temporary files, want ${left}`);
        if (await loadWhole(`${signal}: old document`, portA, store, 'pw') !== '1.1')
            fault(`${signal}: the old document is not whole`);
    }
    // The leftover of SIGKILL stays through saves of other names, and through
    // saves of its own while it may still be a save's that is about to lock
    // it; once it is old enough, the next save of its name removes it, and
    // with it a slot root left, empty and unreadable to the save, as
    // GlusterFS's self-heal can leave one.
    const foreign = process.getuid() === 0 ? 1 : 0;
    if (foreign) fs.writeFileSync(`${docsA}/sigSIGKILL.fsm.000005`, '', {mode: 0o600});
    await save(portA, 'sigOther', 'pw', makeContent('sigOther', 1, 1, 10));
    if (await save(portA, 'sigSIGKILL', 'pw', makeContent('x', 2, 2, 10)) !== kReply.ok)
        fault('SIGKILL: a save at once after failed');
    if (temporaries(docsA, 'sigSIGKILL').length !== 1 + foreign)
        fault('SIGKILL: a save of another name, or one at once after, removed a leftover');
    await sleep(kAbandoned);
    if (await save(portA, 'sigSIGKILL', 'pw', makeContent('x', 2, 3, 10)) !== kReply.ok)
        fault('SIGKILL: the next save failed');
    const have = temporaries(docsB, 'sigSIGKILL').length;
    if (have) fault(`SIGKILL: have ${have} temporary files after the next save, want 0`);
    console.log(`signals: ${rows.length} signals`);
}

async function confirm() {
    const rounds = 200;
    let stale = 0;
    if (await save(portA, 'confirm', 'pw', makeContent('confirm', 0, 0, 10)) !== kReply.ok)
        fault('confirm: first save failed');
    for (let i = 1; i <= rounds; i++) {
        const [from, to] = i % 2 ? [portA, portB] : [portB, portA];
        const text = await save(from, 'confirm', 'pw', makeContent('confirm', 0, i, i * 700));
        if (text !== kReply.ok) fault(`confirm ${i}: save said ${JSON.stringify(text)}`);
        const key = await loadWhole(`confirm ${i}`, to, 'confirm', 'pw');
        if (key !== undefined && key !== `0.${i}`) {
            stale++;
            fault(`confirm ${i}: the other server handed out ${key}, want 0.${i}`);
        }
    }
    console.log(`confirm: ${rounds} saves, each loaded through the other server, ${stale} stale`);
}

// Saves through one server replace the document while loads through the
// other read it. Every load is one whole version, and never one older than a
// version confirmed before the load began.
async function replacesThrough(savePort, loadPort, ms) {
    const store = `replace${savePort}`;
    const okAt = new Map([['0.0', 0]]);
    let newestSent = -1;
    let loads = 0;
    let saves = 0;
    await save(savePort, store, 'pw', makeContent(store, 0, 0, 10));
    const until = Date.now() + ms;
    const writer = async (w) => {
        for (let seq = 1; Date.now() < until; seq++) {
            const sent = performance.now();
            const text = await save(savePort, store, 'pw', makeContent(store, w, seq, 150000));
            saves++;
            if (text !== kReply.ok) fault(`replaces: save said ${JSON.stringify(text)}`);
            okAt.set(`${w}.${seq}`, performance.now());
            newestSent = Math.max(newestSent, sent);
        }
    };
    const loader = async () => {
        while (Date.now() < until) {
            const floor = newestSent;
            const key = await loadWhole('replaces', loadPort, store, 'pw');
            loads++;
            if (key !== undefined && okAt.get(key) < floor)
                fault(`replaces: ${key}, older than a version confirmed before the load began`);
        }
    };
    await Promise.all([writer(1), writer(2), ...Array.from({length: 8}, loader)]);
    return {loads, saves};
}

async function replaces() {
    const one = await replacesThrough(portA, portB, 4000);
    const two = await replacesThrough(portB, portA, 4000);
    console.log(`replaces: ${one.saves + two.saves} saves through one server, ` +
        `${one.loads + two.loads} loads through the other`);
}

// Saves through both servers; the client of mount A is killed outright half
// way. Saves through B go on, loads through B always give a whole version
// whose save was not refused, and what the dead mount's saves left is
// removed by the next save of each name through B.
async function killMount() {
    const stores = ['kill0', 'kill1', 'kill2'];
    let killedAt = 0;
    let throughB = 0;
    let loads = 0;
    for (const s of stores) await save(portB, s, 'pw', makeContent(s, 0, 0, 10));
    const until = Date.now() + 6000;
    const client = async (w) => {
        for (let seq = 1; Date.now() < until; seq++) {
            const store = stores[seq % stores.length];
            const port = w % 2 ? portA : portB;
            const text = await save(port, store, 'pw', makeContent(store, w, seq, 70000));
            if (port === portB) {
                throughB++;
                if (text !== kReply.ok) fault(`kill-mount: a save through B said ${JSON.stringify(text)}`);
            } else if (!killedAt && text !== kReply.ok) {
                fault(`kill-mount: before the kill a save through A said ${JSON.stringify(text)}`);
            }
            // A save through the dying mount may land and still report a
            // failure: any whole version may be the document.
            await loadWhole('kill-mount: load through B', portB, store, 'pw');
            loads++;
        }
    };
    const killer = (async () => {
        await sleep(2500);
        killedAt = Date.now();
        process.kill(Number(mountPid), 'SIGKILL');
    })();
    await Promise.all([killer, ...Array.from({length: 8}, (_, w) => client(w + 1))]);
    // Whatever the dead mount's saves left behind, its locks went with it.
    await sleep(kAbandoned);
    const leftovers = stores.reduce((n, s) => n + temporaries(docsB, s).length, 0);
    // A leftover counts as abandoned once it is unlocked and 5 s unchanged;
    // the self-heal daemon may still touch one the dying mount wrote only in
    // part (its heal changes the file's ctime), so a save that finds it
    // changed leaves it to a save 5 s later.
    let after = 0;
    for (const s of stores) {
        for (let seq = 1; seq <= 3 && (seq === 1 || temporaries(docsB, s).length); seq++, after++) {
            if (seq > 1) await sleep(kAbandoned);
            if (await save(portB, s, 'pw', makeContent(s, 0, seq, 10)) !== kReply.ok)
                fault(`kill-mount: save ${seq} of ${s} after the kill failed`);
            if (await loadWhole(`kill-mount: ${s} at rest`, portB, s, 'pw') !== `0.${seq}`)
                fault(`kill-mount: ${s} at rest is not the last version`);
        }
        const left = temporaries(docsB, s);
        if (left.length) fault(`kill-mount: ${left.join(' ')} left after 3 saves 6 s apart`);
    }
    console.log(`kill-mount: ${throughB} saves through B, ${loads} loads through B, ` +
        `mount A killed after ${killedAt ? 2.5 : 0} s, ${leftovers} temporary files left by it ` +
        `removed by the ${after} saves after it`);
}

// True while one of the programs in DOCS_A (its working directory, by
// FSM_DOCUMENTS) pauses between two looks at a document.
function pausing() {
    const here = fs.realpathSync(docsA);
    return fs.readdirSync('/proc').some((pid) => {
        try {
            return fs.readlinkSync(`/proc/${pid}/cwd`) === here &&
                fs.readFileSync(`/proc/${pid}/wchan`, 'utf8').includes('nanosleep');
        } catch {
            return false;
        }
    });
}

// Puts text under DOCS_A/NAME.fsm at once, as the store's user owns it.
function put(store, text) {
    const user = serverUser();
    const tmp = `${docsA}/${store}-whole`;
    fs.writeFileSync(tmp, text, {mode: 0o600});
    if (user.uid !== undefined) fs.chownSync(tmp, user.uid, user.gid);
    fs.renameSync(tmp, `${docsA}/${store}.fsm`);
}

async function unended() {
    // The first 128 KiB block of a document, as self-heal leaves a copy it is filling.
    const block = 'pw\n' + 'b'.repeat(128 * 1024 - 3);
    const rows = [
        // {what, path, body, start: under the name first (''), whole: put under
        //  the name while the request looks again (null: start stays), want: the
        //  reply, after: the document}
        {what: 'load', path: '/cgi-bin/fsmload', body: form('unended', 'pw'), whole: 'pw\nwhole',
         want: 'OK\nwhole', after: 'pw\nwhole'},
        {what: 'save', path: '/fsm/fsmsave', body: form('unended', 'pw', Buffer.from('new')),
         whole: 'pw\nwhole', want: kReply.ok, after: 'pw\nnew'},
        {what: 'load of an empty file made by hand', path: '/cgi-bin/fsmload',
         body: form('unended', ''), whole: null, want: 'OK\n', after: ''},
        {what: 'load of a first block', path: '/cgi-bin/fsmload', body: form('unended', 'pw'),
         start: block, whole: `${block}tail`, want: `OK\n${block.slice(3)}tail`, after: `${block}tail`},
        {what: 'load of a document of one block', path: '/cgi-bin/fsmload', body: form('unended', 'pw'),
         start: block, whole: null, want: `OK\n${block.slice(3)}`, after: block},
    ];
    // A text for a fault's line: a long one by its ends and its length.
    const show = (t) => JSON.stringify(t.length > 40 ? `${t.slice(0, 20)}...${t.slice(-10)} (${t.length} bytes)` : t);
    for (const {what, path, body, start = '', whole, want, after} of rows) {
        put('unended', start);
        let r;
        const request = postTo(portA, path, body).then((x) => (r = x));
        const deadline = Date.now() + 20000;
        let paused = false;
        while (!r && !(paused = pausing()) && Date.now() < deadline) await sleep(5);
        if (!r && !paused) fault(`${what}: no program paused and no reply within 20 s`);
        if (whole !== null) put('unended', whole);
        await request;
        const have = r.error ? `(${r.error})` : r.status !== 200 ? `HTTP ${r.status}` : r.body.toString();
        if (have !== want) fault(`${what}: have ${show(have)}, want ${show(want)}`);
        const doc = fs.readFileSync(`${docsA}/unended.fsm`, 'utf8');
        if (doc !== after) fault(`${what}: the document is ${show(doc)}, want ${show(after)}`);
    }
    console.log(`unended: ${rows.length} requests`);
}

// Every program, on a document that exists and on a name that does not,
// through server A while its documents are out of reach.
async function outOfReach() {
    const kBound = 20000;
    const failed = new Set([kReply.writeFailed, kReply.fileFailed]);
    const rows = [
        // {what, path, body}: each must end within the bound in one of the failures
        {what: 'save of an existing document', path: '/fsm/fsmsave', body: form('kill0', 'pw', makeContent('kill0', 9, 9, 5000))},
        {what: 'first save', path: '/fsm/fsmsave', body: form('reachNew', 'pw', makeContent('reachNew', 9, 9, 10))},
        {what: 'load of an existing document', path: '/cgi-bin/fsmload', body: form('kill0', 'pw')},
        {what: 'load of no document', path: '/cgi-bin/fsmload', body: form('reachNone', 'pw')},
        {what: 'version list', path: '/fsm/fsmmanage', body: manageForm('kill0', 'pw', 'versions', '')},
    ];
    let longest = 0;
    let requests = 0;
    for (const {what, path, body} of rows) {
        await Promise.all(Array.from({length: 4}, async () => {
            const start = Date.now();
            const r = await Promise.race([postTo(portA, path, body), sleep(kBound).then(() => ({error: 'hung'}))]);
            const took = Date.now() - start;
            longest = Math.max(longest, took);
            requests++;
            const have = r.error ? `(${r.error})` : r.status !== 200 ? `HTTP ${r.status}` : r.body.toString();
            if (!failed.has(have))
                fault(`${what}: have ${JSON.stringify(have.slice(0, 40))} after ${took} ms, want Schreib - Fehler or Datei - Fehler`);
        }));
    }
    console.log(`out-of-reach: ${requests} requests, the longest answered in ${longest} ms`);
}

const phases = {signals, confirm, replaces, unended, 'kill-mount': killMount, 'out-of-reach': outOfReach};
if (!phases[phase]) {
    console.error(`checks.js: unknown phase ${phase}`);
    process.exit(2);
}
// A phase that hangs (saves waiting for ever on a volume that does not
// hold) fails instead of keeping the test from its teardown.
setTimeout(() => {
    console.log(`${phase}: still running after 120 s: hung`);
    process.exit(1);
}, 120000).unref();
await phases[phase]();
console.log(`${phase}: ${faults.length} faults`);
for (const f of faults.slice(0, 20)) console.log(`  fault: ${f}`);
process.exit(faults.length ? 1 : 0);
