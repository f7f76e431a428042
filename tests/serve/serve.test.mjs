// SPDX-License-Identifier: ISC
// make serve's script as a user meets it: it tells the address only once the
// server answers, documents survive a new layout, and a taken port or a DATA
// the server cannot use gets one line that says what to do.
// Usage: FSM_BUILD=build node --test tests/serve/serve.test.mjs
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { top } from "../http/server.mjs";

const build = path.resolve(process.env.FSM_BUILD ?? path.join(top, "build"));
const serve = path.join(top, "scripts/serve.sh");
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "fsm-serve-"));
fs.chmodSync(tmp, 0o755);
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

function expect(what, have, want) {
  if (have !== want) assert.fail(`${what}: have ${JSON.stringify(have)}, want ${JSON.stringify(want)}`);
}

// Starts serve.sh and resolves once it has told the address, or rejects with
// what it printed when it stopped first. A port another program took in the
// meantime is retried on another one, read back from the message.
async function start(data, env = {}) {
  for (let attempt = 0; attempt < 20; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 40000);
    const child = spawn(serve, [build, String(port), data], {
      detached: true,
      stdio: ["ignore", "pipe", "pipe"],
      env: { ...process.env, ...env },
    });
    let out = "";
    const told = await new Promise((resolve) => {
      child.stdout.on("data", (d) => (out += d) && out.includes("fsm: documents in") && resolve(true));
      child.stderr.on("data", (d) => (out += d));
      child.on("exit", () => resolve(false));
    });
    const stop = async () => {
      try { process.kill(-child.pid, "SIGTERM"); } catch {}
      if (child.exitCode === null) await new Promise((resolve) => child.on("exit", resolve));
      const logs = out.match(/logs in (\S+)/);
      if (logs) fs.rmSync(logs[1], { recursive: true, force: true });
    };
    if (told) return { port, out, stop, url: out.match(/open (http:\S+)/)[1] };
    if (!out.includes(`port ${port} is taken`)) throw new Error(out);
  }
  throw new Error("no free port in 20 tries");
}

async function post(url, body) {
  const res = await fetch(url, { method: "POST", body: Buffer.from(body) });
  return `${res.status} ${await res.text()}`;
}

test("serves, says where, keeps documents over a new layout, refuses a taken port", async () => {
  const data = path.join(tmp, "data");
  let s = await start(data);
  try {
    expect("where the documents are", s.out.includes(`documents in ${data}/fsm`), true);
    expect("save", await post(`${s.url}fsm/fsmsave`, "memo\npw\nkept"), "200 OK\n");
    // A second server on the same port: one line, exit status 1.
    const again = spawnSync(serve, [build, String(s.port), path.join(tmp, "other")], { encoding: "utf8" });
    expect("second serve on a taken port", `${again.status} ${again.stderr}`, `1 fsm: port ${s.port} is taken: stop what listens there, or pick another with make serve PORT=9000\n`);
  } finally {
    await s.stop();
  }
  s = await start(data);
  try {
    expect("load after a new layout", await post(`${s.url}cgi-bin/fsmload`, "memo\npw\n"), "200 OK\nkept");
  } finally {
    await s.stop();
  }
});

test("each mode saves and loads through its own server", async () => {
  const rows = [
    { env: { FASTCGI: "" }, server: "lighttpd" },
    { env: { FASTCGI: "1" }, server: "nginx" },
  ];
  for (const row of rows) {
    const s = await start(path.join(tmp, `mode${row.env.FASTCGI}`), row.env);
    try {
      const saved = await fetch(`${s.url}fsm/fsmsave`, { method: "POST", body: "modus\npw\nda" });
      const server = (saved.headers.get("server") ?? "").split("/")[0];
      expect(`FASTCGI=${row.env.FASTCGI}: server`, server, row.server);
      expect(`FASTCGI=${row.env.FASTCGI}: save`, `${saved.status} ${await saved.text()}`, "200 OK\n");
      expect(`FASTCGI=${row.env.FASTCGI}: load`, await post(`${s.url}cgi-bin/fsmload`, "modus\npw\n"), "200 OK\nda");
    } finally {
      await s.stop();
    }
  }
});

test("a DATA the server cannot use gets one line that says what to do", () => {
  const closed = path.join(tmp, "closed");
  fs.mkdirSync(closed, { mode: 0o700 });
  const rows = [
    { data: path.join(tmp, "with blank"), want: /^fsm: DATA=.*with blank: .*pick another/ },
    { data: path.join(tmp, "semi;colon"), want: /^fsm: DATA=.*only letters, digits/ },
    ...(process.getuid() === 0
      ? [{ data: path.join(closed, "data"), want: /^fsm: DATA=.*www-data, who runs the server, cannot reach it/ }]
      : [{ data: "/proc/fsm", want: /^fsm: cannot make DATA=\/proc\/fsm/ }]),
  ];
  for (const row of rows) {
    const r = spawnSync(serve, [build, "1", row.data], { encoding: "utf8" });
    expect(`${row.data}: exit status`, r.status, 1);
    const lines = r.stderr.trimEnd().split("\n");
    if (lines.length !== 1 || !row.want.test(lines[0])) assert.fail(`${row.data}: have ${JSON.stringify(r.stderr)}, want one line matching ${row.want}`);
  }
});
