// SPDX-License-Identifier: ISC
// The fronts docs/deploy.md gives as recipes, run from the very configuration it shows: each in
// front of a pool of fsm's responders per program (spawn-fcgi -n and fcgi-pool.sh), one backend per
// program. Saves and loads come back exact, a chunked save is stored exactly or refused, the
// program URLs take POST only and refuse a foreign Origin, and 300 saves, 20 at a time, are all
// answered (a front that keeps idle FastCGI connections leaves requests waiting on a responder).
// Usage: FSM_RECIPE=haproxy [FSM_BUILD=build] node --test tests/http/recipes.test.mjs
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { listen, top } from "./server.mjs";

const recipeName = process.env.FSM_RECIPE ?? "haproxy";
const build = path.resolve(process.env.FSM_BUILD ?? path.join(top, "build"));
const asRoot = process.getuid() === 0;

// Each recipe: its template (shown verbatim in docs/deploy.md), the program
// it needs and how to start it on the filled-in file.
const recipes = {
  haproxy: {
    template: "deploy/haproxy/haproxy.cfg",
    program: "haproxy",
    start: (conf) => `exec haproxy -f "${conf}" -db`,
  },
};
// Apache needs a server around the virtual host the recipe is: the modules
// it names and a place for its pid file and logs.
function apacheServer(conf, run) {
  const modules = ["mpm_event", "authz_core", "dir", "mime", "headers", "proxy", "proxy_fcgi"]
    .map((m) => `LoadModule ${m}_module /usr/lib/apache2/modules/mod_${m}.so`).join("\n");
  const user = asRoot ? "User www-data\nGroup www-data\n" : "";
  const main = path.join(run, "httpd.conf");
  fs.writeFileSync(main, `${modules}\nServerRoot "${run}"\nServerName localhost\n${user}PidFile "${run}/httpd.pid"
ErrorLog "${run}/error.log"\nMutex file:${run}\nTypesConfig /etc/mime.types\nListen ${fs.readFileSync(conf, "utf8").match(/<VirtualHost ([^>]+)>/)[1]}
Include "${conf}"\n`);
  return `exec apache2 -f "${main}" -D FOREGROUND`;
}
recipes["apache-proxy-fcgi"] = {
  template: "deploy/apache/fsm-proxy-fcgi.conf",
  program: "apache2",
  start: (conf) => apacheServer(conf, path.dirname(conf)),
};
const recipe = recipes[recipeName];

function expect(what, have, want) {
  if (have !== want) assert.fail(`${what}: have ${JSON.stringify(have)}, want ${JSON.stringify(want)}`);
}

// One request; with `timeout`, one that takes longer than that many ms fails.
function post(url, body, { headers = {}, chunked = false, method = "POST", timeout = 0 } = {}) {
  const u = new URL(url);
  const h = { "Content-Type": "application/octet-stream", ...headers };
  if (!chunked && body !== undefined) h["Content-Length"] = String(Buffer.byteLength(body));
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, path: u.pathname, method, headers: h, agent: false }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString("latin1") }));
    });
    req.on("error", reject);
    if (timeout) req.setTimeout(timeout, () => req.destroy(Object.assign(new Error("timeout"), { code: `no reply in ${timeout / 1000} s` })));
    if (chunked) {
      req.write(body.slice(0, 5));
      setTimeout(() => req.end(body.slice(5)), 5);
    } else {
      req.end(body);
    }
  });
}

const installed = spawnSync("sh", ["-c", `command -v ${recipe?.program ?? "none"} || test -x /usr/sbin/${recipe?.program}`]).status === 0;
const skip = !recipe ? `unknown recipe ${recipeName}` : !installed && `${recipe.program} is not installed: run scripts/deps.sh servers`;

describe(`${recipeName} in front of fsm's responders`, { skip }, () => {
  let server;
  let tmp;
  let docs;
  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), `fsm-${recipeName}-`));
    fs.chmodSync(tmp, 0o755);
    const site = path.join(tmp, "site");
    const run = path.join(tmp, "run");
    fs.mkdirSync(run);
    const made = spawnSync(path.join(top, "deploy/make-site.sh"), [build, site, "nginx"], { encoding: "utf8" });
    assert.equal(made.status, 0, made.stderr);
    docs = path.join(site, "fsm");
    const template = fs.readFileSync(path.join(top, recipe.template), "utf8");
    // As root the responders run as the programs' user, who owns the
    // documents of this layout, and the socket is the server's user's.
    const user = asRoot ? "-u fsm -g fsm -U www-data -G www-data" : "";
    // The programs' user runs a copy: the clone may lie where only its
    // owner may enter (a 0700 home).
    const pool = path.join(run, "fcgi-pool.sh");
    fs.copyFileSync(path.join(top, "deploy/fcgi-pool.sh"), pool);
    fs.chmodSync(pool, 0o755);
    const argv = (port) => {
      const conf = path.join(run, path.basename(recipe.template));
      fs.writeFileSync(conf, template.replaceAll("@ADDR@", "127.0.0.1").replaceAll("@PORT@", String(port))
        .replaceAll("@SITE@", site).replaceAll("@RUN@", run));
      const pools = [["fsmsave", "fsm"], ["fsmmanage", "fsm"], ["fsmload", "cgi-bin"]].map(([name, dir]) =>
        `rm -f "${run}/${name}.sock"; spawn-fcgi -n -s "${run}/${name}.sock" -M 0600 ${user} -d "${site}/${dir}" -- "${pool}" 4 "${site}/${dir}/${name}" &`);
      // The servers live in /usr/sbin, which is not in a Debian user's PATH.
      return ["sh", "-c", `PATH=$PATH:/usr/sbin:/sbin\n${pools.join("\n")}\n${recipe.start(conf)}`];
    };
    server = await listen(recipeName, argv, path.join(tmp, "server.log"));
  });
  after(async () => {
    await server?.stop();
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  test("docs/deploy.md shows the configuration this test runs", () => {
    const shown = fs.readFileSync(path.join(top, "docs/deploy.md"), "utf8");
    const template = fs.readFileSync(path.join(top, recipe.template), "utf8");
    const indented = template.trimEnd().split("\n").map((l) => (l ? `    ${l}` : "")).join("\n");
    assert.ok(shown.includes(indented), `docs/deploy.md does not show ${recipe.template} as it is`);
  });

  test("saves and loads exact; a chunked save stored exactly or refused", async () => {
    const bytes = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
    const save = await post(`${server.url}/fsm/fsmsave`, Buffer.concat([Buffer.from("bytes\npw\n"), bytes]));
    expect("save", save.body, "OK\n");
    expect("stored", fs.readFileSync(path.join(docs, "bytes.fsm")).equals(Buffer.concat([Buffer.from("pw\n"), bytes])), true);
    const load = await post(`${server.url}/cgi-bin/fsmload`, "bytes\npw\n");
    expect("load", Buffer.from(load.body, "latin1").equals(Buffer.concat([Buffer.from("OK\n"), bytes])), true);
    expect("no-store", load.headers["cache-control"], "no-store");
    const manage = await post(`${server.url}/fsm/fsmmanage`, "bytes\npw\nload-version\n1\n");
    expect("the manager (no version yet)", manage.body, "Version - Fehler\n");
    const chunked = await post(`${server.url}/fsm/fsmsave`, "chunk\npw\nsent in chunks\n", { chunked: true });
    const file = path.join(docs, "chunk.fsm");
    if (chunked.body === "OK\n") expect("chunked: stored", fs.readFileSync(file, "latin1"), "pw\nsent in chunks\n");
    else expect("chunked: refused, nothing stored", fs.existsSync(file), false);
    console.log(`${recipeName}: a chunked save: ${chunked.body === "OK\n" ? "stored" : `refused, ${JSON.stringify(chunked.body)}`}`);
  });

  test("POST only, nothing else served, a foreign Origin refused", async () => {
    const host = new URL(server.url).host;
    const rows = [
      { what: "GET fsmsave", path: "/fsm/fsmsave", method: "GET", want: [403, 405] },
      { what: "a document", path: "/fsm/bytes.fsm", method: "GET", want: [403, 404] },
      { what: "the program's bytes", path: "/bin/fsmsave", method: "GET", want: [403, 404] },
      { what: "a foreign Origin", path: "/fsm/fsmsave", headers: { Origin: "http://evil.example" }, want: [403] },
      { what: "the site's own Origin", path: "/fsm/fsmsave", headers: { Origin: `http://${host}` }, want: [200] },
    ];
    for (const row of rows) {
      const res = await post(`${server.url}${row.path}`, row.method === "GET" ? undefined : "origin\npw\nx", { method: row.method, headers: row.headers });
      if (!row.want.includes(res.status)) assert.fail(`${row.what}: status: have ${res.status}, want ${row.want.join(" or ")}`);
    }
    expect("the foreign Origin stored nothing but the own one", fs.readFileSync(path.join(docs, "origin.fsm"), "latin1"), "pw\nx");
  });

  // A stall is a fault, not slowness: a save takes milliseconds, and a
  // responder held by an idle kept connection kept saves waiting 25 to 50 s.
  test("300 saves, 20 at a time: every one answered within 20 s", async () => {
    let next = 0;
    const failures = [];
    const started = Date.now();
    await Promise.all(Array.from({ length: 20 }, async () => {
      while (next < 300 && failures.length === 0) {
        const i = next++;
        const res = await post(`${server.url}/fsm/fsmsave`, `many${i % 10}\npw\n${i}`, { timeout: 20000 }).catch((e) => ({ body: e.code }));
        if (res.body !== "OK\n") failures.push(`${i}: ${res.body}`);
      }
    }));
    expect("saves not answered OK", failures.join(", "), "");
    console.log(`${recipeName}: 300 saves, 20 at a time, in ${((Date.now() - started) / 1000).toFixed(2)} s`);
  });
});
