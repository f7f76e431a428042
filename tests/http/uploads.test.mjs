// SPDX-License-Identifier: ISC
// Uploads whose length the program is not told, through one real server set-up: chunked
// uploads, curl -T, HTTP/2 with and without a length. Each one gets its reply and leaves the
// document exact or untouched, never emptied. For the FastCGI set-ups, pauses and kills of the
// responders; for every set-up, stopping it stops every process it started.
// Usage: FSM_SERVER=SETUP [FSM_BUILD=build] node --test tests/http/uploads.test.mjs
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import http2 from "node:http2";
import https from "node:https";
import path from "node:path";
import { startServer, top } from "./server.mjs";

const serverName = process.env.FSM_SERVER ?? "lighttpd";
const build = path.resolve(process.env.FSM_BUILD ?? path.join(top, "build"));
const tls = serverName !== "busybox"; // busybox serves plain HTTP only
// The set-ups whose programs answer from pools of long-running processes:
// fsm's responders, or fcgiwrap's workers (nginx), which run the programs.
const pooled = { "nginx-fastcgi": "responders", "lighttpd-fastcgi": "responders", caddy: "responders", nginx: "fcgiwrap" };

const refusedNoLength = "CGI - Fehler\nCONTENT_LENGTH nicht gesetzt!\n";
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function expect(what, have, want) {
  if (have !== want) assert.fail(`${what}: have ${JSON.stringify(have)}, want ${JSON.stringify(want)}`);
}

// Waits until ready() (maybe async) holds, looking every 20 ms, for at most `ms`.
async function waitFor(ready, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await ready()) return true;
    if (Date.now() > end) return false;
    await sleep(20);
  }
}

// One POST over HTTP/1.1; chunked when `chunked`, else with its Content-Length.
function post(server, url, body, { chunked = false } = {}) {
  const { protocol, hostname, port } = new URL(server.url);
  const secure = protocol === "https:";
  const headers = { "Content-Type": "application/octet-stream" };
  if (!chunked) headers["Content-Length"] = String(body.length);
  const options = { host: hostname, port, method: "POST", path: url, agent: false, headers, insecureHTTPParser: serverName === "busybox" };
  if (secure) Object.assign(options, { ca: server.ca, servername: "localhost" });
  return new Promise((resolve, reject) => {
    let answered = false;
    const req = (secure ? https : http).request(options, (res) => {
      answered = true;
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString("latin1") }));
      res.on("error", reject);
    });
    // A server that replies before it has taken the whole body (busybox
    // with a chunked one) may close while the rest is sent: the reply counts.
    req.on("error", (e) => answered || reject(e));
    if (chunked) {
      // Several chunks, the last after a pause, as a streaming client sends
      // them; busybox reads no chunked body and closes once it has replied,
      // so a chunk sent after the pause would meet a closed connection.
      const third = Math.ceil(body.length / 3);
      req.write(body.subarray(0, third));
      req.write(body.subarray(third, 2 * third));
      if (serverName === "busybox") req.end(body.subarray(2 * third));
      else setTimeout(() => req.end(body.subarray(2 * third)), 5);
    } else {
      req.end(body);
    }
  });
}

// One POST over HTTP/2, with or without a content-length.
function postH2(server, url, body, { withLength }) {
  return new Promise((resolve, reject) => {
    const session = http2.connect(server.url, { ca: server.ca, servername: "localhost" });
    session.on("error", reject);
    const headers = { ":method": "POST", ":path": url, "content-type": "application/octet-stream" };
    if (withLength) headers["content-length"] = String(body.length);
    const req = session.request(headers);
    let status;
    const chunks = [];
    req.on("response", (h) => (status = h[":status"]));
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      session.close();
      resolve({ status, body: Buffer.concat(chunks).toString("latin1") });
    });
    req.on("error", reject);
    const half = Math.ceil(body.length / 2);
    req.write(body.subarray(0, half));
    setTimeout(() => req.end(body.subarray(half)), 5);
  });
}

// What a save without a length did: "stored" (exactly) or "refused" (the
// document untouched); anything else fails the test.
function outcome(server, what, res, name, before, content) {
  const file = path.join(server.docs, `${name}.fsm`);
  const now = fs.existsSync(file) ? fs.readFileSync(file, "latin1") : null;
  if (res.status === 200 && res.body === "OK\n") {
    expect(`${what}: stored bytes`, now, `pw\n${content}`);
    return "stored";
  }
  // Refused by the program, or by the server before the program ran.
  const refused = (res.status === 200 && res.body === refusedNoLength) || res.status === 411;
  if (!refused) assert.fail(`${what}: have status ${res.status} ${JSON.stringify(res.body)}, want OK or a refusal`);
  expect(`${what}: document after the refusal`, now, before);
  return "refused";
}

describe(`${serverName}: uploads without a length`, () => {
  let server;
  before(async () => {
    server = await startServer(serverName, build, { tls });
  });
  after(async () => server?.stop());

  test("20 chunked uploads: every one answered, each stored exactly or refused", async () => {
    const seen = new Set();
    for (let i = 0; i < 20; i++) {
      const content = `chunked ${i} `.repeat(2000 + i);
      const before = fs.existsSync(path.join(server.docs, "chunked.fsm")) ? fs.readFileSync(path.join(server.docs, "chunked.fsm"), "latin1") : null;
      const res = await post(server, server.urls.save, Buffer.from(`chunked\npw\n${content}`, "latin1"), { chunked: true });
      seen.add(outcome(server, `chunked upload ${i}`, res, "chunked", before, content));
    }
    expect("one outcome for every chunked upload", seen.size, 1);
    console.log(`${serverName}: 20 of 20 chunked uploads answered, ${[...seen][0]}`);
  });

  test("curl -T from a file (with a length) and from a pipe (chunked)", async () => {
    const content = "curl content\n".repeat(100);
    const file = path.join(server.tmp, "upload.txt");
    fs.writeFileSync(file, `curl\npw\n${content}`);
    const base = ["-sS", "--http1.1", "-X", "POST", "--cacert", path.join(server.tmp, "cert.pem"), "-w", "\n%{http_code}"];
    if (!tls) base.splice(4, 2);
    const rows = [
      { what: "curl -T FILE", args: ["-T", file], input: undefined, want: "stored" },
      { what: "curl -T - (chunked)", args: ["-T", "-"], input: fs.readFileSync(file), want: null },
    ];
    for (const row of rows) {
      fs.rmSync(path.join(server.docs, "curl.fsm"), { force: true });
      const ran = spawnSync("curl", [...base, ...row.args, `${server.url}${server.urls.save}`], { input: row.input, encoding: "latin1" });
      if (ran.status !== 0) assert.fail(`${row.what}: curl failed: ${ran.stderr}`);
      const cut = ran.stdout.lastIndexOf("\n");
      const res = { status: Number(ran.stdout.slice(cut + 1)), body: ran.stdout.slice(0, cut) };
      const have = outcome(server, row.what, res, "curl", null, content);
      if (row.want) expect(`${row.what}: outcome`, have, row.want);
    }
  });

  test("HTTP/2 saves with and without a length: exact or refused, never emptied", { skip: !tls && "no TLS, no HTTP/2" }, async () => {
    const content = "h2 content ".repeat(5000);
    const body = Buffer.from(`h2doc\npw\n${content}`, "latin1");
    const old = "pw\nold";
    for (const withLength of [true, false]) {
      expect("the old version saved", await saves(server, "h2doc", "old"), true);
      const res = await postH2(server, server.urls.save, body, { withLength });
      const what = `HTTP/2 ${withLength ? "with" : "without"} a length`;
      const have = outcome(server, what, res, "h2doc", old, content);
      if (withLength) expect(`${what}: outcome`, have, "stored");
      console.log(`${serverName}: ${what}: ${have}`);
    }
  });
});

// Every process of the set-up: run-server.sh's process group and all its
// descendants, each {pid, ppid, argv0, state}.
function processesOf(server) {
  const all = new Map();
  for (const d of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, "latin1");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const argv0 = fs.readFileSync(`/proc/${d}/cmdline`, "latin1").split("\0")[0];
      all.set(Number(d), { pid: Number(d), state: f[0], ppid: Number(f[1]), pgid: Number(f[2]), argv0 });
    } catch {} // ended meanwhile
  }
  const mine = new Set([...all.values()].filter((p) => p.pgid === server.pid || p.pid === server.pid).map((p) => p.pid));
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all.values()) {
      if (!mine.has(p.pid) && mine.has(p.ppid)) mine.add(p.pid), (grew = true);
    }
  }
  return [...mine].map((pid) => all.get(pid)).filter((p) => p.state !== "Z");
}

// The pooled processes that answer requests: fsm's responders, or fcgiwrap.
function poolOf(server) {
  const names = pooled[serverName] === "fcgiwrap" ? ["fcgiwrap"] : ["fsmsave", "fsmload"];
  return processesOf(server).filter((p) => names.includes(path.basename(p.argv0)));
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return !/\) Z /.test(fs.readFileSync(`/proc/${pid}/stat`, "latin1"));
  } catch {
    return false;
  }
};

async function saves(server, name, content) {
  const res = await post(server, server.urls.save, Buffer.from(`${name}\npw\n${content}`)).catch((e) => ({ status: `error ${e.code}` }));
  return res.status === 200 && res.body === "OK\n";
}

describe(`${serverName}: pools kept at size`, { skip: !pooled[serverName] && "no pool of long-running processes" }, () => {
  let server;
  before(async () => {
    server = await startServer(serverName, build, { tls });
  });
  after(async () => server?.stop());

  test("100 pauses (SIGSTOP, SIGCONT) of every responder under load: none ends, all requests answered", { skip: pooled[serverName] === "fcgiwrap" && "fcgiwrap's workers are not fsm's" }, async () => {
    const pool = poolOf(server);
    assert.ok(pool.length >= 2, `a pool: have ${pool.length} responders`);
    let running = true;
    let answered = 0;
    const failures = [];
    const load = Array.from({ length: 4 }, async (_, w) => {
      for (let i = 0; running; i++) {
        if (await saves(server, `paused${w}`, `round ${i}`)) answered++;
        else failures.push(`worker ${w} round ${i}`);
      }
    });
    for (let cycle = 0; cycle < 100; cycle++) {
      for (const p of pool) process.kill(p.pid, "SIGSTOP");
      const stopped = await waitFor(() => pool.every((p) => /\) T /.test(fs.readFileSync(`/proc/${p.pid}/stat`, "latin1"))));
      assert.ok(stopped, `cycle ${cycle}: the responders did not stop`);
      for (const p of pool) process.kill(p.pid, "SIGCONT");
    }
    running = false;
    await Promise.all(load);
    const ended = pool.filter((p) => !alive(p.pid)).map((p) => `${p.argv0} ${p.pid}`);
    expect("responders that ended", ended.join(", "), "");
    expect("requests not answered with OK", failures.join(", "), "");
    expect("pool size after the pauses", poolOf(server).length, pool.length);
    assert.ok(await saves(server, "after-pauses", "x"), "a save after the pauses");
    console.log(`${serverName}: 100 pauses of ${pool.length} responders, ${answered} saves answered meanwhile`);
  });

  test("every responder killed: the site answers again within 5 s and the pool is back at size", async () => {
    const pool = poolOf(server);
    assert.ok(pool.length >= 1, `a pool: have ${pool.length}`);
    const killed = Date.now();
    for (const p of pool) process.kill(p.pid, "SIGKILL");
    await waitFor(() => pool.every((p) => !alive(p.pid)));
    const back = await waitFor(() => saves(server, "after-kill", "x"), 5000);
    const seconds = (Date.now() - killed) / 1000;
    assert.ok(back, `no save answered within 5 s of killing ${pool.length} processes`);
    const full = await waitFor(() => poolOf(server).length === pool.length);
    assert.ok(full, `pool size: have ${poolOf(server).length}, want ${pool.length}`);
    console.log(`${serverName}: ${pool.length} killed, saving again after ${seconds.toFixed(2)} s`);
  });
});

describe(`${serverName}: stopping`, () => {
  test("SIGTERM to run-server.sh stops every process the set-up started", async () => {
    const server = await startServer(serverName, build, { tls });
    try {
      // Requests first, so every worker and helper has started.
      for (let i = 0; i < 10; i++) await saves(server, "stop", `x${i}`);
      // run-server.sh itself, or the server it became, and all it started.
      const started = processesOf(server);
      process.kill(server.pid, "SIGTERM");
      const gone = await waitFor(() => !alive(server.pid) && started.every((p) => !alive(p.pid)), 15000);
      const left = started.filter((p) => alive(p.pid)).map((p) => `${p.argv0} (${p.pid})`);
      assert.ok(gone, `still running after run-server.sh was stopped: ${left.join(", ")}`);
    } finally {
      await server.stop();
    }
  });
});
