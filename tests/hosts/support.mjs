// SPDX-License-Identifier: ISC
// Tries every web server a user may run fsm under with every client, and
// prints the support table of docs/deploy.md (Markdown) from what happened. Not a
// test: a host that does not work is a row, not a failure.
// Usage: [FSM_BUILD=build] node tests/hosts/support.mjs [HOST...]
// Hosts: lighttpd apache nginx busybox lighttpd-fastcgi nginx-fastcgi caddy prefork python
// mini_httpd.
// Clients: curl, wget, Python urllib, Node fetch, Chromium (Playwright from
// the repository's node_modules). Temporary files go to TMPDIR.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { listen, runServer, top } from "../http/server.mjs";

const build = path.resolve(process.env.FSM_BUILD ?? path.join(top, "build"));
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "fsm-hosts-"));
fs.chmodSync(tmp, 0o755);
process.on("exit", () => fs.rmSync(tmp, { recursive: true, force: true }));
const asRoot = process.getuid() === 0;

function sh(command, args, input) {
  return spawnSync(command, args, { input, encoding: "latin1", timeout: 20000 });
}

// Apache with mpm_prefork and mod_cgi: the shipped configuration with its
// two modules swapped, filled in here as run-server.sh fills it in.
function preforkArgv(site, run) {
  // As run-server.sh fills it with no rate or connection limit, plain HTTP,
  // and the old PCRE library loaded first where Debian 12's mod_qos needs it.
  const pcre3 = sh("sh", ["-c", "ldconfig -p | awk '$1 == \"libpcre.so.3\" { print $NF; exit }'"]).stdout.trim();
  const qosNeedsPcre3 = pcre3 !== "" && !/libpcre\.so\.3/.test(sh("ldd", ["/usr/lib/apache2/modules/mod_qos.so"]).stdout ?? "");
  const settings = { RATE: "0", BURST: "0", QOS_EVENTS: "1", IF_RATE: "#", CONN_LIMIT: "0", IF_CONN: "#",
    MAX_BODY: "67108864", IF_TLS: "#", TLS_CERT: "", TLS_KEY: "", IF_PCRE3: qosNeedsPcre3 ? "" : "#", PCRE3: pcre3 || "none" };
  const fill = (file) => Object.entries(settings).reduce((t, [k, v]) => t.replaceAll(`@${k}@`, v),
    fs.readFileSync(path.join(top, "deploy/apache", file), "utf8"))
    .replaceAll("@ADDR@", "127.0.0.1").replaceAll("@SITE@", site).replaceAll("@RUN@", run)
    .replaceAll("@USER@", asRoot ? "www-data" : os.userInfo().username)
    .replaceAll("@GROUP@", asRoot ? "www-data" : sh("id", ["-gn"]).stdout.trim());
  return (port) => {
    const conf = fill("httpd.conf").replaceAll("@PORT@", port)
      .replace(/mpm_event_module \S+/, "mpm_prefork_module /usr/lib/apache2/modules/mod_mpm_prefork.so")
      .replace(/cgid_module \S+/, "cgi_module /usr/lib/apache2/modules/mod_cgi.so")
      .replace(/^ScriptSock .*$/m, "");
    fs.writeFileSync(path.join(run, "httpd.conf"), conf);
    fs.writeFileSync(path.join(run, "fsm-site.conf"), fill("fsm-site.conf").replaceAll("@PORT@", port));
    return ["apache2", "-f", path.join(run, "httpd.conf"), "-D", "FOREGROUND"];
  };
}

// Each host: the layout make-site.sh lays out for it, and how it starts.
const hosts = {
  lighttpd: { layout: "lighttpd" },
  apache: { layout: "apache", label: "Apache 2.4, mpm_event + mod_cgid" },
  nginx: { layout: "nginx", label: "nginx + fcgiwrap" },
  busybox: { layout: "busybox", label: "busybox httpd" },
  "lighttpd-fastcgi": { layout: "lighttpd", label: "lighttpd + fsm's responders" },
  "nginx-fastcgi": { layout: "nginx", label: "nginx + fsm's responders" },
  caddy: { layout: "caddy", label: "Caddy + fsm's responders" },
  prefork: { layout: "apache", label: "Apache 2.4, mpm_prefork + mod_cgi", argv: preforkArgv },
  // Both run programs only below /cgi-bin/, as busybox does. Python's server
  // runs a program in its own working directory, so it is started in the
  // documents directory (fsmload's ../fsm/ is that directory again). As root
  // it would run programs as nobody with root's group, which may not enter
  // the documents directory: it is started as the server user instead.
  python: {
    layout: "busybox", label: "python3 -m http.server --cgi",
    argv: (site) => (port) => [...(asRoot ? ["setpriv", "--reuid=www-data", "--regid=www-data", "--init-groups"] : []),
      "sh", "-c", 'cd "$1/cgi-bin/fsm" && exec /usr/bin/python3 -m http.server --cgi -b 127.0.0.1 -d "$1" "$2"',
      "sh", site, String(port)],
  },
  mini_httpd: {
    layout: "busybox", label: "mini_httpd",
    argv: (site) => (port) => ["mini_httpd", "-D", "-h", "127.0.0.1", "-p", String(port), "-d", site,
      "-c", "cgi-bin/**", ...(asRoot ? ["-u", "www-data"] : [])],
  },
};

async function start(name) {
  const host = hosts[name];
  const dir = fs.mkdtempSync(path.join(tmp, `${name}-`));
  fs.chmodSync(dir, 0o755);
  const site = path.join(dir, "site");
  const run = path.join(dir, "run");
  fs.mkdirSync(run);
  const made = sh(path.join(top, "deploy/make-site.sh"), [build, site, host.layout]);
  if (made.status !== 0) throw new Error(made.stderr);
  const urls = JSON.parse(fs.readFileSync(path.join(site, "fsm-site.json"), "utf8"));
  const docs = path.join(site, path.dirname(urls.save));
  const log = path.join(dir, "server.log");
  const server = host.argv
    ? await listen(name, host.argv(site, run), log, [path.join(run, "error.log")])
    : await runServer(name, site, run, log, null, { FSM_RATE_LIMIT: "0" });
  return { ...server, site, docs, urls };
}

// The clients. Each sends `body` by POST to `url` and returns
// {status, body} (body as a latin1 string) or {error}.
const bodyFile = (body) => {
  const file = path.join(tmp, `body-${process.pid}-${Math.random()}`);
  fs.writeFileSync(file, body);
  return file;
};
function curl(url, body, headers = ["Expect:"]) {
  const out = bodyFile("");
  const r = sh("curl", ["-sS", "-o", out, "-w", "%{http_code}", "--data-binary", `@${bodyFile(body)}`,
    "-H", "Content-Type: application/octet-stream", ...headers.flatMap((h) => ["-H", h]), url]);
  if (r.status !== 0) return { error: r.stderr.trim().replace(/^curl: \(\d+\) /, "") || `exit ${r.status}` };
  return { status: Number(r.stdout), body: fs.readFileSync(out, "latin1") };
}
function wget(url, body) {
  const r = sh("wget", ["-q", "-S", "-O", "-", "--content-on-error", "--header=Content-Type: application/octet-stream",
    `--post-file=${bodyFile(body)}`, url]);
  const status = /HTTP\/1\.\d (\d+)/.exec(r.stderr);
  if (!status) return { error: `no reply (exit ${r.status})` };
  return { status: Number(status[1]), body: r.stdout };
}
function urllib(url, body) {
  const program = `
import sys, urllib.request, urllib.error
req = urllib.request.Request(sys.argv[1], data=open(sys.argv[2], "rb").read(), method="POST",
                             headers={"Content-Type": "application/octet-stream"})
try:
    r = urllib.request.urlopen(req, timeout=15); s, b = r.status, r.read()
except urllib.error.HTTPError as e:
    s, b = e.code, e.read()
except Exception as e:
    print(type(e).__name__, e, file=sys.stderr); sys.exit(1)
print(s); sys.stdout.flush(); sys.stdout.buffer.write(b)`;
  const r = sh("python3", ["-c", program, url, bodyFile(body)]);
  if (r.status !== 0) return { error: r.stderr.trim().split("\n").pop() };
  const cut = r.stdout.indexOf("\n");
  return { status: Number(r.stdout.slice(0, cut)), body: r.stdout.slice(cut + 1) };
}
async function nodeFetch(url, body, chunked = false) {
  try {
    const stream = new ReadableStream({ start(c) { c.enqueue(Buffer.from(body, "latin1")); c.close(); } });
    const options = chunked ? { body: stream, duplex: "half" } : { body: Buffer.from(body, "latin1") };
    const r = await fetch(url, { method: "POST", ...options, signal: AbortSignal.timeout(15000) });
    return { status: r.status, body: Buffer.from(await r.arrayBuffer()).toString("latin1") };
  } catch (e) {
    return { error: e.cause?.code ?? e.cause?.message ?? e.message };
  }
}
let browser = null;
async function chromium(url, body) {
  if (!browser) {
    const { chromium: c } = await import("playwright-core");
    const exe = process.env.CHROMIUM ?? "/usr/bin/chromium";
    browser = await c.launch({ executablePath: exe, args: asRoot ? ["--no-sandbox"] : [] });
  }
  const page = await browser.newPage();
  try {
    await page.goto(new URL("/", url).href);
    return await page.evaluate(async ([u, b]) => {
      try {
        const r = await fetch(u, { method: "POST", body: Uint8Array.from(b, (ch) => ch.charCodeAt(0)) });
        const bytes = new Uint8Array(await r.arrayBuffer());
        return { status: r.status, body: String.fromCharCode(...bytes) };
      } catch (e) {
        return { error: String(e.message) };
      }
    }, [url, body]);
  } finally {
    await page.close();
  }
}

const clients = {
  curl: (u, b) => curl(u, b),
  wget,
  "Python urllib": urllib,
  "Node fetch": (u, b) => nodeFetch(u, b),
  Chromium: chromium,
};

// What one reply shows: "" when it is `want`, else a short reason.
function verdict(r, want) {
  if (r.error) return r.error;
  if (r.status !== 200) return `HTTP ${r.status}`;
  if (r.body !== want) return `reply ${JSON.stringify(r.body.slice(0, 40))}`;
  return "";
}

// Saves and loads back one document with `send`; checks the stored file.
async function roundTrip(server, send, name, content) {
  const saved = verdict(await send(server.url + server.urls.save, `${name}\np\n${content}`), "OK\n");
  if (saved) return `save: ${saved}`;
  const file = path.join(server.docs, `${name}.fsm`);
  if (!fs.existsSync(file)) {
    const elsewhere = fs.existsSync(path.join(server.site, `${name}.fsm`)) ? " (stored in the site's top directory)" : "";
    return `save: OK but no ${name}.fsm in the documents directory${elsewhere}`;
  }
  if (fs.readFileSync(file, "latin1") !== `p\n${content}`) return "save: OK but the stored document differs";
  const loaded = verdict(await send(server.url + server.urls.load, `${name}\np\n`), `OK\n${content}`);
  return loaded ? `load: ${loaded}` : "yes";
}

// A document URL a browser could guess: is any spelling served?
async function leaks(server, name) {
  for (const p of [`/fsm/${name}.fsm`, `/cgi-bin/fsm/${name}.fsm`, `/${name}.fsm`]) {
    const r = await fetch(server.url + p).catch(() => null);
    if (r?.status === 200) return `GET ${p} gives the document`;
  }
  return "no";
}

const big = "x".repeat(1 << 20);
const columns = [
  ...Object.entries(clients).map(([label, send]) => [label, (s) => roundTrip(s, send, label.replace(/\W/g, ""), `${label} text\n`)]),
  ["chunked (curl)", (s) => roundTrip(s, (u, b) => curl(u, b, ["Expect:", "Transfer-Encoding: chunked"]), "chunked", "sent chunked\n")],
  ["chunked (Node fetch)", (s) => roundTrip(s, (u, b) => nodeFetch(u, b, true), "stream", "sent as a stream\n")],
  ["Expect: 100-continue (curl)", (s) => roundTrip(s, (u, b) => curl(u, b, ["Expect: 100-continue"]), "expect", "after 100\n")],
  ["1 MiB (curl)", (s) => roundTrip(s, (u, b) => curl(u, b), "big", big)],
  ["1 MiB refused (curl)", async (s) => verdict(curl(s.url + s.urls.save, `big\nwrong\n${big}`), "Datei vorhanden / falsches Passwort\n") || "yes"],
  ["documents served", (s) => leaks(s, "curl")],
];

// The first line a program prints about its version, shortened to the number.
function version(command, ...args) {
  const r = sh(command, args);
  const text = `${r.stdout ?? ""}\n${r.stderr ?? ""}`;
  const m = /(\d+\.\d+(\.\d+)?)/.exec(text);
  return m ? m[1] : "not installed";
}
const serverVersion = {
  lighttpd: () => version("lighttpd", "-v"), "lighttpd-fastcgi": () => version("lighttpd", "-v"),
  apache: () => version("apache2", "-v"), prefork: () => version("apache2", "-v"),
  nginx: () => version("nginx", "-v"), "nginx-fastcgi": () => version("nginx", "-v"),
  busybox: () => version("busybox"), caddy: () => version("caddy", "version"),
  python: () => version("python3", "--version"), mini_httpd: () => version("mini_httpd", "-V"),
};
const clientVersions = [["curl", "--version"], ["wget", "--version"], ["python3", "--version"],
  ["node", "--version"], ["chromium", "--version"]].map(([c, a]) => `${c} ${version(c, a)}`);
console.log(`Clients: ${clientVersions.join(", ")}; ${fs.readFileSync("/etc/os-release", "utf8").match(/^PRETTY_NAME="(.*)"$/m)?.[1] ?? ""}.`);
console.log("");

const chosen = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(hosts);
console.log(`| host | version | ${columns.map(([c]) => c).join(" | ")} |`);
console.log(`|---|---|${columns.map(() => "---").join("|")}|`);
for (const name of chosen) {
  let server;
  try {
    server = await start(name);
    const cells = [];
    for (const [, tryIt] of columns) {
      cells.push(await Promise.race([tryIt(server), new Promise((r) => setTimeout(() => r("no reply in 30 s"), 30000))]));
    }
    console.log(`| ${hosts[name].label ?? name} | ${serverVersion[name]()} | ${cells.join(" | ")} |`);
  } catch (e) {
    console.log(`| ${hosts[name].label ?? name} | ${serverVersion[name]()} | does not start: ${e.message.split("\n").slice(0, 2).join(" ")} |`);
  } finally {
    await server?.stop();
  }
}
await browser?.close();
process.exit(0);
