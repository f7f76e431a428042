// Drives the page in headless Chromium against lighttpd serving a fresh
// site: saves from the form, loads into an empty form, shows the replies.
// Usage: [FSM_BUILD=build] [CHROMIUM=/usr/bin/chromium] node --test tests/browser/page.test.mjs
// Screenshots go to FSM_BUILD/browser/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startServer, top } from "../http/server.mjs";

const { chromium } = await import("playwright-core").catch(() => {
  throw new Error(`playwright-core is missing: run 'npm ci' in ${top} (scripts/deps.sh browser does)`);
});

const build = path.resolve(process.env.FSM_BUILD ?? path.join(top, "build"));
const shots = path.join(build, "browser");

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(":")) {
    for (const name of ["chromium", "chromium-browser"]) {
      if (dir && fs.existsSync(path.join(dir, name))) return path.join(dir, name);
    }
  }
  throw new Error("chromium is not installed: run scripts/deps.sh browser, or set CHROMIUM");
}

// In order, each on a freshly opened (so empty) page. `via` is how the
// action is started: the button, Enter in the password field (loads), or
// Ctrl+S (saves). `content` is typed before a save and expected after a load
// (null: not checked). `seed` is a document file put in place beforehand.
const umlautText = "Ünïcödé – 日本語 😀\n\tÄÖÜ äöü ß\n";
const rows = [
  { name: "save a new document", action: "save", via: "click", doc: "Notiz", password: "geheim", content: "erste Zeile\nzweite Zeile",
    status: "OK – saved", stored: ["Notiz.fsm", "geheim\nerste Zeile\nzweite Zeile"] },
  { name: "load it into an empty form", action: "load", via: "enter", doc: "Notiz", password: "geheim", content: "erste Zeile\nzweite Zeile",
    status: "OK – loaded" },
  { name: "a wrong password shows the error", action: "load", via: "click", doc: "Notiz", password: "falsch", content: "",
    status: "Passwort - Fehler – wrong password" },
  { name: "saving over it with another password is refused", action: "save", via: "ctrl+s", doc: "Notiz", password: "falsch", content: "weg",
    status: "Datei vorhanden / falsches Passwort – document exists / wrong password", stored: ["Notiz.fsm", "geheim\nerste Zeile\nzweite Zeile"] },
  { name: "a missing document", action: "load", via: "enter", doc: "fehlt", password: "x", content: "",
    status: "Datei - Fehler – no such document, or it cannot be opened or created" },
  { name: "umlauts in name and content are saved", action: "save", via: "click", doc: "Grüße äöü", password: "pässwört", content: umlautText,
    status: "OK – saved", stored: ["Grüße_äöü.fsm", `pässwört\n${umlautText}`] },
  { name: "umlauts in name and content load back exactly", action: "load", via: "click", doc: "Grüße äöü", password: "pässwört", content: umlautText,
    status: "OK – loaded", shot: "page" },
  { name: "bytes a text area would change are flagged", action: "load", via: "click", doc: "roh", password: "pw", content: null,
    seed: ["roh.fsm", Buffer.from([...Buffer.from("pw\n"), 0xff, 0x0d, 0x0a])],
    status: "OK – loaded, but it is not plain UTF-8 text: saving it from here would change it" },
];

// The client module on its own, called in the page. {bytes: n} in args
// stands for a Uint8Array of the values 0 to n-1.
const allBytes = Array.from({ length: 256 }, (_, i) => i);
const clientRows = [
  { name: "a Uint8Array is sent as it is", call: "save", args: ["bytes", "b", { bytes: 256 }], want: { ok: true, reply: "OK\n" } },
  { name: "a load returns the bytes", call: "load", args: ["bytes", "b"], want: { ok: true, reply: "OK\n", content: allBytes } },
  { name: "a refused load returns no content", call: "load", args: ["bytes", "x"], want: { ok: false, reply: "Passwort - Fehler\n", content: [] } },
  { name: "another base URL is used", call: "save", urls: { saveUrl: "/elsewhere" }, args: ["a", "b", "c"],
    want: { ok: false, reply: "HTTP 403 Forbidden\n" } },
  { name: "a newline in a name is refused", call: "save", args: ["a\nb", "p", "x"], want: { error: "RangeError" } },
];

let server;
let browser;
let page;

before(async () => {
  server = await startServer("lighttpd", build);
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  page = await browser.newPage({ viewport: { width: 900, height: 700 } });
  fs.mkdirSync(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

function expect(what, have, want) {
  if (have !== want) assert.fail(`${what}: have ${JSON.stringify(have)}, want ${JSON.stringify(want)}`);
}

for (const row of rows) {
  test(`page: ${row.name}`, async () => {
    if (row.seed) fs.writeFileSync(path.join(server.site, "fsm", row.seed[0]), row.seed[1], { mode: 0o644 });
    await page.goto(`${server.url}/`);
    await page.getByLabel("Name").fill(row.doc);
    await page.getByLabel("Password").fill(row.password);
    if (row.action === "save") await page.getByLabel("Content").fill(row.content);
    const status = page.getByRole("status");
    const before = await status.textContent();
    if (row.via === "click") await page.getByRole("button", { name: row.action === "save" ? "Save" : "Load" }).click();
    if (row.via === "enter") await page.getByLabel("Password").press("Enter");
    if (row.via === "ctrl+s") await page.getByLabel("Content").press("Control+s");
    await page.waitForFunction((old) => document.getElementById("status").textContent !== old, before);

    expect("status", await status.textContent(), row.status);
    if (row.content !== null) expect("content", await page.getByLabel("Content").inputValue(), row.content);
    if (row.stored) {
      const [file, text] = row.stored;
      const where = path.join(server.site, "fsm", file);
      expect(`${file} exists`, fs.existsSync(where), true);
      expect(file, fs.readFileSync(where, "utf8"), text);
    }
    if (row.shot) {
      await page.screenshot({ path: path.join(shots, `${row.shot}.png`), fullPage: true });
      await page.setViewportSize({ width: 390, height: 844 });
      await page.screenshot({ path: path.join(shots, `${row.shot}-phone.png`), fullPage: true });
      await page.setViewportSize({ width: 900, height: 700 });
    }
  });
}

for (const row of clientRows) {
  test(`client: ${row.name}`, async () => {
    await page.goto(`${server.url}/`);
    const have = await page.evaluate(async ({ call, args, urls }) => {
      const { createClient } = await import("/fsm-client.js");
      const client = createClient(urls);
      const values = args.map((a) => (a?.bytes ? Uint8Array.from({ length: a.bytes }, (_, i) => i) : a));
      try {
        const r = await (call === "save" ? client.saveDocument(...values) : client.loadDocument(...values));
        return { ok: r.ok, reply: r.reply, ...(r.content ? { content: Array.from(r.content) } : {}) };
      } catch (e) {
        return { error: e.name };
      }
    }, row);
    if (JSON.stringify(have) !== JSON.stringify(row.want)) {
      assert.fail(`result: have ${JSON.stringify(have)}, want ${JSON.stringify(row.want)}`);
    }
  });
}
