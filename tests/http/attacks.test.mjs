// SPDX-License-Identifier: ISC
// Attacks on one web server configuration, each answered by the server's own
// configuration before a program runs: foreign Origins, bodies over the
// limit, too many open requests or requests per second from one address,
// old TLS versions; and the access log lines fail2ban acts on.
// Usage: FSM_SERVER=lighttpd|apache|nginx [FSM_BUILD=build] node --test tests/http/attacks.test.mjs
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import { connect as tlsConnect } from "node:tls";
import os from "node:os";
import path from "node:path";
import { startServer, top } from "./server.mjs";
import { request } from "./client.mjs";

const serverName = process.env.FSM_SERVER ?? "lighttpd";
const build = path.resolve(process.env.FSM_BUILD ?? path.join(top, "build"));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const maxBody = 1024 * 1024;

function expect(what, have, want) {
  if (have !== want) assert.fail(`${what}: have ${have}, want ${want}`);
}

const save = (server, name, password, content, options = {}) =>
  request(server, "POST", "/fsm/fsmsave", { ...options, body: Buffer.concat([Buffer.from(`${name}\n${password}\n`), Buffer.from(content)]) });
const load = (server, name, password, options = {}) =>
  request(server, "POST", "/cgi-bin/fsmload", { ...options, body: `${name}\n${password}\n` });
const manage = (server, name, password, action, options = {}) =>
  request(server, "POST", "/fsm/fsmmanage", { ...options, body: `${name}\n${password}\n${action}\n` });
const stored = (server, name) => fs.existsSync(path.join(server.site, "fsm", `${name}.fsm`));

// A raw connection that sends `head` and keeps the socket open; resolves
// the socket once connected. Its reply, if any, collects in socket.reply.
function hold(server, head, localAddress) {
  const { hostname, port } = new URL(server.url);
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: hostname, port, localAddress }, () => {
      socket.write(head);
      resolve(socket);
    });
    socket.reply = "";
    socket.on("data", (d) => (socket.reply += d.toString("latin1")));
    socket.on("error", () => {});
    socket.once("error", reject);
  });
}

// The status line of whatever comes back on `socket` within `ms`.
async function statusOf(socket, ms = 3000) {
  for (let t = 0; t < ms && !socket.reply.includes("\r\n"); t += 50) await sleep(50);
  return socket.reply.split("\r\n")[0];
}

// One server for the guards that need no throughput figures: a body limit
// of 1 MiB and a TMPDIR the server's user cannot write (request bodies must
// not go there). The limit of open requests per address stays as shipped:
// a server counts a connection its client has closed until it has seen the
// close, which a busy machine delays, so a tight limit would refuse one
// request of many made one after another. The limit has a server of its own.
// What a server set-up cannot hold, and why: those tests are skipped for it.
const caddyLacks = "Debian's caddy has no module for it (docs/deploy.md)";
const lacks = {
  rate: serverName === "caddy" && `no per-address rate limit: ${caddyLacks}`,
  conn: serverName === "caddy" && `no per-address connection limit: ${caddyLacks}`,
  fail2ban: serverName === "caddy" && "caddy logs requests as JSON, which deploy/fail2ban does not read",
  // Go's TLS, which Caddy uses, picks among its AEAD suites itself.
  order: serverName === "caddy" && "no server order of TLS 1.2 suites to set",
};

describe(`${serverName}: guards`, () => {
  let server;
  let tmpdir;
  before(async () => {
    tmpdir = fs.mkdtempSync(path.join(os.tmpdir(), "fsm-closed-tmp-"));
    fs.chmodSync(tmpdir, 0o500); // as root: the server's user cannot write it
    if (process.getuid() !== 0) fs.rmdirSync(tmpdir); // otherwise: it does not exist
    server = await startServer(serverName, build, {
      env: { FSM_MAX_BODY: String(maxBody), TMPDIR: tmpdir },
    });
  });
  after(async () => {
    await server?.stop();
    fs.rmSync(tmpdir, { recursive: true, force: true });
  });

  test("a POST from another site's page gets 403 and stores nothing", async () => {
    const own = server.url;
    const port = Number(new URL(own).port);
    const rows = [
      { origin: undefined, want: 200 },
      { origin: own, want: 200 },
      { origin: "http://evil.example", want: 403 },
      { origin: "null", want: 403 },
      { origin: `http://127.0.0.1:${port + 1}`, want: 403 },
      { origin: `https://127.0.0.1:${port}`, want: 403 },
      { origin: `http://127.0.0.1:${port}.evil.example`, want: 403 },
      { origin: `http://evil.example/${own}`, want: 403 },
    ];
    for (const [i, row] of rows.entries()) {
      const headers = row.origin === undefined ? {} : { Origin: row.origin };
      const name = `origin${i}`;
      const s = await save(server, name, "pw", "text", { headers });
      expect(`save with Origin ${row.origin}: status`, s.status, row.want);
      expect(`save with Origin ${row.origin}: ${name}.fsm stored`, stored(server, name), row.want === 200);
      const l = await load(server, "origin0", "pw", { headers });
      expect(`load with Origin ${row.origin}: status`, l.status, row.want);
      if (row.want === 200) expect(`load with Origin ${row.origin}: reply`, l.body.toString(), "OK\ntext");
      else expect(`load with Origin ${row.origin}: document in the reply`, l.body.includes("text"), false);
      const m = await manage(server, "origin0", "pw", "versions", { headers });
      expect(`manager with Origin ${row.origin}: status`, m.status, row.want);
    }
  });

  test("refused passwords show in the access log as fail2ban's filter finds them", { skip: lacks.fail2ban }, async () => {
    // Every server logs into RUN (lighttpd into files root made there for
    // the server user).
    const log = path.join(server.run, "access.log");
    const lines = () => (fs.existsSync(log) ? fs.readFileSync(log, "utf8").trim().split("\n") : []);
    // lighttpd writes its access log about once a second, later on a busy
    // machine: wait for the lines themselves, up to a minute.
    const settled = async (count) => {
      for (let i = 0; i < 600 && lines().length < count; i++) await sleep(100);
    };
    await settled(24); // the 24 requests of the test before
    const before = lines().length;
    await save(server, "f2b", "right", "text");
    const attempts = [
      { send: () => load(server, "f2b", "wrong1"), failed: true },
      { send: () => load(server, "f2b", "wrong2"), failed: true },
      { send: () => save(server, "f2b", "wrong3", "x"), failed: true },
      { send: () => manage(server, "f2b", "wrong4", "delete"), failed: true },
      { send: () => manage(server, "f2b", "right", "versions"), failed: false },
      // Other spellings of the same programs.
      ...["//cgi-bin//fsmload", "/cgi-bin/%66smload", "/x/../cgi-bin/fsmload", "/cgi-bin/./fsmload?x=1"].map((p) =>
        ({ send: () => request(server, "POST", p, { body: "f2b\nwrong4\n" }), failed: true })),
      ...["/fsm/./fsmsave", "//fsm/fsmsave?x=1"].map((p) =>
        ({ send: () => request(server, "POST", p, { body: "f2b\nwrong5\nx" }), failed: true })),
      { send: () => load(server, "f2b", "right"), failed: false },
      { send: () => load(server, "missing", "right"), failed: false },
      { send: () => save(server, "f2b", "right", "y"), failed: false },
    ];
    for (const a of attempts) expect("status", (await a.send()).status, 200);
    await settled(before + 1 + attempts.length);
    const filter = path.join(top, "deploy/fail2ban/filter.d/fsm.conf");
    const fail2ban = spawnSync("fail2ban-regex", ["--print-all-matched", log, filter], { encoding: "utf8" });
    if (fail2ban.error) assert.fail(`fail2ban-regex: ${fail2ban.error.message} (scripts/deps.sh servers installs fail2ban)`);
    const section = fail2ban.stdout.split("Matched line(s):")[1]?.split("`-")[0] ?? "";
    const matched = [...section.matchAll(/^\|\s+(\S.*)$/gm)].map((m) => m[1]);
    // The test before this one refused no password (only Origins, 403).
    const want = attempts.filter((a) => a.failed).length;
    expect(`lines fail2ban matched (log:\n${lines().join("\n")}\nmatched:\n${matched.join("\n")}\n)`, matched.length, want);
    for (const m of matched) if (!m.startsWith("127.0.0.1 ")) assert.fail(`matched line: have ${m}, want one starting with the client address`);
  });
  test("a body over the limit gets 413 and stores nothing; bodies go to the server's own directory", async () => {
    const rows = [
      { name: "fits", bytes: maxBody - 8, want: 200 },
      { name: "over", bytes: maxBody + 1, want: 413 },
      { name: "large", bytes: 4 * maxBody, want: 413 },
    ];
    for (const row of rows) {
      // Name and password take 8 bytes ("fits\npw\n").
      const content = Buffer.alloc(row.bytes - `${row.name}\npw\n`.length, 0x61);
      const res = await save(server, row.name, "pw", content).catch((e) => ({ status: `error ${e.code}` }));
      // A server may close the connection while the client still sends.
      if (row.want === 413 && String(res.status).startsWith("error")) continue;
      expect(`${row.bytes}-byte body: status`, res.status, row.want);
      expect(`${row.bytes}-byte body: stored`, stored(server, row.name), row.want === 200);
      if (row.want === 200) expect(`${row.bytes}-byte body: reply`, res.body.toString(), "OK\n");
    }
    // A body of 2^40 bytes announced: refused before a byte of it is read.
    const socket = await hold(server, "POST /fsm/fsmsave HTTP/1.1\r\nHost: x\r\nContent-Length: 1099511627776\r\n\r\nhuge\npw\n");
    const status = await statusOf(socket);
    socket.destroy();
    if (!/^HTTP\/1\.1 413/.test(status)) assert.fail(`announced 2^40 bytes: have ${JSON.stringify(status)}, want HTTP/1.1 413`);
    expect("huge stored", stored(server, "huge"), false);
  });

  test("a chunked save gets a reply, also when the client half-closes after it", async () => {
    const { hostname, port } = new URL(server.url);
    // The status line and body of the reply to `head` + `body` sent on a
    // raw connection (half-closed after sending when `half`).
    const send = (head, body, half) => new Promise((resolve) => {
      const socket = net.connect({ host: hostname, port }, () => {
        socket.write(head);
        socket.write(body);
        if (half) socket.end();
      });
      const chunks = [];
      socket.on("data", (d) => chunks.push(d));
      socket.on("error", () => {});
      socket.on("close", () => {
        const reply = Buffer.concat(chunks).toString("latin1");
        resolve({ status: reply.split("\r\n")[0], body: reply.slice(reply.indexOf("\r\n\r\n") + 4) });
      });
    });
    const rows = [
      { name: "chunk1", size: 10, half: false },
      { name: "chunk2", size: 10, half: true },
      { name: "chunk3", size: 900 * 1024, half: false },
      { name: "chunk4", size: 900 * 1024, half: true },
    ];
    for (const row of rows) {
      const data = `${row.name}\npw\n${"x".repeat(row.size)}`;
      const head = "POST /fsm/fsmsave HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      const r = await send(head, `${data.length.toString(16)}\r\n${data}\r\n0\r\n\r\n`, row.half);
      // The save is stored (the server took the whole body and gave the
      // program its length) or refused with 411 before it runs (Apache).
      const have = /^HTTP\/1\.1 200 /.test(r.status) ? `200 ${JSON.stringify(r.body)}` : r.status.slice(9, 12);
      if (have !== '200 "OK\\n"' && have !== "411") assert.fail(`${row.name}: have ${JSON.stringify(r.status)} ${JSON.stringify(r.body.slice(0, 60))}, want 200 OK or 411`);
      expect(`${row.name}: stored`, stored(server, row.name), have !== "411");
    }
  });
});

// At most 4 open requests per address.
describe(`${serverName}: open requests per address`, { skip: lacks.conn }, () => {
  const limit = 4;
  let server;
  before(async () => {
    server = await startServer(serverName, build, { env: { FSM_CONN_LIMIT: String(limit) } });
  });
  after(async () => server?.stop());

  test("more open requests from one address than allowed get 429; other addresses are served", async () => {
    const addr = "127.0.0.3";
    const head = "POST /fsm/fsmsave HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\nContent-Length: 100\r\n\r\nslow\npw\n";
    const held = [];
    // Answered or closed: refused by the limit (a held request that the
    // server took gets no reply while its body is incomplete).
    const refused = () => held.filter((h) => h.reply !== "" || h.closed);
    try {
      for (let i = 0; i < limit + 2; i++) held.push(await hold(server, head, addr));
      // The server has taken all of them once it refused the two over the
      // limit; a server without the limit never does, and fails below.
      for (let i = 0; i < 600 && refused().length < 2; i++) await sleep(100);
      const same = await load(server, "origin0", "pw", { localAddress: addr }).catch((e) => ({ status: `error ${e.code}` }));
      if (same.status !== 429 && !String(same.status).startsWith("error")) {
        const replies = await Promise.all(held.map((h) => statusOf(h, 0)));
        assert.fail(`${limit + 3}th open request from ${addr}: have ${same.status}, want 429 (or the connection refused); the held ones: ${JSON.stringify(replies)}`);
      }
      const other = await load(server, "origin0", "pw", { localAddress: "127.0.0.2" });
      expect("request from 127.0.0.2: status", other.status, 200);
    } finally {
      for (const s of held) s.destroy();
    }
    // The server lets go of the held requests once it has seen them closed,
    // on a busy machine a while later: the address is served again by then.
    let again;
    for (let i = 0; i < 240; i++) {
      again = await load(server, "origin0", "pw", { localAddress: addr }).catch((e) => ({ status: `error ${e.code}` }));
      if (again.status === 200) break;
      await sleep(250);
    }
    expect("after the held requests closed: status", again.status, 200);
    expect("slow.fsm stored", stored(server, "slow"), false);
  });
});

// Every spelling of the two program URLs that a client may send: each
// either reaches the program, and then counts against the limits as the
// plain URL does, or is refused before it.
const spellings = [
  "/cgi-bin/fsmload", "//cgi-bin//fsmload", "/cgi-bin//fsmload", "/cgi-bin/%66smload", "/%63gi-bin/fsmload",
  "/cgi-bin/./fsmload", "/x/../cgi-bin/fsmload", "/fsm/../cgi-bin/fsmload", "/cgi-bin/fsmload?x=1",
  "/cgi-bin/fsmload/", "/cgi-bin/fsmload%3fx", "/CGI-BIN/FSMLOAD",
  "/fsm/fsmsave", "//fsm/fsmsave", "/fsm/./fsmsave", "/fsm/%66smsave", "/fsm/fsmsave?x=1", "/cgi-bin/../fsm/fsmsave",
  "/fsm/fsmmanage", "//fsm/./fsmmanage", "/fsm/%66smmanage?x=1",
];
const wrongGuess = (p) => {
  const l = p.toLowerCase();
  return l.includes("save") ? "rate\nwrong\nx" : l.includes("manage") ? "rate\nwrong\nversions\n" : "rate\nwrong\n";
};

// `count` requests to `rawPath` at once, from `addresses(i)`: how many the
// program answered (200), how many got 429, the other statuses, and the
// seconds from the first sent to the last answered. Sending them at once
// makes no assumption on how fast a busy machine runs a loop: the limits
// are checked against the time the whole batch took.
async function batch(server, count, rawPath, addresses, body = wrongGuess) {
  const start = process.hrtime.bigint();
  const statuses = await Promise.all(Array.from({ length: count }, (_, i) =>
    request(server, "POST", typeof rawPath === "function" ? rawPath(i) : rawPath,
      { body: body(typeof rawPath === "function" ? rawPath(i) : rawPath, i), localAddress: addresses(i) })
      .then((r) => r.status, (e) => `error ${e.code}`)));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const passed = statuses.filter((s) => s === 200).length;
  const refused = statuses.filter((s) => s === 429).length;
  const other = [...new Set(statuses.filter((s) => s !== 200 && s !== 429))].join(" ");
  return { passed, refused, other, seconds };
}

// A load from `addr` once the limit lets it through again, asked once a
// second (slower than any limit refills, Apache's window of 2 s counting
// refused requests too), for a minute at most: the last reply.
async function servedAgain(server, addr) {
  for (let i = 0; ; i++) {
    await sleep(1000);
    const r = await load(server, "rate", "pw", { localAddress: addr }).catch((e) => ({ status: `error ${e.code}`, body: "" }));
    if (r.status !== 429 || i === 60) return r;
  }
}

// The most a token bucket of `burst` refilled at `rate` per second lets
// through in `seconds`; Apache's mod_qos counts in windows of 2 s, and one
// may end during the batch: two bursts.
const most = (burst, rate, seconds) => 2 * burst + Math.ceil(rate * seconds);

for (const tls of [false, true]) {
  const over = tls ? "HTTPS" : "HTTP";
  // The per-address rate limit as shipped: FSM_RATE_LIMIT=5, a burst of 10.
  describe(`${serverName} over ${over}: rate limit per address`, { skip: lacks.rate }, () => {
    let server;
    before(async () => {
      server = await startServer(serverName, build, { tls, env: { FSM_RATE_LIMIT: "5", FSM_SITE_RATE_LIMIT: "0" } });
    });
    after(async () => server?.stop());

    test("every spelling of a program's URL counts; a refused save stores nothing", async () => {
      expect("first save", (await save(server, "rate", "pw", "text")).status, 200);
      await sleep(3500); // past Apache's 2 s window (mod_qos counts whole seconds)
      // Each spelling from an address of its own: 40 guesses at once.
      for (const [i, spelling] of spellings.entries()) {
        const addr = `127.0.4.${10 + i}`;
        const r = await batch(server, 40, spelling, () => addr);
        console.log(`${serverName} ${over} ${spelling}: ${r.passed} answered, ${r.refused} got 429${r.other ? `, ${r.other}` : ""} in ${r.seconds.toFixed(2)} s`);
        if (r.passed > most(10, 5, r.seconds)) {
          assert.fail(`${spelling}: answered have ${r.passed} of 40, want at most ${most(10, 5, r.seconds)} (two bursts + 5/s)`);
        }
        if (r.passed > 0 && r.refused === 0 && r.passed < 40) assert.fail(`${spelling}: have ${r.other} besides 200, want 429`);
        if (i === 0 && r.passed < 10) assert.fail(`the plain URL: answered have ${r.passed}, want the burst of 10`);
      }
      // Saves beyond the limit are refused before fsmsave runs.
      const addr = "127.0.5.1";
      const saves = await batch(server, 30, "/fsm/fsmsave", () => addr, (_, i) => `blocked${i}\npw\ntext`);
      const storedCount = Array.from({ length: 30 }, (_, i) => stored(server, `blocked${i}`)).filter(Boolean).length;
      expect(`saves stored (answered ${saves.passed}, refused ${saves.refused})`, storedCount, saves.passed);
      if (saves.passed > most(10, 5, saves.seconds)) assert.fail(`saves answered: have ${saves.passed}, want at most ${most(10, 5, saves.seconds)}`);
      const other = await load(server, "rate", "pw", { localAddress: "127.0.0.2" });
      expect("a load from 127.0.0.2: status", other.status, 200);
      const later = await servedAgain(server, addr);
      expect("a load later: status", later.status, 200);
      expect("a load later: reply", later.body.toString(), "OK\ntext");
    });
  });

  // The limit over all addresses: FSM_SITE_RATE_LIMIT=2, a burst of 4.
  describe(`${serverName} over ${over}: rate limit for the whole site`, { skip: lacks.rate }, () => {
    let server;
    before(async () => {
      server = await startServer(serverName, build, { tls, env: { FSM_RATE_LIMIT: "5", FSM_SITE_RATE_LIMIT: "2" } });
    });
    after(async () => server?.stop());

    test("guesses from many addresses, in every spelling, share one limit", async () => {
      expect("first save", (await save(server, "rate", "pw", "text")).status, 200);
      await sleep(3500);
      // 60 addresses, one guess each, the spellings in turn.
      const r = await batch(server, 60, (i) => spellings[i % spellings.length], (i) => `127.0.6.${10 + i}`);
      console.log(`${serverName} ${over}: 60 guesses from 60 addresses: ${r.passed} answered, ${r.refused} got 429${r.other ? `, ${r.other}` : ""} in ${r.seconds.toFixed(2)} s`);
      if (r.passed > most(4, 2, r.seconds)) assert.fail(`answered: have ${r.passed} of 60, want at most ${most(4, 2, r.seconds)} (two bursts + 2/s)`);
      if (r.passed < 4) assert.fail(`answered: have ${r.passed}, want at least the burst of 4`);
      const later = await servedAgain(server, "127.0.6.200");
      expect("a load later: status", later.status, 200);
    });
  });
}

describe(`${serverName}: TLS versions`, () => {
  let server;
  before(async () => {
    server = await startServer(serverName, build, { tls: true });
  });
  after(async () => server?.stop());

  test("TLS 1.2 and 1.3 only", async () => {
    // SECLEVEL=0 lets the client offer old versions, so the server decides.
    const rows = [
      { version: "TLSv1", ok: false },
      { version: "TLSv1.1", ok: false },
      { version: "TLSv1.2", ok: true },
      { version: "TLSv1.3", ok: true },
    ];
    for (const row of rows) {
      const tls = { minVersion: row.version, maxVersion: row.version, ciphers: "DEFAULT@SECLEVEL=0" };
      const res = await request(server, "GET", "/", { tls }).then((r) => r.status, (e) => `error ${e.code}`);
      expect(`${row.version} accepted`, res === 200, row.ok);
    }
  });

  test("TLS 1.2: AEAD suites only, in the server's order", async () => {
    const { port } = new URL(server.url);
    // The suite a TLS 1.2 handshake offering `ciphers` (in that order) ends
    // with, or the error.
    const negotiate = (ciphers) => new Promise((resolve) => {
      const socket = tlsConnect({ host: "127.0.0.1", port, ca: server.ca, servername: "localhost", minVersion: "TLSv1.2", maxVersion: "TLSv1.2", ciphers }, () => {
        resolve(socket.getCipher().standardName);
        socket.destroy();
      });
      socket.on("error", (e) => resolve(`error ${e.code}`));
    });
    const rows = [
      { ciphers: "ECDHE-ECDSA-AES128-SHA256", want: /^error/ },
      { ciphers: "ECDHE-ECDSA-AES256-SHA", want: /^error/ },
      { ciphers: "ECDHE-ECDSA-AES128-GCM-SHA256", want: /^TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256$/ },
      { ciphers: "ECDHE-ECDSA-CHACHA20-POLY1305", want: /^TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256$/ },
      // The client prefers CBC, then ChaCha20; the server picks its own
      // first choice (or, without an order of its own, an AEAD one).
      { ciphers: "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384",
        want: lacks.order ? /_(AES_256_GCM|CHACHA20_POLY1305)_/ : /_AES_256_GCM_/ },
    ];
    for (const row of rows) {
      const have = await negotiate(row.ciphers);
      if (!row.want.test(have)) assert.fail(`TLS 1.2 offering ${row.ciphers}: have ${have}, want ${row.want}`);
    }
  });
});
