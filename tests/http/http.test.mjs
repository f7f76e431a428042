// SPDX-License-Identifier: ISC
// Runs the shared HTTP cases against one web server configuration.
// Usage: FSM_SERVER=lighttpd|apache|nginx|busybox [FSM_TLS=1] [FSM_BUILD=build] node --test tests/http/http.test.mjs
// FSM_TLS=1 runs the same cases over HTTPS, with a certificate made for it
// (not busybox, which serves plain HTTP only).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startServer, top } from "./server.mjs";
import { request as send } from "./client.mjs";
import { cases, checks, concat, leakMarkers, runsAnyMethod } from "./cases.mjs";

const serverName = process.env.FSM_SERVER ?? "lighttpd";
const tls = process.env.FSM_TLS === "1";
const label = tls ? `${serverName} https` : serverName;
const build = path.resolve(process.env.FSM_BUILD ?? path.join(top, "build"));

// busybox passes a program's header lines on as the program ends them, with
// LF alone (as CGI allows); Node's strict parser refuses that, so its
// replies are read with the lenient one. Every other byte is checked alike.
const insecureHTTPParser = serverName === "busybox";

// One request with the path sent exactly as written (no URL normalisation).
const request = (method, rawPath, body) => send(server, method, rawPath, { body, insecureHTTPParser });

// Headers the server's configuration adds (busybox has no way to): the
// programs' replies are never cached or sniffed, the page runs under a
// strict policy, no version is announced, and over HTTPS browsers are told
// to stay on it.
const guarded = serverName !== "busybox";
const programHeaders = { "cache-control": /^no-store$/, "x-content-type-options": /^nosniff$/ };
const pageHeaders = {
  "content-security-policy": /^default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data: blob:; form-action 'none'; frame-ancestors 'none'; base-uri 'none'$/,
  "referrer-policy": /^no-referrer$/,
  "x-content-type-options": /^nosniff$/,
};
const everyReply = { server: /^[A-Za-z]+$/, ...(tls ? { "strict-transport-security": /^max-age=\d{8,}/ } : {}) };

function headers(res, want) {
  if (!guarded) return;
  for (const [name, re] of Object.entries({ ...everyReply, ...want })) match(name, res.headers[name], re);
}

// Text as a JSON string when it is UTF-8, else hex: readable either way.
function show(bytes) {
  const b = Buffer.from(bytes);
  const text = b.toString("utf8");
  return Buffer.from(text, "utf8").equals(b) ? JSON.stringify(text) : `<hex ${b.toString("hex")}>`;
}

function expect(what, have, want) {
  if (have !== want) assert.fail(`${what}: have ${have}, want ${want}`);
}

function match(what, have, re) {
  if (!re.test(have ?? "")) assert.fail(`${what}: have ${have}, want one matching ${re}`);
}

let server;
let failed = false;

before(async () => {
  server = await startServer(serverName, build, { tls });
});

after(async () => {
  if (failed && server) console.log(`--- ${label} log ---\n${server.log()}`);
  await server?.stop();
});

async function programReply(row) {
  const [name, password, ...rest] = row.save ?? row.load ?? row.manage;
  const url = row.save ? server.urls.save : row.load ? server.urls.load : server.urls.manage;
  // A manager's request: its action and line 4 come before the content.
  const lines = row.manage ? rest.splice(0, 2).map((l) => `${l}\n`) : [];
  const content = rest[0];
  const body = concat(`${name}\n${password}\n`, ...lines, ...(content === undefined ? [] : [content]));
  const res = await request("POST", url, body);
  expect("status", res.status, 200);
  headers(res, programHeaders);
  match("Content-Type", res.headers["content-type"], /^text\/plain/);
  expect("Content-length", res.headers["content-length"], String(res.body.length));
  if (row.wantRe) match("reply", res.body.toString("latin1"), row.wantRe);
  else expect("reply", show(res.body), show(concat(row.want)));
  if (row.stored) {
    const [file, bytes] = row.stored;
    const where = path.join(server.docs, file);
    expect(`${file} exists`, fs.existsSync(where), true);
    expect(file, show(fs.readFileSync(where)), show(concat(bytes)));
  }
}

async function get(row) {
  const check = checks[row.want];
  // "@save", "@load" and "@manage" stand for the program URLs of the site's layout.
  const url = row.get.replace(/^@(save|load|manage)/, (_, program) => server.urls[program]);
  const res = await request("GET", url);
  const redirect = check.redirect && [301, 302].includes(res.status);
  const ran = check.ran && res.status === 200 && runsAnyMethod.includes(serverName);
  if (!check.status.includes(res.status) && !redirect && !ran) assert.fail(`status: have ${res.status}, want ${check.status.join(" or ")}`);
  // A directory named without its slash may only be sent on to itself with
  // one, which the table refuses in turn.
  if (redirect) expect("Location", new URL(res.headers.location ?? "", server.url).pathname, `${url}/`);
  if (ran && !check.ran.some((reply) => res.body.equals(Buffer.from(reply)))) {
    assert.fail(`body: have ${show(res.body)}, want one of ${check.ran.map(show).join(", ")}`);
  }
  if (check.type) match("Content-Type", res.headers["content-type"], check.type);
  if (check.body) headers(res, pageHeaders);
  if (check.body && !res.body.includes(check.body)) assert.fail(`body: have ${show(res.body.subarray(0, 80))}..., want one with ${JSON.stringify(check.body)}`);
  const text = res.body.toString("latin1");
  for (const marker of check.body ? [] : leakMarkers) {
    if (text.includes(marker)) assert.fail(`body: have ${show(res.body.subarray(0, 200))}, want no ${JSON.stringify(marker)} in it`);
  }
}

function files(row) {
  const have = fs.readdirSync(server.docs).sort();
  expect("files in the documents directory", JSON.stringify(have), JSON.stringify([...row.files].sort()));
}

for (const row of cases) {
  test(`${label}: ${row.name}`, async () => {
    try {
      if (row.save || row.load || row.manage) await programReply(row);
      else if (row.get) await get(row);
      else files(row);
    } catch (e) {
      failed = true;
      throw e;
    }
  });
}
