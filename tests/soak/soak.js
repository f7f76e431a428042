// Soak: many clients at once against running servers, saving and loading a few shared documents
// whose content checks itself, mixed with wrong passwords, overlong lines and bodies cut short.
//
// Usage: node soak.js SECONDS CLIENTS DOCS PORT...
//   DOCS  the documents directory the servers share (checked for stray files at the end)
// Prints requests done, loads checked and faults found; exits 1 on any fault.
import fs from 'node:fs';
import net from 'node:net';

const [seconds, clients, docs, ...ports] = process.argv.slice(2);
if (!ports.length) {
    console.error('usage: node soak.js SECONDS CLIENTS DOCS PORT...');
    process.exit(2);
}

const kReply = {
    ok: 'OK\n',
    writeFailed: 'Schreib - Fehler\n',
    fileFailed: 'Datei - Fehler\n',
    refused: 'Datei vorhanden / falsches Passwort\n',
    wrongPassword: 'Passwort - Fehler\n',
    noLength: 'CGI - Fehler\nCONTENT_LENGTH nicht gesetzt!\n',
};
const kTable = new Set(Object.values(kReply));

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
}

const stats = {requests: 0, loadsChecked: 0, saves: 0, faults: 0};
const faultLines = [];
function fault(text) {
    stats.faults++;
    if (faultLines.length < 20) faultLines.push(text);
}

// Deterministic content for (writer, seq): a header that names it and checks
// it, then bytes of every kind (NUL, CR, LF, bytes >= 0x80).
const kSizes = [0, 1, 100, 5000, 70000, 150000];
function fnv(buf) {
    let h = 0x811c9dc5;
    for (const b of buf) h = Math.imul(h ^ b, 0x01000193) >>> 0;
    return h.toString(16);
}
function makeContent(store, writer, seq, size) {
    const payload = Buffer.alloc(size);
    let x = (writer * 7919 + seq * 104729 + 1) >>> 0;
    for (let i = 0; i < size; i++) {
        x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
        payload[i] = x & 0xff;
    }
    const head = Buffer.from(`fsm-soak ${writer}.${seq} ${size} ${fnv(payload)}\n`);
    return Buffer.concat([head, payload]);
}
// Returns the version key of a loaded content, or an error text.
function checkContent(content) {
    const nl = content.indexOf(10);
    const m = /^fsm-soak (\d+\.\d+) (\d+) ([0-9a-f]+)$/.exec(content.subarray(0, nl).toString());
    if (nl < 0 || !m) return {error: 'no soak header'};
    const payload = content.subarray(nl + 1);
    if (payload.length !== Number(m[2]))
        return {error: `torn: ${payload.length} bytes, header says ${m[2]}`};
    if (fnv(payload) !== m[3]) return {error: 'checksum differs'};
    return {key: m[1]};
}

// One HTTP/1.0 request on its own connection. With cutAfter, the connection
// is dropped after that many body bytes and the promise gives {cut: true}.
function post(path, body, cutAfter) {
    const port = ports[Math.floor(Math.random() * ports.length)];
    return new Promise((resolve) => {
        const sock = net.connect({host: '127.0.0.1', port: Number(port)});
        const chunks = [];
        let done = false;
        const finish = (r) => {
            if (!done) { done = true; resolve(r); }
        };
        sock.on('connect', () => {
            const head = `POST ${path} HTTP/1.0\r\nHost: 127.0.0.1\r\n` +
                `Content-Type: application/octet-stream\r\nContent-Length: ${body.length}\r\n\r\n`;
            if (cutAfter !== undefined) {
                sock.write(Buffer.concat([Buffer.from(head), body.subarray(0, cutAfter)]), () => {
                    sock.destroy();
                    finish({cut: true});
                });
                return;
            }
            sock.end(Buffer.concat([Buffer.from(head), body]));
        });
        sock.on('data', (d) => chunks.push(d));
        sock.on('error', (e) => finish({error: e.message}));
        sock.on('close', () => {
            const all = Buffer.concat(chunks);
            const end = all.indexOf('\r\n\r\n');
            if (end < 0) return finish({error: 'no HTTP reply'});
            const status = Number(all.subarray(9, 12).toString());
            finish({status, body: all.subarray(end + 4)});
        });
    });
}

function form(line, password, content) {
    return Buffer.concat([Buffer.from(`${line}\n${password}\n`), content || Buffer.alloc(0)]);
}

// Checks a reply that must be a plain reply from the table; returns its body text.
function plain(what, r, want) {
    stats.requests++;
    if (r.error) return fault(`${what}: ${r.error}`);
    if (r.status !== 200) return fault(`${what}: HTTP status ${r.status}`);
    const text = r.body.toString('latin1');
    if (!kTable.has(text)) return fault(`${what}: body ${JSON.stringify(text.slice(0, 60))} is no reply`);
    if (want !== undefined && text !== want)
        return fault(`${what}: have ${JSON.stringify(text)}, want ${JSON.stringify(want)}`);
    return text;
}

const pick = (a) => a[Math.floor(Math.random() * a.length)];

async function save(writer, seq) {
    const d = pick(docsUnderTest);
    const key = `${writer}.${seq}`;
    const content = makeContent(d.store, writer, seq, pick(kSizes));
    d.versions.set(key, 'inflight');
    const r = await post('/fsm/fsmsave', form(d.line, d.password, content));
    stats.saves++;
    if (r.error) {  // the reply is lost: the save may or may not have happened
        d.versions.set(key, 'lost');
        plain(`save ${d.store.slice(0, 8)} ${key}`, r);
        return;
    }
    const text = plain(`save ${d.store.slice(0, 8)} ${key}`, r, kReply.ok);
    d.versions.set(key, text === kReply.ok ? 'ok' : 'failed');
}

async function load(what, d, password, line) {
    const r = await post('/cgi-bin/fsmload', form(line || d.line, password));
    const where = `load ${d.store.slice(0, 8)}${what}`;
    if (password !== d.password && password !== d.password.slice(0, 100)) {
        plain(where, r, kReply.wrongPassword);
        return;
    }
    stats.requests++;
    if (r.error) return fault(`${where}: ${r.error}`);
    if (r.status !== 200) return fault(`${where}: HTTP status ${r.status}`);
    if (r.body.subarray(0, 3).toString() !== 'OK\n')
        return fault(`${where}: body ${JSON.stringify(r.body.subarray(0, 40).toString())}`);
    const c = checkContent(r.body.subarray(3));
    stats.loadsChecked++;
    if (c.error) return fault(`${where}: ${c.error}`);
    const state = d.versions.get(c.key);
    // A whole version whose save said OK, or whose save has not answered (yet).
    if (state !== 'ok' && state !== 'inflight' && state !== 'lost')
        fault(`${where}: version ${c.key} whose save was ${state || 'never made'}`);
}

async function client(writer, until) {
    let seq = 0;
    while (Date.now() < until) {
        const roll = Math.random();
        const d = pick(docsUnderTest);
        seq++;
        if (roll < 0.35) {
            await save(writer, seq);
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
        } else {
            plain('load of a missing name',
                  await post('/cgi-bin/fsmload', form(`missing${writer}`, 'pw')), kReply.fileFailed);
        }
    }
}

// Waits until every server accepts connections.
async function serversUp() {
    const deadline = Date.now() + 15000;
    for (const port of ports) {
        for (;;) {
            const up = await new Promise((resolve) => {
                const s = net.connect({host: '127.0.0.1', port: Number(port)});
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
        const r = await post('/fsm/fsmsave', form(d.line, d.password, makeContent(d.store, 0, 0, 10)));
        d.versions.set('0.0', plain(`first save of ${d.store.slice(0, 8)}`, r, kReply.ok) ? 'ok' : 'failed');
    }
    const until = Date.now() + Number(seconds) * 1000;
    const workers = [];
    for (let w = 1; w <= Number(clients); w++) workers.push(client(w, until));
    await Promise.all(workers);

    // At rest: each document is one whole saved version, and nothing else is in the directory.
    for (const d of docsUnderTest) await load(' at rest', d, d.password);
    const want = new Set(docsUnderTest.map((d) => `${d.store}.fsm`));
    for (const f of fs.readdirSync(docs)) {
        if (f !== 'fsmsave' && !want.has(f)) fault(`stray file in the documents directory: ${f}`);
    }
    for (const w of want) {
        if (!fs.existsSync(`${docs}/${w}`)) fault(`document ${w} is missing`);
    }

    console.log(`soak: ${ports.length} server(s), ${clients} clients, ${seconds}s: ` +
        `${stats.requests} requests done (${stats.saves} saves), ${stats.loadsChecked} loads checked, ` +
        `${stats.faults} faults found`);
    for (const l of faultLines) console.log(`  fault: ${l}`);
    process.exit(stats.faults ? 1 : 0);
}

main();
