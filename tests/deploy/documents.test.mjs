// SPDX-License-Identifier: ISC
// Documents apart from the site (make-site.sh with FSM_DOCUMENTS), through
// a real server: each save and load lands in that directory, the site keeps
// none, and with the directory out of reach (as a dead mount is: gone, a
// file in its place, no way in) every program still answers with its own
// failure, HTTP 200, within a bound: never a server error or a hang.
// Started as root, the layout is the privilege-separated one: the documents
// directory is the only thing the programs' user may write.
// Usage: FSM_SERVER=lighttpd|apache|nginx|... FSM_BUILD=build node --test tests/deploy/documents.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { startServer, top } from "../http/server.mjs";

const serverName = process.env.FSM_SERVER ?? "lighttpd";
const build = path.resolve(process.env.FSM_BUILD ?? path.join(top, "build"));
const root = process.getuid() === 0;
// A request that takes longer than this hangs: a program that cannot enter
// the directory answers at once.
const kBound = 20000;

// busybox ends the programs' header lines with a bare LF, as CGI allows;
// node's lenient parser takes that. Resolves to "STATUS BODY", or
// "(hung)" after kBound.
function post(url, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: "POST", insecureHTTPParser: true, agent: false, timeout: kBound }, (res) => {
      let text = "";
      res.on("data", (d) => (text += d));
      res.on("end", () => resolve(`${res.statusCode} ${text}`));
    });
    req.on("timeout", () => req.destroy(new Error("hung")));
    req.on("error", (e) => (e.message === "hung" ? resolve("(hung)") : reject(e)));
    req.end(Buffer.from(body));
  });
}

function expect(what, have, want) {
  if (have !== want) assert.fail(`${what}: have ${JSON.stringify(have)}, want ${JSON.stringify(want)}`);
}

// Ways the documents directory `docs` is out of reach, each undone by its
// `back`: what a dead or unmounted volume looks like to the programs.
const outOfReach = [
  { what: "removed", make: (docs) => fs.renameSync(docs, `${docs}.away`), back: (docs) => fs.renameSync(`${docs}.away`, docs) },
  {
    what: "a file in its place",
    make: (docs) => (fs.renameSync(docs, `${docs}.away`), fs.writeFileSync(docs, "not a directory\n")),
    back: (docs) => (fs.rmSync(docs), fs.renameSync(`${docs}.away`, docs)),
  },
  // Root's programs would pass mode 000; they run as another user when started as root.
  { what: "mode 000", make: (docs) => fs.chmodSync(docs, 0), back: (docs) => fs.chmodSync(docs, root ? 0o770 : 0o700) },
];

// The requests made while the directory is out of reach: {program, body, want}.
const requests = [
  { program: "save", body: "memo\npw\nlost", want: "200 Schreib - Fehler\n" },
  { program: "save", body: "fresh\npw\nnew", want: "200 Schreib - Fehler\n" },
  { program: "load", body: "memo\npw\n", want: "200 Datei - Fehler\n" },
  { program: "manage", body: "memo\npw\nversions\n\n", want: "200 Schreib - Fehler\n" },
];

test(`${serverName}: documents apart from the site, and out of reach`, async () => {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), "fsm-apart-"));
  fs.chmodSync(parent, 0o755); // searchable by the programs' user
  const docs = path.join(parent, "documents");
  let server;
  try {
    server = await startServer(serverName, build, { siteEnv: { FSM_DOCUMENTS: docs } });
    const url = (program) => `${server.url}${server.urls[program]}`;
    const links = server.docs; // the site's directory of the program links

    expect("save", await post(url("save"), "memo\npw\nfirst"), "200 OK\n");
    expect("the document, apart", fs.readFileSync(path.join(docs, "memo.fsm"), "utf8"), "pw\nfirst");
    expect("the site's links directory", JSON.stringify(fs.readdirSync(links).sort()), JSON.stringify(["fsmmanage", "fsmsave"]));
    expect("load", await post(url("load"), "memo\npw\n"), "200 OK\nfirst");
    if (root) {
      // Root's site, the programs' user's documents and nothing else.
      const { gid } = fs.statSync(path.join(docs, "memo.fsm"));
      const mode = (p) => { const s = fs.statSync(p); return `${s.uid}:${s.gid} ${(s.mode & 0o7777).toString(8)}`; };
      expect("the documents directory", mode(docs), `0:${gid} 770`);
      expect("the links directory", mode(links), "0:0 755");
    }

    for (const reach of outOfReach) {
      reach.make(docs);
      try {
        for (const r of requests) {
          expect(`${r.program} ${JSON.stringify(r.body.split("\n")[0])}, documents ${reach.what}`, await post(url(r.program), r.body), r.want);
        }
      } finally {
        reach.back(docs);
      }
      expect(`load once the documents are back (${reach.what})`, await post(url("load"), "memo\npw\n"), "200 OK\nfirst");
    }
    expect("documents afterwards", JSON.stringify(fs.readdirSync(docs).sort()), JSON.stringify(["memo.fsm"]));
  } catch (e) {
    if (server) console.error(server.log());
    throw e;
  } finally {
    await server?.stop();
    spawnSync("chmod", ["-R", "u+rwx", parent]);
    fs.rmSync(parent, { recursive: true, force: true });
  }
});
