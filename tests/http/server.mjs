// SPDX-License-Identifier: ISC
// Starts a real web server on a loopback port it binds itself, serving a
// fresh fsm site in a temporary directory, and stops it again. Shared by the
// HTTP and the browser tests; as a command it runs one server for a given
// site (tests/soak/run.sh):
//   node tests/http/server.mjs SERVER SITE RUN LOG
// prints the port once the server listens and stops the server on SIGTERM.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

// Each set-up's server and what else it needs (its helper), from the
// registry deploy/setups: "setup NAME SERVER LAYOUT MODE HELPER TLS TEMPLATE...".
const programs = {};
const helpers = {};
for (const line of fs.readFileSync(path.join(top, "deploy/setups"), "utf8").split("\n")) {
  const [kind, name, server, , , helper] = line.trim().split(/\s+/);
  if (kind !== "setup") continue;
  programs[name] = server;
  if (helper !== "-") helpers[name] = helper;
}

function findProgram(name) {
  for (const dir of [...(process.env.PATH ?? "").split(":"), "/usr/sbin", "/sbin"]) {
    if (dir && fs.existsSync(path.join(dir, name))) return true;
  }
  return false;
}

// Not every server takes port 0 (lighttpd reads it as 80, nginx and Apache
// refuse it), so each start tries a random port of the range the kernel
// hands out for port 0 and another one when the server finds it in use.
const randomPort = () => 32768 + Math.floor(Math.random() * (61000 - 32768));
const inUse = /address (already )?in use/i;
const attempts = 20;

// The loopback TCP ports that processes of process group `pgid` listen on:
// a port counts as the server's only when its own socket holds it, never
// because something else answers there.
function listeningPorts(pgid) {
  const sockets = new Map(); // socket inode -> port
  for (const line of fs.readFileSync("/proc/net/tcp", "utf8").split("\n").slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length < 10 || f[3] !== "0A" || !f[1].startsWith("0100007F:")) continue;
    sockets.set(f[9], parseInt(f[1].slice(9), 16));
  }
  const ports = new Set();
  for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      if (Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[2]) !== pgid) continue;
      for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
        const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
        if (m && sockets.has(m[1])) ports.add(sockets.get(m[1]));
      }
    } catch {} // the process ended meanwhile
  }
  return ports;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
}

// Servers still running when node exits (a test threw, ^C) are killed here
// (their process groups), and the temporary directories removed.
const running = new Set();
const temporaries = new Set();
process.on("exit", () => {
  for (const pgid of running) {
    try {
      process.kill(-pgid, "SIGKILL");
    } catch {}
  }
  for (const tmp of temporaries) fs.rmSync(tmp, { recursive: true, force: true });
});
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(signal, () => process.exit(128 + os.constants.signals[signal]));
}

// A self-signed certificate for 127.0.0.1 and localhost, made with openssl
// in `dir`: {cert, key} (paths) and ca (the certificate's bytes).
export function makeCertificate(dir) {
  const cert = path.join(dir, "cert.pem");
  const key = path.join(dir, "key.pem");
  const made = spawnSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
    "-keyout", key, "-out", cert,
  ], { encoding: "utf8" });
  if (made.status !== 0) throw new Error(`openssl could not make a certificate: ${made.stderr ?? made.error}`);
  return { cert, key, ca: fs.readFileSync(cert) };
}

// Starts `server` (a set-up of run-server.sh: lighttpd, apache, nginx,
// busybox, lighttpd-fastcgi, nginx-fastcgi or caddy) for the programs in
// `build`, on a site laid out for it. Returns {url, port, site, docs, urls,
// run, tmp, log(), stop()}: docs is the documents directory, urls the program
// URLs the site names in fsm-site.json. stop() must be called (in an after
// hook) and is safe to call twice. With `keep`, stop() leaves the directory
// `tmp` for a later start with `{ tmp }`, which lays the site out anew in it,
// as an upgrade does, and starts the server again; the last stop() without
// `keep` removes it. With `user`, run-server.sh itself runs as that user, as
// a service manager starts it (User=). With `tls`, it serves HTTPS with a
// certificate made for the test (its bytes in `ca`; not for busybox). `env`
// holds run-server.sh's settings, e.g. FSM_RATE_LIMIT (make-site.sh gets
// them too, e.g. FSM_PROGRAM_USER); the rate limits are off unless set.
// `siteEnv` holds make-site.sh's own, e.g. FSM_DOCUMENTS.
export async function startServer(server, build, { tmp: reuse, keep = false, user, tls = false, env = {}, siteEnv = {} } = {}) {
  if (!programs[server]) throw new Error(`unknown server ${server}`);
  if (!findProgram(programs[server]) || (helpers[server] && !findProgram(helpers[server]))) {
    throw new Error(`${programs[server]} is not installed: run scripts/deps.sh servers`);
  }
  const tmp = reuse ?? fs.mkdtempSync(path.join(os.tmpdir(), `fsm-${server}-`));
  temporaries.add(tmp);
  const removeTmp = () => {
    fs.rmSync(tmp, { recursive: true, force: true });
    temporaries.delete(tmp);
  };
  // Searchable by the unprivileged user the server runs as when started as root.
  fs.chmodSync(tmp, 0o755);
  const site = path.join(tmp, "site");
  const run = path.join(tmp, "run");
  const made = spawnSync(path.join(top, "deploy/make-site.sh"), [build, site, server],
    { encoding: "utf8", env: { ...process.env, ...env, ...siteEnv } });
  if (made.status !== 0) {
    removeTmp();
    throw new Error(`make-site.sh failed: ${made.stderr}`);
  }
  const urls = JSON.parse(fs.readFileSync(path.join(site, "fsm-site.json"), "utf8"));
  const docs = path.join(site, path.dirname(urls.save));
  if (user) fs.mkdirSync(run, { recursive: true }), spawnSync("chown", [user, run]);
  const settings = { FSM_RATE_LIMIT: "0", FSM_SITE_RATE_LIMIT: "0", ...env };
  let ca;
  if (tls) {
    const made = makeCertificate(tmp);
    Object.assign(settings, { FSM_TLS_CERT: made.cert, FSM_TLS_KEY: made.key });
    ca = made.ca;
  }
  const started = await runServer(server, site, run, path.join(tmp, "server.log"), user, settings)
    .catch((e) => {
      removeTmp();
      throw e;
    });
  const stop = () => started.stop().then(() => keep ? temporaries.delete(tmp) : removeTmp());
  const url = tls ? started.url.replace(/^http:/, "https:") : started.url;
  return { ...started, url, ca, stop, site, docs, urls, run, tmp };
}

// Runs run-server.sh for `server` and `site` until it listens, logging to
// `logFile`, its state in `run`; as `user` when given. Returns {url, port,
// pid (run-server.sh's, the leader of its process group), log(), stop()}. `env`: settings for run-server.sh.
export function runServer(server, site, run, logFile, user = null, env = {}) {
  const asUser = user ? ["setpriv", "--reuid", user, "--regid", user, "--init-groups", "--"] : [];
  // The clone may lie where that user cannot go: it runs a copy of deploy/.
  let deploy = path.join(top, "deploy");
  if (user) {
    deploy = path.join(path.dirname(run), "deploy");
    fs.cpSync(path.join(top, "deploy"), deploy, { recursive: true });
  }
  const runner = [...asUser, path.join(deploy, "run-server.sh"), server, site];
  const logs = [path.join(run, "error.log"), path.join(run, "state", "error.log")];
  return listen(server, (port) => [...runner, String(port), run], logFile, logs, env);
}

// Starts the command `argv(port)` until one of its processes listens on
// `port`, with another port while it finds the port in use. Its output goes
// to `logFile`; `errorLogs` are logs of its own, read with it; `env` is
// added to its environment. Returns {url, port, pgid, log(), stop()}: pgid
// is the process group the command leads.
export async function listen(what, argv, logFile, errorLogs = [], env = {}) {
  const log = () => [logFile, ...errorLogs]
    .filter((f) => fs.existsSync(f))
    .map((f) => fs.readFileSync(f, "utf8"))
    .join("");
  let why = "";
  for (let attempt = 0; attempt < attempts; attempt++) {
    const port = randomPort();
    for (const f of errorLogs) fs.rmSync(f, { force: true });
    const started = await launch(argv(port), port, logFile, log, env);
    if (started) return started;
    why = log();
    if (!inUse.test(why)) break;
  }
  throw new Error(`${what} did not start:\n${why}`);
}

// One start on `port`: the server on success, null when it did not listen.
async function launch([command, ...args], port, logFile, log, env) {
  const out = fs.openSync(logFile, "w");
  const child = spawn(command, args, {
    detached: true, // its own process group: stop() ends the server and all its children
    stdio: ["ignore", out, out],
    env: { ...process.env, ...env },
  });
  fs.closeSync(out);
  running.add(child.pid);
  let exited = false;
  const exit = new Promise((resolve) => child.on("exit", () => resolve((exited = true))));

  let stopped = false;
  async function stop() {
    if (stopped) return;
    stopped = true;
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {}
    // However busy the machine, a server that has not gone in 30 s will not.
    for (let i = 0; i < 300 && (!exited || groupAlive(child.pid)); i++) await sleep(100);
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
    await exit;
    running.delete(child.pid);
  }

  // A server that starts listens within a minute even on two busy cores.
  for (let i = 0; i < 600 && !exited; i++) {
    if (listeningPorts(child.pid).has(port)) return { url: `http://127.0.0.1:${port}`, port, pid: child.pid, pgid: child.pid, log, stop };
    await sleep(100);
  }
  await stop();
  return null;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [server, site, run, logFile] = process.argv.slice(2);
  if (!logFile) {
    console.error("usage: node server.mjs SERVER SITE RUN LOG");
    process.exit(2);
  }
  fs.mkdirSync(run, { recursive: true });
  const started = await runServer(server, site, run, logFile).catch((e) => {
    console.error(e.message);
    process.exit(1);
  });
  console.log(started.port);
  process.removeAllListeners("SIGTERM");
  process.on("SIGTERM", () => started.stop().then(() => process.exit(0)));
}
