// SPDX-License-Identifier: ISC
// The systemd units shipped for nginx's FastCGI responders (deploy/systemd/fsm{save,load,manage}.*):
// systemd-analyze verify finds nothing to say about them, and, with the site they name laid out
// by make-site.sh, each pool starts its program from the site in the directory that program
// needs. systemd is not PID 1 on the test machines: the units are checked, not started.
// Usage: FSM_BUILD=build node --test tests/deploy/units.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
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

// Starts the unit's command line (systemd's quoting undone) with a listening
// socket as standard input, in cwd, as systemd would; returns what each of
// its processes named `name` has as standard input, then stops them.
function responderInputs(command, cwd, dir, name) {
  const script = `
import os, shlex, socket, subprocess, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1]); s.listen()
p = subprocess.Popen(shlex.split(sys.argv[2]), stdin=s.fileno(), cwd=sys.argv[3], start_new_session=True)
def children():
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit(): continue
        try:
            stat = open(f"/proc/{pid}/stat").read()
            if int(stat[stat.rindex(")") + 2:].split()[2]) != p.pid: continue
            if os.path.basename(open(f"/proc/{pid}/cmdline").read().split("\\0")[0]) == sys.argv[4]:
                found.append(os.readlink(f"/proc/{pid}/fd/0"))
        except (OSError, ValueError): pass
    return found
want = 2 * len(os.sched_getaffinity(0))  # two per core, as the unit starts
for _ in range(6000):
    if len(children()) >= want or p.poll() is not None: break
    time.sleep(0.01)
print("\\n".join(children()))
try: os.killpg(p.pid, 9)
except ProcessLookupError: pass
`;
  const ran = spawnSync("python3", ["-c", script, path.join(dir, `${name}.sock`), command, cwd, name], { encoding: "utf8" });
  assert.equal(ran.status, 0, ran.stderr);
  return ran.stdout.split("\n").filter(Boolean);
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
        program: (setting(service, "ExecStart").match(new RegExp(`${shipped}/(\\S+) 0<&3 3<&- &`)) ?? [])[1],
        cwd: path.relative(shipped, setting(service, "WorkingDirectory")),
        socket: setting(socket, "ListenStream"),
      };
      assert.deepEqual(have, row.want, `${row.program}: have ${JSON.stringify(have)}, want ${JSON.stringify(row.want)}`);
      // What the unit names is there in a site make-site.sh lays out.
      const program = path.join(site, have.program);
      fs.accessSync(program, fs.constants.X_OK);
      assert.ok(fs.statSync(path.join(site, have.cwd)).isDirectory(), `${row.program}: ${have.cwd} is no directory`);
      assert.equal(setting(service, "StandardInput"), "socket", `${row.program}: the socket must be standard input`);
      // Run as systemd runs it, on the laid-out site: every responder of the
      // pool has the listening socket as its standard input.
      const command = setting(service, "ExecStart").replaceAll("$$", "$").replaceAll(shipped, site);
      const stdin = responderInputs(command, path.join(site, have.cwd), dir, path.basename(have.program));
      assert.ok(stdin.length >= 1, `${row.program}: no responder started`);
      for (const fd0 of stdin) assert.match(fd0, /^socket:/, `${row.program}: a responder's standard input`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
