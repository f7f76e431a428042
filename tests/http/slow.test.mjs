// SPDX-License-Identifier: ISC
// Slow clients on one web server configuration: a flood of clients that
// trickle their headers or their bodies at 1 byte a second, each from an
// address of its own and reconnecting whenever the server drops it, must
// leave a save and a load by another address answered; and a single client
// that trickles its headers is dropped once the server's header timeout is
// over. The probe times and how long a trickler stays are printed as
// figures; the only bound on them is a generous one (a busy machine).
// Usage: FSM_SERVER=lighttpd|apache|nginx|... [FSM_BUILD=build] node --test tests/http/slow.test.mjs
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startServer, top } from "./server.mjs";
import { request } from "./client.mjs";
import { trickler } from "./trickler.mjs";

const serverName = process.env.FSM_SERVER ?? "lighttpd";
const build = path.resolve(process.env.FSM_BUILD ?? path.join(top, "build"));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const flood = 200; // half trickle headers, half bodies: modest, for two busy cores
// ms: generous for a busy machine, yet well under the 10 s a server takes to
// drop a trickler, so a probe that waits for tricklers to go fails.
const probeBound = 5000;
const slack = 15; // s beyond a server's timeout before a trickler counts as kept

// How long each server lets a client take over its headers, in seconds
// (deploy/*: the most a header may take), or why it keeps such a client.
const headerTimeout = {
  apache: 20, // RequestReadTimeout header=10-20,MinRate=500
  nginx: 10, // client_header_timeout, the whole header
  "nginx-fastcgi": 10,
  caddy: 10, // timeouts read_header
};
const lighttpdKeeps = "lighttpd 1.4 bounds only the pause between two reads (server.max-read-idle), not the time a header takes (docs/security.md)";

async function timed(promise) {
  const start = Date.now();
  const bound = sleep(probeBound).then(() => ({ status: "no reply" }));
  const res = await Promise.race([promise.catch((e) => ({ status: e.code })), bound]);
  return { status: res.status, body: res.body?.toString("latin1"), ms: Date.now() - start };
}

describe(`${serverName}: slow clients`, () => {
  let server;
  const clients = [];
  before(async () => {
    server = await startServer(serverName, build);
  });
  after(async () => {
    for (const c of clients) c.stop();
    await server?.stop();
  });

  test(`a save and a load are answered among ${flood} trickling clients`, async (t) => {
    for (let i = 0; i < flood; i++) {
      clients.push(trickler(server.url, i % 2 ? "body" : "header", `127.1.${i >> 8}.${(i & 255) + 1}`, true));
    }
    // Wait for the flood itself: every client connected at least once.
    for (let waited = 0; clients.some((c) => !c.open && c.stays.length === 0); waited += 100) {
      if (waited > 60000) assert.fail(`flood: have ${clients.filter((c) => c.open).length} connected, want ${flood}`);
      await sleep(100);
    }
    const figures = [];
    for (let round = 0; round < 3; round++) {
      const s = await timed(request(server, "POST", "/fsm/fsmsave", { body: `probe${round}\npw\ncontent ${round}` }));
      const l = await timed(request(server, "POST", "/cgi-bin/fsmload", { body: `probe${round}\npw\n` }));
      const want = `OK\ncontent ${round}`;
      if (s.status !== 200 || s.body !== "OK\n" || l.status !== 200 || l.body !== want) {
        const have = `save ${s.status} ${JSON.stringify(s.body)}, load ${l.status} ${JSON.stringify(l.body)}`;
        assert.fail(`round ${round}: have ${have}, want save 200 "OK\\n", load 200 ${JSON.stringify(want)}`);
      }
      figures.push(`save ${s.ms} ms, load ${l.ms} ms`);
    }
    t.diagnostic(`${serverName}, ${clients.filter((c) => c.open).length} of ${flood} trickling clients connected: ${figures.join("; ")}`);
  });

  test("a client trickling its headers is dropped after the header timeout", { skip: serverName.startsWith("lighttpd") && lighttpdKeeps }, async (t) => {
    const want = headerTimeout[serverName];
    assert.ok(want, `no header timeout known for ${serverName}`);
    const single = trickler(server.url, "header", "127.2.0.1", false);
    clients.push(single);
    for (let waited = 0; single.stays.length === 0; waited += 100) {
      if (waited > (want + slack) * 1000) assert.fail(`have still connected after ${waited / 1000} s, want dropped within ${want} s`);
      await sleep(100);
    }
    t.diagnostic(`${serverName}: a header trickler stayed ${single.stays[0].toFixed(1)} s (timeout ${want} s)`);
  });
});
