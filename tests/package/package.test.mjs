// SPDX-License-Identifier: ISC
// The Debian package as make deb builds it (scripts/build-deb.sh): it holds what an installed
// store needs, its settings are conffiles, lintian finds no error and no warning, nginx accepts
// the site it enables (over HTTP, and with its TLS lines switched on as docs/package.md does), and systemd-analyze rates its units (with the package's drop-ins) safe.
// Installing it needs a booted root: scripts/check-package.sh, run by a maintainer, does that.
// Usage: node --test tests/package/package.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { top } from "../http/server.mjs";

function run(command, args, options = {}) {
  const r = spawnSync(command, args, { encoding: "utf8", maxBuffer: 64 << 20, ...options });
  return { status: r.status, stdout: r.stdout ?? "", out: (r.stdout ?? "") + (r.stderr ?? "") };
}

const files = [
  "/usr/libexec/fsm/fsmsave",
  "/usr/libexec/fsm/fsmload",
  "/usr/libexec/fsm/fsmmanage",
  "/usr/share/man/man8/fsmsave.8.gz",
  "/usr/share/man/man8/fsmload.8.gz",
  "/usr/share/man/man8/fsmmanage.8.gz",
  "/usr/share/fsm/www/index.html",
  "/usr/share/fsm/www/fsm-client.js",
  "/usr/share/fsm/www/fsm-page.js",
  "/usr/share/fsm/www/fsm.css",
  "/usr/share/fsm/deploy/make-site.sh",
  "/usr/share/fsm/deploy/lighttpd/lighttpd.conf",
  "/usr/share/fsm/deploy/apache/fsm-site.conf",
  "/usr/share/fsm/deploy/busybox/httpd.conf",
  "/etc/nginx/sites-available/fsm",
  "/etc/fail2ban/filter.d/fsm.conf",
  "/etc/fail2ban/jail.d/fsm.conf",
  "/usr/share/doc/fsm/copyright",
  "/usr/share/doc/fsm/README.md.gz",
  "/usr/share/doc/fsm/docs/package.md.gz",
];
// Where the release keeps units: /lib/systemd/system on Debian 12, /usr/lib/systemd/system later.
const units = ["fsmsave.socket", "fsmsave.service", "fsmload.socket", "fsmload.service", "fsmmanage.socket",
  "fsmmanage.service"];
const conffiles = ["/etc/nginx/sites-available/fsm", "/etc/fail2ban/filter.d/fsm.conf", "/etc/fail2ban/jail.d/fsm.conf"];

test("make deb's package: contents, conffiles, lintian, nginx's site, the units' exposure", (t) => {
  const missing = ["dpkg-buildpackage", "dh", "lintian"].filter((c) => run("sh", ["-c", `command -v ${c}`]).status !== 0);
  if (missing.length) {
    t.skip(`missing ${missing.join(", ")} (apt-get install dpkg-dev debhelper lintian, or scripts/deps.sh package)`);
    return;
  }
  const dir = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), "fsm-deb-"));
  try {
    const built = run(path.join(top, "scripts/build-deb.sh"), [dir],
      { env: { ...process.env, DEB_BUILD_OPTIONS: "parallel=4" } });
    assert.equal(built.status, 0, built.out.slice(-3000));
    const deb = built.stdout.trim().split("\n").pop();
    const version = run("dpkg-deb", ["-f", deb, "Version"]).out.trim();
    const cmake = fs.readFileSync(path.join(top, "CMakeLists.txt"), "utf8").match(/project\(fsm VERSION (\S+)/)[1];
    assert.equal(version.split(/[-+~]/)[0], cmake, `package version: have ${version}, want CMake's ${cmake}`);
    assert.match(path.basename(deb), new RegExp(`^fsm_${version.replaceAll("+", "\\+")}_[a-z0-9]+\\.deb$`));

    const tree = path.join(dir, "tree");
    assert.equal(run("dpkg-deb", ["-R", deb, tree]).status, 0);
    const absent = files.filter((f) => !fs.existsSync(path.join(tree, f)));
    assert.deepEqual(absent, [], `files missing from the package: have ${JSON.stringify(absent)}, want none`);
    const unitDir = ["lib/systemd/system", "usr/lib/systemd/system"].find((d) => fs.existsSync(path.join(tree, d, units[0])));
    assert.ok(unitDir, `${units[0]} is in neither /lib/systemd/system nor /usr/lib/systemd/system`);
    const unitsAbsent = units.filter((u) => !fs.existsSync(path.join(tree, unitDir, u)));
    assert.deepEqual(unitsAbsent, [], `units missing from /${unitDir}: have ${JSON.stringify(unitsAbsent)}, want none`);
    for (const p of ["fsmsave", "fsmload", "fsmmanage"]) {
      fs.accessSync(path.join(tree, "usr/libexec/fsm", p), fs.constants.X_OK);
    }
    const declared = fs.readFileSync(path.join(tree, "DEBIAN/conffiles"), "utf8").trim().split("\n").sort();
    assert.deepEqual(declared, [...conffiles].sort(), `conffiles: have ${declared}, want ${conffiles}`);
    const depends = run("dpkg-deb", ["-f", deb, "Depends"]).out;
    assert.match(depends, /\bnginx\b/, `Depends: have ${depends}, want nginx among them`);

    const lintian = run("lintian", ["--fail-on", "error,warning", deb.replace(/\.deb$/, ".changes")]);
    const said = lintian.out.split("\n").filter((l) => /^[EW]: /.test(l));
    assert.deepEqual(said, [], `lintian: have ${JSON.stringify(said)}, want no error or warning`);
    assert.equal(lintian.status, 0, lintian.out);

    // The site as nginx reads it: nginx -t with it in an http block of a configuration of its own.
    const site = path.join(tree, "etc/nginx/sites-available/fsm");
    const unfilled = fs.readFileSync(site, "utf8").split("\n").filter((l) => /^[^#]*@[A-Z_]+@/.test(l));
    assert.deepEqual(unfilled, [], "placeholders left in the nginx site");
    if (run("sh", ["-c", "command -v nginx || test -x /usr/sbin/nginx"]).status === 0) {
      const conf = path.join(dir, "nginx.conf");
      fs.writeFileSync(conf, `pid ${dir}/nginx.pid;\nerror_log ${dir}/error.log;\nevents {}\n` +
        `http {\n access_log off;\n client_body_temp_path ${dir}/body;\n include ${site};\n}\n`);
      const nginx = run("/usr/sbin/nginx", ["-t", "-q", "-p", dir, "-c", conf]);
      assert.equal(nginx.status, 0, `nginx -t: ${nginx.out}`);
      // HTTPS as docs/package.md switches it on, with a certificate of the test's own.
      const cert = path.join(dir, "cert.pem");
      const key = path.join(dir, "key.pem");
      const made = run("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
        "-days", "1", "-keyout", key, "-out", cert]);
      assert.equal(made.status, 0, made.out);
      const tls = run("sed", ["-i", "-e", "s/^#TLS//", "-e", "/^    listen \\*:8080;$/d",
        "-e", `s|/etc/fsm/tls/cert.pem|${cert}|`, "-e", `s|/etc/fsm/tls/key.pem|${key}|`, site]);
      assert.equal(tls.status, 0, tls.out);
      const listens = fs.readFileSync(site, "utf8").split("\n").filter((l) => /^\s*listen /.test(l));
      assert.deepEqual(listens, ["    listen *:8080 ssl http2;"], "the TLS site's listen lines");
      const https = run("/usr/sbin/nginx", ["-t", "-q", "-p", dir, "-c", conf]);
      assert.equal(https.status, 0, `nginx -t with TLS: ${https.out}`);
    }

    // systemd-analyze without systemd as PID 1: the units as installed, drop-ins included.
    if (run("systemd-analyze", ["--version"]).status === 0) {
      const root = path.join(dir, "root");
      fs.mkdirSync(path.join(root, "etc/systemd"), { recursive: true });
      fs.cpSync(path.join(tree, unitDir), path.join(root, unitDir), { recursive: true });
      for (const unit of units.filter((u) => u.endsWith(".service"))) {
        const security = run("systemd-analyze", ["security", "--offline=yes", `--root=${root}`, unit]);
        const exposure = Number((security.out.match(/Overall exposure level for \S+: ([0-9.]+)/) ?? [])[1]);
        assert.ok(exposure < 2, `${unit}: have exposure ${exposure}, want below 2\n${security.out}`);
        const user = fs.readFileSync(path.join(root, unitDir, unit), "utf8").match(/^User=(.*)$/m)?.[1];
        assert.equal(user, "fsm", `${unit}: User= have ${user}, want fsm`);
      }
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
