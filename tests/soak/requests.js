// SPDX-License-Identifier: ISC
// The requests of the soak and cluster tests: the reply table, self-checking contents and one
// HTTP/1.0 POST per connection.
import net from 'node:net';

export const kReply = {
    ok: 'OK\n',
    writeFailed: 'Schreib - Fehler\n',
    fileFailed: 'Datei - Fehler\n',
    refused: 'Datei vorhanden / falsches Passwort\n',
    wrongPassword: 'Passwort - Fehler\n',
    noLength: 'CGI - Fehler\nCONTENT_LENGTH nicht gesetzt!\n',
    conflict: 'Konflikt - inzwischen anders gespeichert\n',
    unknownVersion: 'Version - Fehler\n',
};
export const kTable = new Set(Object.values(kReply));

// Deterministic content for (writer, seq): a header that names it and checks
// it, then bytes of every kind (NUL, CR, LF, bytes >= 0x80).
export const kSizes = [0, 1, 100, 5000, 70000, 150000];
function fnv(buf) {
    let h = 0x811c9dc5;
    for (const b of buf) h = Math.imul(h ^ b, 0x01000193) >>> 0;
    return h.toString(16);
}
export function makeContent(store, writer, seq, size) {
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
export function checkContent(content) {
    const nl = content.indexOf(10);
    const m = /^fsm-soak (\d+\.\d+) (\d+) ([0-9a-f]+)$/.exec(content.subarray(0, nl).toString());
    if (nl < 0 || !m) return {error: 'no soak header'};
    const payload = content.subarray(nl + 1);
    if (payload.length !== Number(m[2]))
        return {error: `torn: ${payload.length} bytes, header says ${m[2]}`};
    if (fnv(payload) !== m[3]) return {error: 'checksum differs'};
    return {key: m[1]};
}

// A server's address: PORT on loopback, or HOST:PORT (another host, as in
// tests/cluster/hosts.sh).
export function address(server) {
    const [host, port] = String(server).includes(':') ? String(server).split(':') : ['127.0.0.1', server];
    return {host, port: Number(port)};
}

// One HTTP/1.0 request to the server on port (see address), on its own connection: gives
// {status, body} or {error}. With cutAfter, the connection is dropped after
// that many body bytes and the promise gives {cut: true}.
export function postTo(port, path, body, cutAfter) {
    return new Promise((resolve) => {
        const sock = net.connect(address(port));
        const chunks = [];
        let done = false;
        const finish = (r) => {
            if (!done) { done = true; resolve(r); }
        };
        sock.on('connect', () => {
            const head = `POST ${path} HTTP/1.0\r\nHost: ${address(port).host}\r\n` +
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

export function form(line, password, content) {
    return Buffer.concat([Buffer.from(`${line}\n${password}\n`), content || Buffer.alloc(0)]);
}

// A request of the document manager: lines 1 to 4, then the content.
export function manageForm(line, password, action, argument, content) {
    return form(line, password, Buffer.concat([Buffer.from(`${action}\n${argument}\n`),
                                               content || Buffer.alloc(0)]));
}

export const pick = (a) => a[Math.floor(Math.random() * a.length)];
