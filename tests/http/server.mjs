// Starts a real web server on a free loopback port, serving a fresh fsm site
// in a temporary directory, and stops it again. Shared by the HTTP and the
// browser tests.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

const programs = { lighttpd: "lighttpd", apache: "apache2", nginx: "nginx" };

function findProgram(name) {
  for (const dir of [...(process.env.PATH ?? "").split(":"), "/usr/sbin", "/sbin"]) {
    if (dir && fs.existsSync(path.join(dir, name))) return true;
  }
  return false;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    socket.on("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.on("error", () => resolve(false));
  });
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

// Servers still running when node exits (a test threw, ^C) are killed here,
// and their temporary directories removed: process group -> directory.
const running = new Map();
process.on("exit", () => {
  for (const [pgid, tmp] of running) {
    try {
      process.kill(-pgid, "SIGKILL");
    } catch {}
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(signal, () => process.exit(128 + os.constants.signals[signal]));
}

// Starts `server` (lighttpd, apache or nginx) for the programs in `build`.
// Returns {url, site, run, tmp, log(), stop()}; stop() must be called (in an
// after hook) and is safe to call twice. With `keep`, stop() leaves the
// directory `tmp` for a later start with `{ tmp }`, which lays the site out
// anew in it, as an upgrade does, and starts the server again; the last
// stop() without `keep` removes it.
// With `user`, run-server.sh itself runs as that user, as a service manager
// starts it (User=).
export async function startServer(server, build, { tmp: reuse, keep = false, user } = {}) {
  if (!programs[server]) throw new Error(`unknown server ${server}`);
  if (!findProgram(programs[server]) || (server === "nginx" && !findProgram("fcgiwrap"))) {
    throw new Error(`${programs[server]} is not installed: run scripts/deps.sh servers`);
  }
  const tmp = reuse ?? fs.mkdtempSync(path.join(os.tmpdir(), `fsm-${server}-`));
  // Searchable by the unprivileged user the server runs as when started as root.
  fs.chmodSync(tmp, 0o755);
  const site = path.join(tmp, "site");
  const run = path.join(tmp, "run");
  const logFile = path.join(tmp, "server.log");
  // What the runner printed and the server's error log.
  const log = () => [logFile, path.join(run, "error.log"), path.join(run, "state", "error.log")]
    .filter((f) => fs.existsSync(f))
    .map((f) => fs.readFileSync(f, "utf8"))
    .join("");

  const made = spawnSync(path.join(top, "deploy/make-site.sh"), [build, site], { encoding: "utf8" });
  if (made.status !== 0) throw new Error(`make-site.sh failed: ${made.stderr}`);

  const port = await freePort();
  const out = fs.openSync(logFile, "w");
  const runner = [path.join(top, "deploy/run-server.sh"), server, site, String(port), run];
  if (user) fs.mkdirSync(run, { recursive: true }), spawnSync("chown", [user, run]);
  const asUser = user ? ["setpriv", "--reuid", user, "--regid", user, "--init-groups", "--"] : [];
  const [command, ...args] = [...asUser, ...runner];
  const child = spawn(command, args, {
    detached: true, // its own process group: stop() ends the server and all its children
    stdio: ["ignore", out, out],
  });
  fs.closeSync(out);
  running.set(child.pid, tmp);
  let exited = false;
  const exit = new Promise((resolve) => child.on("exit", () => resolve((exited = true))));

  let stopped = false;
  async function stop() {
    if (stopped) return;
    stopped = true;
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {}
    for (let i = 0; i < 100 && (!exited || groupAlive(child.pid)); i++) await sleep(100);
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
    await exit;
    running.delete(child.pid);
    if (!keep) fs.rmSync(tmp, { recursive: true, force: true });
  }

  for (let i = 0; i < 100; i++) {
    if (exited) break;
    if (await canConnect(port)) return { url: `http://127.0.0.1:${port}`, site, run, tmp, log, stop };
    await sleep(100);
  }
  const why = log();
  await stop();
  throw new Error(`${server} did not start on port ${port}:\n${why}`);
}
