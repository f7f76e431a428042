// SPDX-License-Identifier: ISC
// Started as root, a server and its site give the server user nothing that
// root will later read, run or write: as that user, every attempt to change,
// replace or remove what root made fails, links planted where it may write
// lead root nowhere when the site is laid out and the server started again,
// and other local users cannot even list the documents.
// Where the server hands the programs their requests over a socket (nginx,
// nginx-fastcgi, lighttpd-fastcgi), the programs run as a user of their own
// (fsm) who owns the documents: the server's user reaches none of them, and
// neither user can signal, trace or read the other's processes.
// Usage: FSM_SERVER=lighttpd|apache|nginx FSM_BUILD=build node --test tests/deploy/privsep.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { startServer, top } from "../http/server.mjs";

const serverName = process.env.FSM_SERVER ?? "lighttpd";
const build = path.resolve(process.env.FSM_BUILD ?? path.join(top, "build"));
const serverUser = process.env.FSM_USER ?? "www-data";
const programUser = process.env.FSM_PROGRAM_USER ?? "fsm";
// The set-ups whose programs run as programUser (the registry's "apart"
// line); the others start CGI programs as the server's user.
const apart = fs.readFileSync(path.join(top, "deploy/setups"), "utf8").split("\n")
  .filter((l) => l.startsWith("apart ")).flatMap((l) => l.trim().split(/\s+/).slice(1)).includes(serverName);
const root = process.getuid() === 0;

// Runs command as user; `input` is its standard input.
function as(user, command, input) {
  return spawnSync("setpriv", ["--reuid", user, "--regid", user, "--init-groups", "--", ...command], { encoding: "utf8", input });
}

function walk(dir, out = []) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    out.push(p);
    if (entry.isDirectory()) walk(p, out);
  }
  return out;
}

// busybox ends the programs' header lines with a bare LF, as CGI allows;
// node's lenient parser takes that.
function post(url, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: "POST", insecureHTTPParser: true, agent: false }, (res) => {
      let text = "";
      res.on("data", (d) => (text += d));
      res.on("end", () => resolve(`${res.statusCode} ${text}`));
    });
    req.on("error", reject);
    req.end(Buffer.from(body));
  });
}

function expect(what, have, want) {
  if (have !== want) assert.fail(`${what}: have ${JSON.stringify(have)}, want ${JSON.stringify(want)}`);
}

test(`${serverName}: the server user cannot change what root reads or runs`, { skip: !root && "needs root" }, async () => {
  const uid = Number(spawnSync("id", ["-u", serverUser], { encoding: "utf8" }).stdout);
  let server = await startServer(serverName, build, { keep: true });
  const { site, run, tmp } = server;
  const victim = path.join(tmp, "victim");
  fs.writeFileSync(victim, "root's own\n", { mode: 0o600 });
  try {
    const { save, load } = server.urls;
    expect("first save", await post(`${server.url}${save}`, "memo\npw\nfirst"), "200 OK\n");

    // What the server user may own: the documents directory's documents,
    // the state directory, and the directories and sockets the server made
    // for itself inside root's RUN (which it can use but never replace).
    const docs = server.docs;
    const paths = [site, run, ...walk(site), ...walk(run)];
    const theirs = paths.filter((p) => fs.lstatSync(p).uid === uid);
    const writableDirs = [docs, ...theirs.filter((p) => fs.lstatSync(p).isDirectory())];
    for (const p of theirs) {
      const allowed = path.dirname(p) === docs && p.endsWith(".fsm") ||
        p.startsWith(path.join(run, "state")) ||
        (fs.lstatSync(p).isDirectory() || fs.lstatSync(p).isSocket()) && path.dirname(p) === run ||
        // lighttpd opens its logs as that user: root makes them in RUN for it.
        serverName.startsWith("lighttpd") && ["error.log", "access.log"].map((f) => path.join(run, f)).includes(p) ||
        writableDirs.some((d) => p.startsWith(d + "/") && d !== docs);
      if (!allowed) assert.fail(`have ${p} owned by ${serverUser}, want it root's`);
    }
    const roots = paths.filter((p) => !theirs.some((t) => p === t || p.startsWith(t + "/")) &&
      !(path.dirname(p) === docs && p.endsWith(".fsm")) && p !== docs);
    fs.writeFileSync(path.join(tmp, "roots"), roots.join("\n") + "\n");
    fs.writeFileSync(path.join(tmp, "writable"), writableDirs.join("\n") + "\n");

    // The script comes on standard input: the clone may be closed to that user.
    const attack = as(serverUser, ["sh", "-s", path.join(tmp, "roots"), victim, path.join(tmp, "writable")],
      fs.readFileSync(path.join(top, "tests/deploy/attack.sh")));
    expect(`attacks that worked (of ${roots.length} paths)`, attack.stdout + attack.stderr, "");
    expect("another user lists the documents", as("nobody", ["ls", docs]).status !== 0, true);
    expect("documents directory mode", (fs.statSync(docs).mode & 0o7777).toString(8), "1770");

    // An upgrade: root lays the site out again and starts the server anew.
    await server.stop();
    server = await startServer(serverName, build, { tmp });
    expect("save after the restart", await post(`${server.url}${save}`, "memo\npw\nsecond"), "200 OK\n");
    expect("load after the restart", await post(`${server.url}${load}`, "memo\npw\n"), "200 OK\nsecond");
    expect("the file root keeps", fs.readFileSync(victim, "utf8"), "root's own\n");
    const st = fs.statSync(victim);
    expect("its owner and mode", `${st.uid} ${(st.mode & 0o777).toString(8)}`, "0 600");
    const programs = [["fsmsave", path.join(docs, "..", "bin", "fsmsave")], ["fsmload", path.join(site, load)]];
    for (const [program, p] of programs) {
      const where = path.relative(site, p);
      expect(`${where} is root's`, fs.lstatSync(p).uid, 0);
      expect(`${where} is the built program`, fs.readFileSync(p).equals(fs.readFileSync(path.join(build, program))), true);
    }
    expect("fsm/fsmsave", fs.readlinkSync(path.join(docs, "fsmsave")), "../bin/fsmsave");
  } finally {
    await server.stop();
  }
});

// The shipped systemd unit runs run-server.sh as the server user on a site
// root laid out: it must be a valid unit, and that way of starting must serve.
test(`${serverName}: started as the server user, as the systemd unit does`, { skip: !root && "needs root" }, async () => {
  const unit = process.env.FSM_UNIT;
  if (serverName === "lighttpd" && unit && spawnSync("systemd-analyze", ["--version"]).status === 0) {
    const local = unit.replace(/\.service$/, "-local.service");
    fs.writeFileSync(local, fs.readFileSync(unit, "utf8").replace(/^ExecStart=\S+/m, `ExecStart=${path.join(top, "deploy/run-server.sh")}`));
    const verify = spawnSync("systemd-analyze", ["verify", local], { encoding: "utf8" });
    fs.rmSync(local);
    expect("systemd-analyze verify", verify.stdout + verify.stderr, "");
  }
  // Started so, the programs run as that user too: the site is laid out for it.
  const server = await startServer(serverName, build, { user: serverUser, env: { FSM_PROGRAM_USER: serverUser } });
  try {
    expect("save", await post(`${server.url}${server.urls.save}`, "memo\npw\nx"), "200 OK\n");
    expect("load", await post(`${server.url}${server.urls.load}`, "memo\npw\n"), "200 OK\nx");
  } finally {
    await server.stop();
  }
});

// The processes of process group `pgid`, and those whose pids the pid files
// `pidFiles` hold (spawn-fcgi's pools leave the group): [{pid, uid, name}].
function processes(pgid, pidFiles) {
  const listed = new Set(pidFiles.filter((f) => fs.existsSync(f))
    .flatMap((f) => fs.readFileSync(f, "utf8").split(/\s+/).filter(Boolean).map(Number)));
  const found = [];
  for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d)).map(Number)) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const group = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[2]);
      if (group !== pgid && !listed.has(pid)) continue;
      const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
      const uid = Number(/^Uid:\s+(\d+)/m.exec(status)[1]);
      found.push({ pid, uid, name: /^Name:\s+(\S+)/m.exec(status)[1] });
    } catch {} // the process ended meanwhile
  }
  return found;
}

test(`${serverName}: the server's user and the programs' user are apart`, { skip: (!root && "needs root") || (!apart && `${serverName} runs CGI programs as the server's user (docs/security.md)`) }, async () => {
  const uidOf = (user) => Number(spawnSync("id", ["-u", user], { encoding: "utf8" }).stdout);
  const server = await startServer(serverName, build);
  try {
    expect("save", await post(`${server.url}${server.urls.save}`, "memo\npw\nsecret"), "200 OK\n");
    const doc = path.join(server.docs, "memo.fsm");
    const st = fs.statSync(doc);
    expect("the document's owner and mode", `${st.uid} ${(st.mode & 0o777).toString(8)}`, `${uidOf(programUser)} 600`);

    const all = processes(server.pgid, ["fsmsave.pids", "fsmload.pids"].map((f) => path.join(server.run, f)));
    const of = (user) => all.filter((p) => p.uid === uidOf(user));
    const programs = of(programUser);
    const workers = of(serverUser);
    if (!programs.length || !workers.length) {
      assert.fail(`processes: have ${JSON.stringify(all)}, want some of ${programUser} and some of ${serverUser}`);
    }
    // What one user tries against the other's processes, and the documents.
    const attempts = [
      { who: serverUser, what: "list the documents", argv: ["ls", server.docs] },
      { who: serverUser, what: "read a document", argv: ["cat", doc] },
      { who: serverUser, what: "look a document up", argv: ["stat", doc] },
      // A few of each (a pool has one process per core).
      ...[[serverUser, programs], [programUser, workers]].flatMap(([who, targets]) => targets.slice(0, 4).flatMap((p) => [
        { who, what: `signal ${p.name} ${p.pid}`, argv: ["kill", "-0", String(p.pid)] },
        { who, what: `read the environment of ${p.name} ${p.pid}`, argv: ["cat", `/proc/${p.pid}/environ`] },
        { who, what: `read the memory of ${p.name} ${p.pid}`, argv: ["dd", `if=/proc/${p.pid}/mem`, "bs=1", "count=1", "skip=4194304"] },
        { who, what: `trace ${p.name} ${p.pid}`, argv: ["timeout", "10", "strace", "-qq", "-e", "trace=none", "-p", String(p.pid)] },
      ])),
    ];
    const worked = attempts.filter((a) => as(a.who, a.argv).status === 0).map((a) => `${a.who}: ${a.what}`);
    expect(`attempts that worked (of ${attempts.length})`, worked.join("; "), "");
    // The server's user still reaches the programs: a load answers.
    expect("load", await post(`${server.url}${server.urls.load}`, "memo\npw\n"), "200 OK\nsecret");
  } finally {
    await server.stop();
  }
});
