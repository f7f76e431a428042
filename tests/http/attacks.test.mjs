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
// of 1 MiB, at most 4 open requests per address, and a TMPDIR the server's
// user cannot write (request bodies must not go there).
describe(`${serverName}: guards`, () => {
  let server;
  let tmpdir;
  before(async () => {
    tmpdir = fs.mkdtempSync(path.join(os.tmpdir(), "fsm-closed-tmp-"));
    fs.chmodSync(tmpdir, 0o500); // as root: the server's user cannot write it
    if (process.getuid() !== 0) fs.rmdirSync(tmpdir); // otherwise: it does not exist
    server = await startServer(serverName, build, {
      env: { FSM_MAX_BODY: String(maxBody), FSM_CONN_LIMIT: "4", TMPDIR: tmpdir },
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

  test("refused passwords show in the access log as fail2ban's filter finds them", async () => {
    // lighttpd writes its logs as the server user, into state/; nginx and
    // Apache open theirs as root.
    const log = ["state/access.log", "access.log"].map((f) => path.join(server.run, f)).find((f) => fs.existsSync(f));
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

  test("more open requests from one address than allowed get 429; other addresses are served", async () => {
    // An address no earlier test used.
    const addr = "127.0.0.3";
    const head = "POST /fsm/fsmsave HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\nContent-Length: 100\r\n\r\nslow\npw\n";
    const held = [];
    try {
      for (let i = 0; i < 6; i++) held.push(await hold(server, head, addr));
      await sleep(500);
      const same = await load(server, "origin0", "pw", { localAddress: addr }).catch((e) => ({ status: `error ${e.code}` }));
      if (same.status !== 429 && !String(same.status).startsWith("error")) {
        const replies = await Promise.all(held.map((h) => statusOf(h, 0)));
        assert.fail(`7th open request from ${addr}: have ${same.status}, want 429 (or the connection refused); the held ones: ${JSON.stringify(replies)}`);
      }
      const other = await load(server, "origin0", "pw", { localAddress: "127.0.0.2" });
      expect("request from 127.0.0.2: status", other.status, 200);
    } finally {
      for (const s of held) s.destroy();
    }
    await sleep(500);
    const again = await load(server, "origin0", "pw", { localAddress: addr });
    expect("after the held requests closed: status", again.status, 200);
    expect("slow.fsm stored", stored(server, "slow"), false);
  });

});

// The rate limit as shipped: FSM_RATE_LIMIT=5, a burst of 10.
describe(`${serverName}: rate limit`, () => {
  let server;
  before(async () => {
    server = await startServer(serverName, build, { env: { FSM_RATE_LIMIT: "5" } });
  });
  after(async () => server?.stop());

  test("a burst passes, then 429 for that address only; nothing refused is stored", async () => {
    await save(server, "rate", "pw", "text");
    await sleep(3500); // past Apache's 2 s window (mod_qos counts whole seconds)
    const start = process.hrtime.bigint();
    const statuses = [];
    for (let i = 0; i < 40; i++) statuses.push((await load(server, "rate", `guess${i}`)).status);
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    const passed = statuses.filter((s) => s === 200).length;
    const refused = statuses.filter((s) => s === 429).length;
    console.log(`${serverName}: 40 wrong-password loads in ${seconds.toFixed(2)} s from one address: ${passed} answered, ${refused} got 429`);
    expect("statuses other than 200 and 429", statuses.filter((s) => s !== 200 && s !== 429).length, 0);
    expect("the first 10 (the burst) answered", statuses.slice(0, 10).every((s) => s === 200), true);
    // A window of mod_qos may end during the burst: allow two bursts.
    const most = 2 * 10 + Math.ceil(5 * seconds);
    if (passed > most) assert.fail(`answered: have ${passed}, want at most ${most} (two bursts + 5/s)`);
    const blocked = await save(server, "blocked", "pw", "text");
    expect("a save over the limit: status", blocked.status, 429);
    expect("blocked.fsm stored", stored(server, "blocked"), false);
    const other = await load(server, "rate", "pw", { localAddress: "127.0.0.2" });
    expect("a load from 127.0.0.2: status", other.status, 200);
    await sleep(4500);
    const later = await load(server, "rate", "pw");
    expect("a load 4.5 s later: status", later.status, 200);
    expect("a load 4.5 s later: reply", later.body.toString(), "OK\ntext");
  });
});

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
});
