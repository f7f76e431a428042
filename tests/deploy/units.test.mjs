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
        program: (setting(service, "ExecStart").match(new RegExp(`${shipped}/(\\S+) &`)) ?? [])[1],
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
