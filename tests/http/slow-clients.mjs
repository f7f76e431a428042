// SPDX-License-Identifier: ISC
// Measures how many slow clients each server survives: clients from distinct
// loopback addresses (127.1.x.y) that announce a save body and send it at
// 1 byte per second, reconnecting whenever the server drops them. At each
// level a normal save and load from 127.0.0.1 must still answer, within a
// second, every 2 s for 12 s. Prints a Markdown table; fails nothing.
// Usage: [FSM_BUILD=build] node tests/http/slow-clients.mjs [lighttpd apache nginx] [levels...]
import path from "node:path";
import { startServer, top } from "./server.mjs";
import { request } from "./client.mjs";
import { trickler } from "./trickler.mjs";

const build = path.resolve(process.env.FSM_BUILD ?? path.join(top, "build"));
const args = process.argv.slice(2);
const servers = args.filter((a) => !/^\d+$/.test(a));
const levels = args.filter((a) => /^\d+$/.test(a)).map(Number);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function timed(promise) {
  const start = process.hrtime.bigint();
  const timeout = sleep(5000).then(() => ({ status: "timeout" }));
  const res = await Promise.race([promise.catch((e) => ({ status: e.code })), timeout]);
  return { status: res.status, ok: res.status === 200 && res.body?.length > 0, ms: Number(process.hrtime.bigint() - start) / 1e6 };
}

async function measure(serverName) {
  const server = await startServer(serverName, build);
  const rows = [];
  const clients = [];
  try {
    for (const level of levels.length ? levels : [250, 500, 1000, 2000, 4000]) {
      while (clients.length < level) {
        const i = clients.length + 1;
        clients.push(trickler(server.url, "body", `127.1.${i >> 8}.${i & 255}`, true));
        if (clients.length % 100 === 0) await sleep(50);
      }
      let worst = 0;
      let failed = "";
      for (let probe = 0; probe < 6; probe++) {
        await sleep(2000);
        const s = await timed(request(server, "POST", "/fsm/fsmsave", { body: "probe\npw\ncontent" }));
        const l = await timed(request(server, "POST", "/cgi-bin/fsmload", { body: "probe\npw\n" }));
        worst = Math.max(worst, s.ms, l.ms);
        if (!s.ok || !l.ok) failed ||= `save ${s.status}, load ${l.status}`;
      }
      const open = clients.filter((c) => c.open).length;
      const held = !failed && worst < 1000;
      rows.push(`| ${serverName} | ${level} | ${open} | ${worst.toFixed(0)} | ${held ? "yes" : `**no**${failed ? ` (${failed})` : ""}`} |`);
      console.error(rows.at(-1));
      if (!held) break;
    }
  } finally {
    for (const c of clients) c.stop();
    await server.stop();
  }
  return rows;
}

const all = [];
for (const s of servers.length ? servers : ["lighttpd", "nginx", "apache"]) all.push(...(await measure(s)));
console.log("| server | slow clients | connected at the end | slowest save or load, ms | held |");
console.log("|---|--:|--:|--:|---|");
for (const row of all) console.log(row);
process.exit(0);
