// Runs the shared HTTP cases against one web server configuration.
// Usage: FSM_SERVER=lighttpd|apache|nginx [FSM_BUILD=build] node --test tests/http/http.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { startServer, top } from "./server.mjs";
import { cases, checks, concat, leakMarkers } from "./cases.mjs";

const serverName = process.env.FSM_SERVER ?? "lighttpd";
const build = path.resolve(process.env.FSM_BUILD ?? path.join(top, "build"));

// One request with the path sent exactly as written (no URL normalisation).
function request(base, method, rawPath, body) {
  const { hostname, port } = new URL(base);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: hostname, port, method, path: rawPath, agent: false }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on("error", reject);
    });
    req.on("error", reject);
    if (body) req.setHeader("Content-Type", "application/octet-stream");
    req.end(body ? Buffer.from(body) : undefined);
  });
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
  server = await startServer(serverName, build);
});

after(async () => {
  if (failed && server) console.log(`--- ${serverName} log ---\n${server.log()}`);
  await server?.stop();
});

async function programReply(row) {
  const [name, password, content] = row.save ?? row.load;
  const url = row.save ? "/fsm/fsmsave" : "/cgi-bin/fsmload";
  const body = concat(`${name}\n${password}\n`, ...(content === undefined ? [] : [content]));
  const res = await request(server.url, "POST", url, body);
  expect("status", res.status, 200);
  match("Content-Type", res.headers["content-type"], /^text\/plain/);
  expect("Content-length", res.headers["content-length"], String(res.body.length));
  expect("reply", show(res.body), show(concat(row.want)));
  if (row.stored) {
    const [file, bytes] = row.stored;
    const where = path.join(server.site, "fsm", file);
    expect(`${file} exists`, fs.existsSync(where), true);
    expect(file, show(fs.readFileSync(where)), show(concat(bytes)));
  }
}

async function get(row) {
  const check = checks[row.want];
  const res = await request(server.url, "GET", row.get);
  if (!check.status.includes(res.status)) assert.fail(`status: have ${res.status}, want ${check.status.join(" or ")}`);
  if (check.type) match("Content-Type", res.headers["content-type"], check.type);
  if (check.body && !res.body.includes(check.body)) assert.fail(`body: have ${show(res.body.subarray(0, 80))}..., want one with ${JSON.stringify(check.body)}`);
  const text = res.body.toString("latin1");
  for (const marker of check.body ? [] : leakMarkers) {
    if (text.includes(marker)) assert.fail(`body: have ${show(res.body.subarray(0, 200))}, want no ${JSON.stringify(marker)} in it`);
  }
}

function files(row) {
  const have = fs.readdirSync(path.join(server.site, "fsm")).sort();
  expect("files in fsm/", JSON.stringify(have), JSON.stringify([...row.files].sort()));
}

for (const row of cases) {
  test(`${serverName}: ${row.name}`, async () => {
    try {
      if (row.save || row.load) await programReply(row);
      else if (row.get) await get(row);
      else files(row);
    } catch (e) {
      failed = true;
      throw e;
    }
  });
}
