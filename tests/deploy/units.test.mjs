// SPDX-License-Identifier: ISC
// The systemd units shipped for nginx's FastCGI responders (deploy/systemd/fsm{save,load,manage}.*):
// systemd-analyze verify finds nothing to say about them, and, with the site they name laid out
// by make-site.sh, each pool starts its program from the site in the directory that program
// needs. systemd is not PID 1 on the test machines: the units are checked, not started; each
// pool's command line is run as systemd runs it, with a listening socket as its standard input
// (spawn-fcgi makes it), and a save and a load go through the two pools.
// Usage: FSM_BUILD=build node --test tests/deploy/units.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import net from "node:net";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { top } from "../http/server.mjs";

const build = path.resolve(process.env.FSM_BUILD ?? path.join(top, "build"));
const units = path.join(top, "deploy/systemd");
const shipped = "/var/lib/fsm";  // where the units expect the site

const rows = [
  { program: "fsmsave", want: { program: "bin/fsmsave", cwd: "fsm", socket: "/run/fsmsave.sock" } },
  { program: "fsmload", want: { program: "cgi-bin/fsmload", cwd: "cgi-bin", socket: "/run/fsmload.sock" } },
  { program: "fsmmanage", want: { program: "bin/fsmmanage", cwd: "fsm", socket: "/run/fsmmanage.sock" } },
];

function setting(text, key) {
  const m = text.match(new RegExp(`^${key}=(.*)$`, "m"));
  return m ? m[1] : "";
}

test("the FastCGI responders' systemd units verify and name the site's programs and directories", (t) => {
  if (spawnSync("systemd-analyze", ["--version"]).status !== 0) {
    t.skip("systemd-analyze is missing (apt-get install systemd)");
    return;
  }
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), "fsm-units-"));
  try {
    const site = path.join(dir, "site");
    const laid = spawnSync(path.join(top, "deploy/make-site.sh"), [build, site], { encoding: "utf8" });
    assert.equal(laid.status, 0, laid.stderr);
    for (const row of rows) {
      const socket = fs.readFileSync(path.join(units, `${row.program}.socket`), "utf8");
      const service = fs.readFileSync(path.join(units, `${row.program}.service`), "utf8");
      const verify = spawnSync("systemd-analyze", ["verify",
        path.join(units, `${row.program}.socket`), path.join(units, `${row.program}.service`)], { encoding: "utf8" });
      const said = verify.stdout + verify.stderr;
      assert.equal(said, "", `${row.program}: systemd-analyze verify: have ${JSON.stringify(said)}, want ""`);

      const have = {
        program: (setting(service, "ExecStart").match(new RegExp(`${shipped}/(\\S+) <&0 &`)) ?? [])[1],
        cwd: path.relative(shipped, setting(service, "WorkingDirectory")),
        socket: setting(socket, "ListenStream"),
      };
      assert.deepEqual(have, row.want, `${row.program}: have ${JSON.stringify(have)}, want ${JSON.stringify(row.want)}`);
      // What the unit names is there in a site make-site.sh lays out.
      const program = path.join(site, have.program);
      fs.accessSync(program, fs.constants.X_OK);
      assert.ok(fs.statSync(path.join(site, have.cwd)).isDirectory(), `${row.program}: ${have.cwd} is no directory`);
      assert.equal(setting(service, "StandardInput"), "socket", `${row.program}: the socket must be standard input`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// One FastCGI request (responder role) on a unix socket: the body as its standard input; resolves
// to the reply's standard output.
function fastcgi(socket, body) {
  const record = (type, content) => {
    const head = Buffer.from([1, type, 0, 1, content.length >> 8, content.length & 255, 0, 0]);
    return Buffer.concat([head, content]);
  };
  const params = Buffer.concat(Object.entries({
    GATEWAY_INTERFACE: "CGI/1.1", REQUEST_METHOD: "POST", CONTENT_LENGTH: String(body.length),
  }).map(([k, v]) => Buffer.concat([Buffer.from([k.length, v.length]), Buffer.from(k + v)])));
  return new Promise((resolve, reject) => {
    const chunks = [];
    const c = net.createConnection(socket, () => {
      c.write(Buffer.concat([record(1, Buffer.from([0, 1, 0, 0, 0, 0, 0, 0])), record(4, params),
        record(4, Buffer.alloc(0)), record(5, Buffer.from(body)), record(5, Buffer.alloc(0))]));
    });
    c.on("data", (d) => chunks.push(d));
    c.on("error", reject);
    c.on("end", () => {
      const all = Buffer.concat(chunks);
      const out = [];
      for (let i = 0; i + 8 <= all.length;) {
        const length = all.readUInt16BE(i + 4);
        if (all[i + 1] === 6) out.push(all.subarray(i + 8, i + 8 + length));
        i += 8 + length + all[i + 6];
      }
      resolve(Buffer.concat(out).toString());
    });
  });
}

test("each unit's pool, handed a listening socket as systemd hands it, answers FastCGI requests", async (t) => {
  if (spawnSync("spawn-fcgi", ["-v"]).status !== 0) {
    t.skip("spawn-fcgi is missing (apt-get install spawn-fcgi)");
    return;
  }
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), "fsm-pools-"));
  const pools = [];
  try {
    const site = path.join(dir, "site");
    const laid = spawnSync(path.join(top, "deploy/make-site.sh"), [build, site], { encoding: "utf8" });
    assert.equal(laid.status, 0, laid.stderr);
    const sockets = {};
    for (const row of rows) {
      const service = fs.readFileSync(path.join(units, `${row.program}.service`), "utf8");
      // ExecStart=/bin/bash -c '...': the script as bash gets it ($$ is systemd's $).
      const script = setting(service, "ExecStart").match(/^\/bin\/bash -c '(.*)'$/)[1]
        .replaceAll("$$", "$").replaceAll(shipped, site);
      const cwd = setting(service, "WorkingDirectory").replace(shipped, site);
      sockets[row.program] = path.join(dir, `${row.program}.sock`);
      // -n: spawn-fcgi becomes bash, the socket its standard input, as with StandardInput=socket.
      const pool = spawn("spawn-fcgi", ["-n", "-s", sockets[row.program], "-d", cwd, "--", "/bin/bash", "-c", script],
        { stdio: ["ignore", "ignore", "inherit"], detached: true });
      pools.push(pool);
    }
    for (const socket of Object.values(sockets)) {
      while (!fs.existsSync(socket)) await new Promise((r) => setTimeout(r, 20));
    }
    const requests = [
      { program: "fsmsave", body: "unitdoc\ngeheim\nMilch\n", want: "OK\n" },
      { program: "fsmload", body: "unitdoc\ngeheim\n", want: "OK\nMilch\n" },
    ];
    for (const row of requests) {
      const reply = await fastcgi(sockets[row.program], row.body);
      const have = reply.split(/\r?\n\r?\n/).slice(1).join("\n\n");  // the body after the CGI headers
      assert.equal(have, row.want, `${row.program}: have ${JSON.stringify(have)}, want ${JSON.stringify(row.want)}`);
    }
  } finally {
    for (const pool of pools) {
      if (pool.exitCode === null) {
        const ended = new Promise((r) => pool.on("exit", r));
        process.kill(-pool.pid, "SIGTERM");
        await ended;
      }
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
