// SPDX-License-Identifier: ISC
// Drives the page in headless Chromium against lighttpd serving a fresh
// site, under the strict Content-Security-Policy the servers send: saving
// and loading, the replies' glosses, never losing text, never leaking a
// password, files of any bytes, end-to-end encryption, both languages.
// Usage: [FSM_BUILD=build] [CHROMIUM=/usr/bin/chromium] node --test tests/browser/page.test.mjs
// Screenshots and the 5 MB figures go to FSM_BUILD/browser/.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startServer, top } from "../http/server.mjs";
import { axeViolations, docFile as docFileIn, expect, expectMatch, findBrowser, openPage, patience, storedIn } from "./harness.mjs";
import { bigText, cancelWhenStatus, figureLines, measuredClick, MiB, pickBigFile, watchMainThread } from "./measure.mjs";

const { chromium } = await import("playwright-core").catch(() => {
  throw new Error(`playwright-core is missing: run 'npm ci' in ${top} (scripts/deps.sh browser does)`);
});

const findChromium = () => findBrowser("CHROMIUM", ["chromium", "chromium-browser"]);
const build = path.resolve(process.env.FSM_BUILD ?? path.join(top, "build"));
const shots = path.join(build, "browser");

// The policy the servers send with the page. Where a server does not send
// it (yet), the test adds it to the page's response, so the page is always
// checked under it.
const csp = "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data: blob:; " +
  "form-action 'none'; frame-ancestors 'none'; base-uri 'none'";

// Every password in this test holds this marker: no request URL, Referer
// or storage may ever show it.
const mark = "Gh31m";
const pw = (s) => `${s}-${mark}`;

let server;
let browser;
const requests = []; // {url, method, referer, body} of every request of every page
// The end-to-end encrypted documents' names and their passwords as typed:
// no request body may ever carry such a pair.
const encryptedPasswords = new Map();
const violations = []; // CSP violations, page errors and console errors

before(async () => {
  server = await startServer("lighttpd", build);
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
  fs.mkdirSync(shots, { recursive: true });
  // Every context, also those a test makes itself, waits that long.
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...options) => {
    const context = await newContext(...options);
    context.setDefaultTimeout(patience);
    context.setDefaultNavigationTimeout(patience);
    return context;
  };
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const docFile = (name) => docFileIn(server, name);
const stored = (name) => storedIn(server, name);

// route.fetch's options for a connection of its own. Playwright keeps its
// connections alive, and one reused just as lighttpd closes it after 5 s
// idle (server.max-keep-alive-idle) fails with "socket hang up", leaving the
// page's navigation unanswered.
const fresh = (route) => ({ headers: { ...route.request().headers(), connection: "close" } });

// A fresh page in a context of its own. options: colorScheme, locale,
// viewport, javaScriptEnabled, init (a script run before the page's own),
// ready (wait until the page has started; default true), noManager (the
// site's fsm-site.json without "manage", as a site without the manager).
async function open(options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1280, height: 800 },
    colorScheme: options.colorScheme ?? "light",
    locale: options.locale ?? "en-US",
    javaScriptEnabled: options.javaScriptEnabled ?? true,
    acceptDownloads: true,
    permissions: ["clipboard-read", "clipboard-write"],
  });
  await context.route("**/*", async (route) => {
    if (route.request().resourceType() !== "document") return route.fallback();
    const response = await route.fetch(fresh(route));
    const headers = response.headers();
    headers["content-security-policy"] ??= csp;
    headers["referrer-policy"] ??= "no-referrer";
    await route.fulfill({ response, headers });
  });
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`));
  });
  if (options.init) await context.addInitScript(options.init);
  if (options.noManager) {
    await context.route("**/fsm-site.json", async (route) => {
      const { manage, ...urls } = await (await route.fetch(fresh(route))).json();
      await route.fulfill({ json: urls });
    });
  }
  const page = await context.newPage();
  // Of a body only its start (the name and password lines) is kept: the
  // 60 MiB saves would otherwise stay in memory.
  const start = (b) => (b ? Buffer.from(b.subarray(0, 4096)) : null);
  // Dialogs are answered from page.answers (true: accept), in order; each
  // message is kept in page.dialogs.
  page.answers = [];
  page.dialogs = [];
  return openPage(page, {
    url: `${server.url}/${options.hash ?? ""}`,
    ready: options.ready ?? true,
    onRequest: (r) => requests.push({ url: r.url(), method: r.method(), referer: r.headers().referer ?? null, body: start(r.postDataBuffer()) }),
    onProblem: (text) => violations.push(text),
    ignore: /status of 40[34]|ERR_CONNECTION_REFUSED/,
    onDialog: async (d) => {
      page.dialogs.push(d.type() === "beforeunload" ? "beforeunload" : d.message());
      if (page.answers.shift()) await d.accept();
      else await d.dismiss();
    },
  });
}

async function close(page) {
  await page.context().close();
}

const statusText = (page) => page.getByRole("status").textContent();

// Fills the fields, starts an action and waits until it is done.
async function act(page, { action, name, password, content, via = "click", encrypted }) {
  if (name !== undefined) await page.locator("#name").fill(name);
  if (password !== undefined) await page.locator("#password").fill(password);
  if (content !== undefined) await page.locator("#content").fill(content);
  if (encrypted !== undefined) await page.locator("#encrypt").setChecked(encrypted);
  if (via === "click") await page.locator(`#${action}`).click();
  if (via === "enter") await page.locator("#password").press("Enter");
  if (via === "ctrl+s") await page.locator("#content").press("Control+s");
  await page.waitForFunction(() => !document.getElementById("form").hasAttribute("aria-busy"));
  return statusText(page);
}

test("page: saving, loading and what each reply means", async () => {
  const umlautText = "Ünïcödé – 日本語 😀\n\tÄÖÜ äöü ß\n";
  // In order, each on a fresh page; `content` is typed before a save and
  // expected after a load.
  const rows = [
    { what: "save a new document", action: "save", name: "Notiz", password: pw("geheim"), content: "erste Zeile\nzweite",
      status: /^OK – saved at \d/, stored: ["Notiz", `${pw("geheim")}\nerste Zeile\nzweite`] },
    { what: "load it (Enter in a field)", action: "load", via: "enter", name: "Notiz", password: pw("geheim"), want: "erste Zeile\nzweite",
      status: /^OK – loaded\.$/ },
    { what: "a wrong password", action: "load", name: "Notiz", password: pw("falsch"), want: "",
      status: /^Passwort - Fehler – wrong password\. Check it/ },
    { what: "a taken name (Ctrl+S saves)", action: "save", via: "ctrl+s", name: "Notiz", password: pw("falsch"), content: "weg",
      status: /^Passwort - Fehler – this name is taken, or the password is wrong\./,
      stored: ["Notiz", `${pw("geheim")}\nerste Zeile\nzweite`] },
    { what: "a missing document", action: "load", name: "fehlt", password: pw("x"), want: "",
      status: /^Datei - Fehler – no document by this name/ },
    { what: "an empty name", action: "save", name: "", password: pw("x"), content: "x", status: /^Enter a name\.$/ },
    { what: "a name beyond 100 bytes", action: "save", name: "ü".repeat(51), password: pw("x"), content: "x",
      status: /^The name is 102 bytes long/ },
    { what: "a password beyond 100 bytes", action: "save", name: "lang", password: pw("p".repeat(100)), content: "x",
      status: /^The password is 106 bytes long.*end-to-end encryption/ },
    { what: "umlauts in name and content", action: "save", name: "Grüße äöü", password: pw("pässwört"), content: umlautText,
      status: /^OK – saved/, stored: ["Grüße_äöü", `${pw("pässwört")}\n${umlautText}`] },
    { what: "umlauts load back exactly", action: "load", name: "Grüße äöü", password: pw("pässwört"), want: umlautText, status: /^OK/ },
    { what: "a dot for the blank is the same document", action: "load", name: "Grüße.äöü", password: pw("pässwört"), want: umlautText, status: /^OK/ },
  ];
  for (const row of rows) {
    const page = await open();
    const status = await act(page, row);
    expectMatch(`${row.what}: status`, status, row.status);
    if (row.want !== undefined) expect(`${row.what}: content`, await page.getByLabel("Content").inputValue(), row.want);
    if (row.stored) expect(`${row.what}: stored`, stored(row.stored[0]).toString(), row.stored[1]);
    await close(page);
  }
});

test("page: a new action replaces the old status; a request shows that it runs", async () => {
  const page = await open();
  expectMatch("load", await act(page, { action: "load", name: "Notiz", password: pw("geheim") }), /^OK/);
  expectMatch("then an empty name", await act(page, { action: "load", name: "" }), /^Enter a name\.$/);
  expect("status kind", await page.locator("#status").getAttribute("class"), "error");
  // Hold the save at the server's door to see the page while it waits.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/fsm/fsm{save,manage}", async (route) => {
    await held;
    await route.continue();
  });
  await page.getByLabel("Name").fill("langsam");
  await page.getByLabel("Password", { exact: true }).fill(pw("x"));
  await page.getByLabel("Content").fill("eins");
  await page.locator("#save").click();
  await page.waitForFunction(() => document.getElementById("status").textContent === "Saving…");
  expect("busy form", await page.locator("#form").getAttribute("aria-busy"), "true");
  release();
  await page.waitForFunction(() => !document.getElementById("form").hasAttribute("aria-busy"));
  expectMatch("saved", await statusText(page), /^OK – saved/);
  await close(page);
});

test("page: edited text is never lost without asking", async () => {
  const page = await open();
  await act(page, { action: "save", name: "Entwurf", password: pw("e"), content: "gespeichert" });
  expectMatch("marker after a save", await page.locator("#doc-state").textContent(), /^Saved \d/);
  await page.getByLabel("Content").fill("bearbeitet");
  expect("marker after an edit", await page.locator("#doc-state").textContent(), "● Unsaved changes");

  // A load over edited text asks; no keeps the text, yes replaces it.
  page.answers.push(false);
  expectMatch("load refused", await act(page, { action: "load" }), /^Load cancelled: your unsaved text is still here/);
  expectMatch("question", page.dialogs.at(-1), /unsaved changes.*Replace/);
  expect("kept", await page.getByLabel("Content").inputValue(), "bearbeitet");

  // Leaving (reload, closing the tab) asks too; staying keeps the text.
  // The reload is started in the page: refused, it never ends, so the test
  // waits for the question itself (a page that asks nothing reloads).
  page.answers.push(false);
  const questions = page.dialogs.length;
  const reloaded = page.waitForEvent("load", { timeout: 0 }).then(() => true, () => false);
  await page.evaluate(() => location.reload());
  for (const end = Date.now() + 180000; page.dialogs.length === questions && Date.now() < end;) {
    if (await Promise.race([reloaded, new Promise((r) => setTimeout(() => r(false), 20))])) break;
  }
  expect("asked on reload", page.dialogs.at(-1), "beforeunload");
  expect("kept on reload", await page.getByLabel("Content").inputValue(), "bearbeitet");

  page.answers.push(true);
  expectMatch("load accepted", await act(page, { action: "load" }), /^OK/);
  expect("replaced", await page.getByLabel("Content").inputValue(), "gespeichert");
  // Nothing unsaved: leaving asks nothing.
  const asked = page.dialogs.length;
  await page.reload();
  expect("no question without edits", page.dialogs.length, asked);
  await close(page);
});

test("page: a save never overwrites another's unasked: theirs and yours, overwrite, take theirs, another name", async () => {
  const a = await open();
  const b = await open();
  await act(a, { action: "save", name: "Konflikt", password: pw("k"), content: "eins\nzwei\ndrei" });
  for (const p of [a, b]) await act(p, { action: "load", name: "Konflikt", password: pw("k") });
  expectMatch("B saves first", await act(b, { action: "save", content: "eins\nZWEI\ndrei" }), /^OK/);

  expectMatch("A meets B's save", await act(a, { action: "save", content: "eins\nzwei\ndrei\nvier" }),
    /^Not saved: someone else saved this document meanwhile/);
  expect("A asked nothing", a.dialogs.length, 0);
  expect("conflict shown", await a.locator("#conflict").isVisible(), true);
  expect("line diff", await a.locator("#diff").textContent(), "  eins\n− ZWEI\n+ zwei\n  drei\n+ vier\n");
  expect("B's version stays", stored("Konflikt").toString(), `${pw("k")}\neins\nZWEI\ndrei`);
  await a.locator("#conflict-overwrite").click();
  await a.waitForFunction(() => !document.getElementById("form").hasAttribute("aria-busy"));
  expectMatch("A overwrites", await statusText(a), /^OK – saved/);
  expect("A's version", stored("Konflikt").toString(), `${pw("k")}\neins\nzwei\ndrei\nvier`);
  expect("conflict closed", await a.locator("#conflict").isVisible(), false);

  // A page that never loaded the document: take theirs, or save under another name.
  const c = await open();
  expectMatch("C meets A's document", await act(c, { action: "save", name: "Konflikt", password: pw("k"), content: "C" }), /^Not saved/);
  await c.locator("#conflict-theirs").click();
  expect("C took theirs", await c.getByLabel("Content").inputValue(), "eins\nzwei\ndrei\nvier");
  expect("A's version stays", stored("Konflikt").toString(), `${pw("k")}\neins\nzwei\ndrei\nvier`);
  const d = await open();
  expectMatch("D meets it too", await act(d, { action: "save", name: "Konflikt", password: pw("k"), content: "D" }), /^Not saved/);
  await d.locator("#conflict-name").fill("Konflikt D");
  await d.locator("#conflict-save-as").click();
  await d.waitForFunction(() => !document.getElementById("form").hasAttribute("aria-busy"));
  expectMatch("D saved as", await statusText(d), /^OK – saved/);
  expect("D's name", await d.getByLabel("Name").inputValue(), "Konflikt D");
  expect("D's document", stored("Konflikt_D").toString(), `${pw("k")}\nD`);
  for (const p of [a, b, c, d]) await close(p);
});

test("page: history, restore, password change with encryption on and off, delete", async () => {
  const page = await open();
  for (const text of ["erste", "zweite", "dritte"]) await act(page, { action: "save", name: "Leben", password: pw("l"), content: text });
  expectMatch("history", await act(page, { action: "history" }), /^Earlier versions$/);
  const items = page.locator("#versions li");
  expect("two versions", await items.count(), 2);
  expectMatch("newest first", await items.nth(0).textContent(), / · 6 B/);
  await items.nth(1).getByRole("button", { name: "Preview" }).click();
  await page.waitForFunction(() => !document.getElementById("version-preview").hidden);
  expect("preview", await page.locator("#version-preview").textContent(), "erste");
  page.answers.push(true);
  await items.nth(1).getByRole("button", { name: "Restore" }).click();
  await page.waitForFunction(() => /restored/.test(document.getElementById("status").textContent));
  expectMatch("asked before restoring", page.dialogs.at(-1), /^Restore the version of .*kept as the newest version/);
  expect("restored", await page.getByLabel("Content").inputValue(), "erste");
  expect("stored", stored("Leben").toString(), `${pw("l")}\nerste`);

  // Encryption on by a password change: the versions go with the old password.
  await page.locator("#change-password").click();
  await page.locator("#new-password").fill(pw("neu"));
  await page.locator("#new-encrypt").setChecked(true);
  expectMatch("password changed", await act(page, { action: "password-apply" }), /^OK – password changed\. Earlier versions were removed/);
  const file = stored("Leben");
  expect("encrypted now", file.subarray(44, 50).toString("latin1"), "FSMENC");
  expect("no versions left", fs.existsSync(`${docFile("Leben")}.versions`), false);
  const other = await open();
  expectMatch("loads with the new password", await act(other, { action: "load", name: "Leben", password: pw("neu") }), /^OK – loaded and decrypted/);
  expect("same content", await other.getByLabel("Content").inputValue(), "erste");
  await close(other);
  // And off again.
  await page.locator("#change-password").click();
  await page.locator("#new-password").fill(pw("klar"));
  await page.locator("#new-encrypt").setChecked(false);
  expectMatch("encryption off", await act(page, { action: "password-apply" }), /^OK – password changed/);
  expect("plain again", stored("Leben").toString(), `${pw("klar")}\nerste`);

  // Delete asks, naming the document; no keeps it.
  page.answers.push(false);
  expectMatch("delete refused", await act(page, { action: "delete" }), /^Not deleted/);
  expectMatch("asked by name", page.dialogs.at(-1), /^Delete the document “Leben” and all its earlier versions\?/);
  expect("still there", fs.existsSync(docFile("Leben")), true);
  page.answers.push(true);
  expectMatch("deleted", await act(page, { action: "delete" }), /^OK – “Leben” and its versions are deleted/);
  expect("gone", fs.existsSync(docFile("Leben")), false);
  expect("text kept", await page.getByLabel("Content").inputValue(), "erste");
  await close(page);
});

test("page: without the manager a save asks before it overwrites a version it has not seen", async () => {
  const a = await open({ noManager: true });
  const b = await open({ noManager: true });
  expect("no manager buttons", await a.locator("#history").isVisible(), false);
  await act(a, { action: "save", name: "Geteilt", password: pw("g"), content: "Fassung 0" });
  for (const p of [a, b]) await act(p, { action: "load", name: "Geteilt", password: pw("g") });
  expectMatch("B saves first", await act(b, { action: "save", content: "Fassung B" }), /^OK/);
  expect("B saved without a question", b.dialogs.length, 0);

  a.answers.push(false);
  expectMatch("A refused", await act(a, { action: "save", content: "Fassung A" }), /^Not saved: the stored version stays/);
  expectMatch("A was asked", a.dialogs.at(-1), /changed on the server since you loaded/);
  expect("B's version stays", stored("Geteilt").toString(), `${pw("g")}\nFassung B`);
  a.answers.push(true);
  expectMatch("A overwrites", await act(a, { action: "save" }), /^OK/);
  expect("A's version", stored("Geteilt").toString(), `${pw("g")}\nFassung A`);

  // A page that never loaded the document asks before replacing it.
  const c = await open({ noManager: true });
  c.answers.push(false);
  expectMatch("C refused", await act(c, { action: "save", name: "Geteilt", password: pw("g"), content: "Fassung C" }), /^Not saved/);
  expectMatch("C was asked", c.dialogs.at(-1), /exists already/);
  expect("A's version stays", stored("Geteilt").toString(), `${pw("g")}\nFassung A`);
  for (const p of [a, b, c]) await close(p);
});

test("page: without its script nothing is sent", async () => {
  const cases = [
    { what: "JavaScript off", options: { javaScriptEnabled: false, ready: false } },
    { what: "the client module fails to load", options: { ready: false }, block: "**/fsm-client.js" },
  ];
  for (const row of cases) {
    const context = await browser.newContext({ javaScriptEnabled: row.options.javaScriptEnabled ?? true });
    if (row.block) await context.route(row.block, (route) => route.fulfill({ status: 404, body: "" }));
    const page = await context.newPage();
    const sent = [];
    page.on("request", (r) => sent.push(`${r.method()} ${r.url()}`));
    await page.goto(`${server.url}/`);
    await page.waitForLoadState("networkidle");
    expect(`${row.what}: notice shown`, await page.locator("#needs-js").isVisible(), true);
    for (const control of ["#name", "#password", "#load", "#save", "#open"]) {
      expect(`${row.what}: ${control} off`, await page.locator(control).isDisabled(), true);
    }
    const before = sent.length;
    await page.locator("#load").click({ force: true }).catch(() => {});
    await page.locator("#password").press("Enter").catch(() => {});
    // A request the clicks started comes before the next navigation's: go
    // somewhere known and look at what came before it.
    const marker = `${server.url}/fsm-site.json`;
    await page.goto(marker);
    expect(`${row.what}: requests after the page`, sent.slice(before).join(", "), `GET ${marker}`);
    expect(`${row.what}: no POST`, sent.filter((s) => s.startsWith("POST")).join(", "), "");
    await context.close();
  }
});

const allBytes = Buffer.from(Array.from({ length: 256 }, (_, i) => i));

async function download(page) {
  const [d] = await Promise.all([page.waitForEvent("download"), page.locator("#download").click()]);
  return { name: d.suggestedFilename(), bytes: fs.readFileSync(await d.path()) };
}

test("page: files of any bytes go in and out exactly", async () => {
  const rows = [
    { what: "every byte value", file: "bytes.bin", data: allBytes, kind: /^binary data, 256 B\./, ext: "Bytes.bin" },
    { what: "a PNG", file: "bild.png", data: Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), allBytes]),
      kind: /^PNG image, 264 B\./, ext: "Bytes.png" },
    { what: "CRLF text", file: "dos.txt", data: Buffer.from("eins\r\nzwei\r\n"), kind: /^UTF-8 text, 12 B\./, ext: "Bytes.txt" },
    { what: "text above 1 MiB", file: "gross.txt", data: Buffer.alloc(2 << 20, "abc\n"), kind: /^UTF-8 text, 2\.1 MB/, ext: "Bytes.txt" },
    { what: "plain text goes into the text area", file: "kurz.txt", data: Buffer.from("kurz\n"), text: "kurz\n", ext: "Bytes.txt" },
  ];
  for (const row of rows) {
    const page = await open();
    await page.getByLabel("Name").fill("Bytes");
    await page.getByLabel("Password", { exact: true }).fill(pw("b"));
    await page.locator("#file").setInputFiles({ name: row.file, mimeType: "application/octet-stream", buffer: row.data });
    await page.waitForFunction(() => /^Opened/.test(document.getElementById("status").textContent));
    if (row.kind) expectMatch(`${row.what}: shown as`, await page.locator("#file-info").textContent(), row.kind);
    if (row.text) expect(`${row.what}: text`, await page.getByLabel("Content").inputValue(), row.text);
    // Replacing the previous row's document: the page shows the conflict first.
    let saved = await act(page, { action: "save" });
    if (await page.locator("#conflict").isVisible()) {
      await page.locator("#conflict-overwrite").click();
      await page.waitForFunction(() => !document.getElementById("form").hasAttribute("aria-busy"));
      saved = await statusText(page);
    }
    expectMatch(`${row.what}: save`, saved, /^OK/);
    expect(`${row.what}: stored`, stored("Bytes").equals(Buffer.concat([Buffer.from(`${pw("b")}\n`), row.data])), true);
    await close(page);

    const again = await open();
    expectMatch(`${row.what}: load`, await act(again, { action: "load", name: "Bytes", password: pw("b") }), /^OK/);
    const d = await download(again);
    expect(`${row.what}: file name`, d.name, row.ext);
    expect(`${row.what}: downloaded bytes`, d.bytes.equals(row.data), true);
    await close(again);
  }
});

test("page: Edit as text opens text shown as a file, up to its limit; bigger text is offered for download", async () => {
  const rows = [
    { what: "CRLF text, declined", data: Buffer.from("a\r\nb\r\n"), edit: true, answers: [false], asked: /other line ends/,
      want: "", status: /^Not opened as text: nothing here changed\.$/ },
    { what: "CRLF text, accepted", data: Buffer.from("a\r\nb\r\n"), edit: true, answers: [true], want: "a\nb\n",
      status: /^Opened as text\.$/ },
    { what: "CRLF text of 1 MiB, the limit", data: Buffer.alloc(MiB, "zwei\r\n"), edit: true, answers: [true],
      want: "zwei\n".repeat(MiB / 6) + "zwei", status: /^Opened as text\.$/ },
    { what: "text above the limit", data: Buffer.alloc(MiB + 1, "zwei Zeilen\n"), edit: false, download: true,
      info: /^UTF-8 text, 1 MB .*Too big to edit here as text \(more than 1 MB .*download it, edit it in a text editor/ },
    { what: "text above the limit, in German", locale: "de-DE", data: Buffer.alloc(2 * MiB, "x"), edit: false, download: true,
      info: /^UTF-8-Text, 2,1 MB .*Zu groß, um es hier als Text zu bearbeiten \(mehr als 1 MB .*laden Sie es herunter/ },
    { what: "binary data", data: allBytes, edit: false, download: false, info: /^binary data, 256 B\. Shown as a file/ },
  ];
  for (const row of rows) {
    const page = await open({ locale: row.locale });
    await page.locator("#file").setInputFiles({ name: "f.txt", mimeType: "text/plain", buffer: row.data });
    await page.waitForFunction(() => /^Opened|geöffnet/.test(document.getElementById("status").textContent));
    if (row.info) expectMatch(`${row.what}: shown as`, await page.locator("#file-info").textContent(), row.info);
    expect(`${row.what}: Edit as text offered`, await page.locator("#edit-text").isVisible(), row.edit);
    if (row.download !== undefined) expect(`${row.what}: download offered`, await page.locator("#file-download").isVisible(), row.download);
    if (row.download) {
      const [d] = await Promise.all([page.waitForEvent("download"), page.locator("#file-download").click()]);
      expect(`${row.what}: downloaded bytes`, fs.readFileSync(await d.path()).equals(row.data), true);
    }
    if (row.edit) {
      page.answers.push(...row.answers);
      const asked = page.dialogs.length;
      await page.locator("#edit-text").click();
      await page.waitForFunction(() => !document.getElementById("form").hasAttribute("aria-busy"));
      expectMatch(`${row.what}: status`, await statusText(page), row.status);
      if (row.asked) expectMatch(`${row.what}: question`, page.dialogs.at(-1), row.asked);
      else if (row.answers.length === 0) expect(`${row.what}: questions`, page.dialogs.length - asked, 0);
      expect(`${row.what}: text`, await page.locator("#content").inputValue() === row.want, true);
    }
    await close(page);
  }
});

test("page: end-to-end encryption", async () => {
  const secret = "Kontonummer 123456 und mehr";
  const page = await open();
  encryptedPasswords.set("Tresor", pw("tresor"));
  expectMatch("save", await act(page, { action: "save", name: "Tresor", password: pw("tresor"), content: secret, encrypted: true }), /^OK/);
  const file = stored("Tresor");
  const firstLine = file.subarray(0, file.indexOf(0x0a)).toString();
  expectMatch("stored password is the derived one", firstLine, /^[A-Za-z0-9_-]{43}$/);
  expect("file holds the password", file.includes(Buffer.from("tresor")), false);
  expect("file holds the content", file.includes(Buffer.from("Kontonummer")), false);
  expect("file holds the format", file.subarray(44, 51).toString("latin1"), "FSMENC\x01");
  // Saved again: a fresh salt and nonce.
  await act(page, { action: "save" });
  expect("new ciphertext per save", stored("Tresor").equals(file), false);
  await close(page);

  // Each on a fresh page with the checkbox off: a load finds the encrypted
  // form by itself.
  const rows = [
    { what: "the right password", password: pw("tresor"), status: /^OK – loaded and decrypted in this browser\.$/, content: secret, checked: true },
    { what: "a wrong password", password: pw("falsch"), status: /^Passwort - Fehler – wrong password/, content: "", checked: false },
    { what: "a tampered file", password: pw("tresor"), tamper: true, status: /^Not decrypted: the stored content was changed/, content: "", checked: false },
  ];
  for (const row of rows) {
    if (row.tamper) {
      const f = stored("Tresor");
      f[f.length - 5] ^= 0x20;
      fs.writeFileSync(docFile("Tresor"), f);
    }
    const p = await open();
    expectMatch(`${row.what}: status`, await act(p, { action: "load", name: "Tresor", password: row.password }), row.status);
    expect(`${row.what}: content`, await p.getByLabel("Content").inputValue(), row.content);
    expect(`${row.what}: checkbox`, await p.getByLabel("End-to-end encryption").isChecked(), row.checked);
    await close(p);
  }

  // An encrypted file of every byte value, and a password beyond 100 bytes.
  const b = await open();
  const long = pw("x".repeat(150));
  encryptedPasswords.set("Tresor2", long);
  await b.getByLabel("Name").fill("Tresor2");
  await b.getByLabel("Password", { exact: true }).fill(long);
  await b.locator("#file").setInputFiles({ name: "b.bin", mimeType: "application/octet-stream", buffer: allBytes });
  expectMatch("binary save", await act(b, { action: "save", encrypted: true }), /^OK/);
  await close(b);
  const c = await open();
  expectMatch("binary load", await act(c, { action: "load", name: "Tresor2", password: long }), /^OK/);
  expect("binary bytes", (await download(c)).bytes.equals(allBytes), true);
  await close(c);

  // Without a secure context there is no WebCrypto: the page says so.
  const insecure = await open({ init: () => { delete Object.getPrototypeOf(crypto).subtle; } });
  expect("checkbox off", await insecure.getByLabel("End-to-end encryption").isDisabled(), true);
  expectMatch("note", await insecure.locator("#encrypt-note").textContent(), /needs HTTPS/);
  await close(insecure);
});

test("page: a link carries the name, never the password", async () => {
  const page = await open();
  await page.getByLabel("Name").fill("Grüße äöü");
  await page.getByLabel("Password", { exact: true }).fill(pw("pässwört"));
  await act(page, { action: "copy-link" });
  const link = await page.evaluate(() => navigator.clipboard.readText());
  expect("link", link, `${server.url}/#name=Gr%C3%BC%C3%9Fe+%C3%A4%C3%B6%C3%BC`);
  await close(page);
  const opened = await open({ hash: link.slice(link.indexOf("#")) });
  expect("name filled in", await opened.getByLabel("Name").inputValue(), "Grüße äöü");
  expectMatch("load", await act(opened, { action: "load", password: pw("pässwört") }), /^OK/);
  await close(opened);
});

test("page: German after the browser's language", async () => {
  const page = await open({ locale: "de-DE" });
  expect("label", await page.locator("label[for=password]").textContent(), "Passwort");
  expectMatch("gloss", await act(page, { action: "load", name: "fehlt", password: pw("x") }), /^Datei - Fehler – kein Dokument dieses Namens/);
  expect("lang", await page.locator("html").getAttribute("lang"), "de");
  await close(page);
});

test("page: password field, storage and referrer", async () => {
  const page = await open();
  const field = page.getByLabel("Password", { exact: true });
  expect("autocomplete", await field.getAttribute("autocomplete"), "current-password");
  expect("name autocomplete", await page.getByLabel("Name").getAttribute("autocomplete"), "username");
  await field.fill(pw("sichtbar"));
  await page.locator("#show-password").click();
  expect("shown", await field.getAttribute("type"), "text");
  await page.locator("#show-password").click();
  expect("hidden", await field.getAttribute("type"), "password");
  await act(page, { action: "load", name: "Notiz", password: pw("geheim") });
  const kept = await page.evaluate(() => JSON.stringify([localStorage, sessionStorage, location.href, document.cookie]));
  expect("storage, URL, cookies hold the password", kept.includes(mark), false);
  await close(page);
});

// Clicks a button in the page and resolves to the milliseconds until the
// action is done, measured in the page.
function timedClick(page, id) {
  return page.evaluate((id) => new Promise((resolve) => {
    const form = document.getElementById("form");
    const t0 = performance.now();
    const watch = new MutationObserver(() => {
      if (form.hasAttribute("aria-busy")) return;
      watch.disconnect();
      resolve(performance.now() - t0);
    });
    watch.observe(form, { attributes: true });
    document.getElementById(id).click();
  }), id);
}

const median = (xs) => [...xs].sort((x, y) => x - y)[xs.length >> 1];

test("page: 5 MB in the page and in the client module alone (figures, no limit)", async () => {
  const size = 5 * 1000 * 1000;
  const rounds = 5;
  const big = Buffer.alloc(size);
  for (let i = 0; i < big.length; i++) big[i] = 32 + (i % 95);
  const page = await open();
  const module = await page.evaluate(async ({ password, size, rounds }) => {
    const { saveDocument, loadDocument } = await import("/fsm-client.js");
    const data = new Uint8Array(size).map((_, i) => 32 + (i % 95));
    const save = [];
    const load = [];
    let ok = true;
    for (let i = 0; i < rounds; i++) {
      let t0 = performance.now();
      ok &&= (await saveDocument("Gross-Modul", password, data)).ok;
      save.push(performance.now() - t0);
      t0 = performance.now();
      ok &&= (await loadDocument("Gross-Modul", password)).content.length === size;
      load.push(performance.now() - t0);
    }
    return { ok, save, load };
  }, { password: pw("g"), size, rounds });
  expect("module round trip", module.ok, true);

  await page.locator("#name").fill("Gross-Seite");
  await page.locator("#password").fill(pw("g"));
  await page.locator("#file").setInputFiles({ name: "gross.txt", mimeType: "text/plain", buffer: big });
  await page.waitForFunction(() => /^Opened/.test(document.getElementById("status").textContent));
  const pageSave = [];
  const pageLoad = [];
  for (let i = 0; i < rounds; i++) {
    pageSave.push(await timedClick(page, "save"));
    expectMatch("page save", await statusText(page), /^OK/);
    pageLoad.push(await timedClick(page, "load"));
    expectMatch("page load", await statusText(page), /^OK/);
    expectMatch("shown as a file", await page.locator("#file-info").textContent(), /^UTF-8 text, 5 MB/);
  }
  expect("stored", stored("Gross_Seite").equals(Buffer.concat([Buffer.from(`${pw("g")}\n`), big])), true);
  await close(page);

  const ms = (xs) => `${median(xs).toFixed(0)} ms`;
  const lines = [
    `5 MB document (${size} bytes), lighttpd on loopback, headless Chromium, median of ${rounds}`,
    `client module alone: save ${ms(module.save)}, load ${ms(module.load)}`,
    `page (press to done; a save is a save-if on the version last seen): save ${ms(pageSave)} ` +
      `(${(median(pageSave) / median(module.save)).toFixed(2)}× module), load ${ms(pageLoad)} ` +
      `(${(median(pageLoad) / median(module.load)).toFixed(2)}× module)`,
  ];
  fs.writeFileSync(path.join(shots, "big-document.txt"), lines.join("\n") + "\n");
  for (const l of lines) console.log(`# ${l}`);
});

// Holds every request to url (a glob) at the server's door until the page
// gives up on it; resolves once one is held.
async function holdRequests(page, url) {
  let held;
  const arrived = new Promise((resolve) => (held = resolve));
  await page.route(url, (route) => {
    held();
    return new Promise(() => {}); // never answered: the page cancels it
  });
  return arrived;
}

test("page: Cancel stops every running request and says what the server holds", async () => {
  const setup = await open();
  await act(setup, { action: "save", name: "Abbruch", password: pw("a"), content: "Fassung 0" });
  await close(setup);
  // noManager: a site without the document manager, whose save checks the
  // stored version with a load first and then goes to fsmsave.
  const rows = [
    { what: "a load", action: "load", hold: "**/cgi-bin/fsmload", via: "click",
      status: /^Load cancelled: nothing here changed\.$/, saves: 0 },
    { what: "a save-if while sending (Escape)", action: "save", hold: "**/fsm/fsmmanage", via: "escape",
      status: /^Save cancelled while sending: the server holds either its previous version or all of yours, never a mix\./, saves: 1 },
    { what: "no manager: a save during its check (Escape)", noManager: true, action: "save", hold: "**/cgi-bin/fsmload", via: "escape",
      status: /^Save cancelled before anything was sent: the stored version is unchanged\.$/, saves: 0 },
    { what: "no manager: a save while sending", noManager: true, action: "save", hold: "**/fsm/fsmsave", via: "click",
      status: /^Save cancelled while sending: the server holds either its previous version or all of yours, never a mix\./, saves: 1 },
  ];
  for (const row of rows) {
    const page = await open({ noManager: row.noManager });
    const saves = [];
    page.on("request", (r) => { if (/\/fsm\/fsm(save|manage)$/.test(r.url())) saves.push(r.url()); });
    await page.locator("#name").fill("Abbruch");
    await page.locator("#password").fill(pw("a"));
    await page.locator("#content").fill("mein Text");
    expect(`${row.what}: Cancel hidden while idle`, await page.locator("#cancel").isVisible(), false);
    page.answers.push(true); // a save replaces a version this page has not loaded
    const held = holdRequests(page, row.hold);
    await page.locator(`#${row.action}`).click();
    await held;
    expect(`${row.what}: Cancel shown while busy`, await page.locator("#cancel").isVisible(), true);
    if (row.via === "escape") await page.keyboard.press("Escape");
    else await page.locator("#cancel").click();
    await page.waitForFunction(() => !document.getElementById("form").hasAttribute("aria-busy"));
    expectMatch(`${row.what}: status`, await statusText(page), row.status);
    expect(`${row.what}: content`, await page.getByLabel("Content").inputValue(), "mein Text");
    expect(`${row.what}: saves sent`, saves.length, row.saves);
    expect(`${row.what}: stored`, stored("Abbruch").toString(), `${pw("a")}\nFassung 0`);
    expect(`${row.what}: Cancel hidden again`, await page.locator("#cancel").isVisible(), false);
    await close(page);
  }
});

test("page: Cancel stops the manager's requests and says what the server holds", async () => {
  const setup = await open();
  for (const text of ["Fassung 0", "Fassung 1"]) await act(setup, { action: "save", name: "AbbruchM", password: pw("m"), content: text });
  encryptedPasswords.set("AbbruchE", pw("e"));
  await act(setup, { action: "save", name: "AbbruchE", password: pw("e"), content: "geheim", encrypted: true });
  await close(setup);
  const before = { doc: stored("AbbruchM"), versions: fs.readdirSync(`${docFile("AbbruchM")}.versions`).join(" ") };
  const showHistory = async (page) => {
    await act(page, { action: "history" });
    await page.locator("#versions li").first().waitFor();
  };
  const inHistory = (label) => (page) => page.locator("#versions li").first().getByRole("button", { name: label }).click();
  const changePassword = async (page) => {
    await page.locator("#change-password").click();
    await page.locator("#new-password").fill(pw("neu"));
  };
  // hold: the request held at the server's door until the page gives up on
  // it; cancelWhen instead: Cancel as soon as the status says so.
  const rows = [
    { what: "History", hold: "**/fsm/fsmmanage", click: "#history", status: /^History cancelled: nothing changed\.$/ },
    { what: "a preview", prepare: showHistory, hold: "**/fsm/fsmmanage", click: inHistory("Preview"),
      status: /^Preview cancelled: nothing changed\.$/ },
    { what: "a restore", prepare: showHistory, hold: "**/fsm/fsmmanage", click: inHistory("Restore"), answers: [true],
      status: /^Restore cancelled while under way: the server has either restored that version whole or changed nothing\./ },
    { what: "a password change while it loads", prepare: changePassword, hold: "**/cgi-bin/fsmload", click: "#password-apply",
      status: /^Cancelled before anything was sent: nothing changed\.$/, manage: 0 },
    { what: "a password change while sending (Escape)", prepare: changePassword, hold: "**/fsm/fsmmanage", click: "#password-apply",
      via: "escape", status: /^Password change cancelled while sending: .*either as it was under the old password or all of it under the new one/ },
    { what: "a delete", hold: "**/fsm/fsmmanage", click: "#delete", answers: [true],
      status: /^Delete cancelled while under way: the server has either deleted the document with all its versions or nothing at all\./ },
    { what: "a delete, in German", locale: "de-DE", hold: "**/fsm/fsmmanage", click: "#delete", answers: [true],
      status: /^Löschen unterwegs abgebrochen: der Server hat das Dokument entweder mit allen Fassungen gelöscht oder gar nichts\./ },
    { what: "an encrypted delete while the key is derived", name: "AbbruchE", password: pw("e"), encrypted: true,
      cancelWhen: /^Deriving the key/, click: "#delete", status: /^Cancelled before anything was sent: nothing changed\.$/, manage: 0, asked: 0 },
  ];
  for (const row of rows) {
    const page = await open({ locale: row.locale });
    const manage = [];
    page.on("request", (r) => { if (r.url().endsWith("/fsm/fsmmanage")) manage.push(r.url()); });
    await page.locator("#name").fill(row.name ?? "AbbruchM");
    await page.locator("#password").fill(row.password ?? pw("m"));
    await page.locator("#encrypt").setChecked(row.encrypted ?? false);
    await row.prepare?.(page);
    const sentBefore = manage.length;
    page.answers.push(...(row.answers ?? []));
    const asked = page.dialogs.length;
    const held = row.hold ? holdRequests(page, row.hold) : null;
    if (row.cancelWhen) await cancelWhenStatus(page, row.cancelWhen);
    if (typeof row.click === "string") await page.locator(row.click).click();
    else await row.click(page);
    if (held) {
      await held;
      if (row.via === "escape") await page.keyboard.press("Escape");
      else await page.locator("#cancel").click();
    }
    await page.waitForFunction(() => !document.getElementById("form").hasAttribute("aria-busy"));
    expectMatch(`${row.what}: status`, await statusText(page), row.status);
    if (row.manage !== undefined) expect(`${row.what}: manager requests`, manage.length - sentBefore, row.manage);
    if (row.asked !== undefined) expect(`${row.what}: questions`, page.dialogs.length - asked, row.asked);
    expect(`${row.what}: stored`, stored("AbbruchM").equals(before.doc), true);
    expect(`${row.what}: versions`, fs.readdirSync(`${docFile("AbbruchM")}.versions`).join(" "), before.versions);
    expect(`${row.what}: Cancel hidden again`, await page.locator("#cancel").isVisible(), false);
    await close(page);
  }
  expect("the encrypted document stays", fs.existsSync(docFile("AbbruchE")), true);
});

// Is the element wholly inside the window?
const inView = (page, selector) => page.locator(selector).evaluate((el) => {
  const r = el.getBoundingClientRect();
  return r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
});
const sideways = (page) => page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);

test("page: on a phone the status stays in view, targets are large, nothing scrolls sideways", async () => {
  const page = await open({ viewport: { width: 390, height: 844 } });
  // Touch targets: 44 px for buttons and fields, 24 px for the checkbox
  // (its label is a target as well).
  const small = await page.evaluate(() => [...document.querySelectorAll("button, input, textarea, label[for=encrypt]")]
    .filter((el) => el.getClientRects().length > 0)
    .map((el) => ({ id: el.id || el.htmlFor || el.tagName, r: el.getBoundingClientRect(), min: el.type === "checkbox" ? 24 : 44 }))
    .filter(({ r, min }) => r.height < min || r.width < min)
    .map(({ id, r }) => `${id} ${Math.round(r.width)}x${Math.round(r.height)}`));
  expect("targets below the minimum", small.join(", "), "");
  const longName = "Ein-sehr-langer-Name-ohne-Leerzeichen-der-nicht-umbrechen-will-".repeat(1);
  const rows = [
    { what: "a save", action: "save", name: "Telefon", password: pw("t"), content: "vom Telefon\n".repeat(20), status: /^OK – saved/ },
    { what: "a load", action: "load", name: "Telefon", password: pw("t"), status: /^OK – loaded/ },
    { what: "a wrong password", action: "load", name: "Telefon", password: pw("falsch"), status: /^Passwort - Fehler/ },
    { what: "a long link", action: "copy-link", name: longName, status: /^Link copied/ },
  ];
  for (const row of rows) {
    await page.evaluate(() => scrollTo(0, 0));
    expectMatch(`${row.what}: status`, await act(page, row), row.status);
    expect(`${row.what}: status in view`, await inView(page, "#status"), true);
    expect(`${row.what}: progress bar shown when done`, await page.locator("#progress").isVisible(), false);
    expect(`${row.what}: sideways scroll (px)`, await sideways(page), 0);
  }
  // The status is above the fold only because it sticks: the page is
  // taller than the window.
  expect("page taller than the window", await page.evaluate(() => document.documentElement.scrollHeight > innerHeight), true);
  await act(page, { action: "load", name: "Telefon", password: pw("t") });
  await page.evaluate(() => scrollTo(0, 0));
  expect("status in view at the top of the page", await inView(page, "#status"), true);
  await page.screenshot({ path: path.join(shots, "page-phone-status.png") });
  await close(page);
});

test("page: smaller promises (wording, icon, layout shift)", async () => {
  const setup = await open();
  await act(setup, { action: "save", name: "Klar", password: pw("k"), content: "offen" });
  await close(setup);

  // A network error in the page's language, not the browser's words.
  const de = await open({ locale: "de-DE" });
  await de.route("**/cgi-bin/fsmload", (route) => route.abort("connectionrefused"));
  expectMatch("German network error", await act(de, { action: "load", name: "Klar", password: pw("k") }),
    /^Netzwerkfehler – der Server hat nicht geantwortet\. Ihr Text ist noch da/);
  await close(de);

  // Outside a secure context only the plain form of the password is tried.
  const insecure = await open({ init: () => { delete Object.getPrototypeOf(crypto).subtle; } });
  const wrong = await act(insecure, { action: "load", name: "Klar", password: pw("falsch") });
  expectMatch("insecure: wrong password", wrong, /^Passwort - Fehler – wrong password\. .*Only the plain form was tried/);
  expect("insecure: claims both forms", /both/.test(wrong), false);
  await close(insecure);

  // Without the manager, switching a plain document to encryption says what
  // to do and sends no save.
  const page = await open({ noManager: true });
  await act(page, { action: "load", name: "Klar", password: pw("k") });
  const saves = [];
  page.on("request", (r) => { if (r.url().endsWith("/fsm/fsmsave")) saves.push(r.url()); });
  expectMatch("switch to encryption", await act(page, { action: "save", encrypted: true, content: "geheim" }),
    /^This document is stored without end-to-end encryption.*Untick End-to-end encryption.*new name/);
  expect("switch: saves sent", saves.length, 0);
  expect("switch: stored", stored("Klar").toString(), `${pw("k")}\noffen`);
  await close(page);

  // No request for an icon, nothing refused while the page loads, and no
  // layout shift when the script starts (the notice lies over the form).
  const failed = [];
  const shifts = await open({
    init: () => {
      window.fsmShift = 0;
      new PerformanceObserver((l) => { for (const e of l.getEntries()) window.fsmShift += e.value; })
        .observe({ type: "layout-shift", buffered: true });
    },
  });
  shifts.on("response", (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
  await shifts.reload();
  await shifts.waitForSelector("html[data-ready]");
  // A shift is reported once the frame that laid it out is painted: wait
  // for two frames past the ready mark, not for a fixed time.
  await shifts.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  // The notice alone shifted the page by 0.047; the manager's row of
  // actions, shown once the script knows the site has it, by under 0.001.
  const shift = await shifts.evaluate(() => window.fsmShift);
  if (!(shift < 0.01)) assert.fail(`layout shift: have ${shift}, want below 0.01`);
  expect("refused requests", failed.join(", "), "");
  expect("icon requests", requests.filter((r) => /favicon/.test(r.url)).map((r) => r.url).join(", "), "");
  await close(shifts);
});

test("page: axe finds no violations in the page's states", async () => {
  const states = [];
  for (const colorScheme of ["light", "dark"]) {
    for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      const where = `${colorScheme} ${viewport.width}`;
      const page = await open({ colorScheme, viewport });
      states.push([`${where}: fresh`, await axeViolations(page)]);
      const name = `Axe-${colorScheme}-${viewport.width}`;
      await act(page, { action: "save", name, password: pw("x"), content: "eins" });
      states.push([`${where}: saved`, await axeViolations(page)]);
      await act(page, { action: "load", name: "", password: "" });
      states.push([`${where}: an error`, await axeViolations(page)]);
      await page.locator("#name").fill(name);
      await page.locator("#password").fill(pw("x"));
      await page.locator("#file").setInputFiles({ name: "b.bin", mimeType: "application/octet-stream", buffer: allBytes });
      await page.waitForFunction(() => /^Opened/.test(document.getElementById("status").textContent));
      states.push([`${where}: a file`, await axeViolations(page)]);
      const held = holdRequests(page, "**/cgi-bin/fsmload");
      await page.locator("#load").click();
      await held;
      states.push([`${where}: busy, with Cancel`, await axeViolations(page)]);
      await page.locator("#cancel").click();
      await close(page);
    }
  }
  const found = states.filter(([, v]) => v.length).map(([what, v]) => `${what}: ${v.join("; ")}`);
  expect("axe violations", found.join("\n"), "");
});

// With the manager a save is a save-if (the hash of the version last seen,
// then the body); without it the page loads the stored version and
// compares it before sending.
for (const [setup, noManager, name, file] of [["with the manager", false, "Sechzig", "long-tasks.txt"],
  ["without the manager", true, "SechzigOhne", "long-tasks-no-manager.txt"]]) {
test(`page: 60 MiB documents keep the main thread free (figures, no limit); a cancelled save is all or nothing; ${setup}`, async () => {
  const size = 60 * MiB;
  const password = pw("g");
  const first = bigText(size, 0);
  const page = await open({ init: watchMainThread, noManager });
  // The first version, stored by the client module before anything is
  // measured.
  const seeded = await page.evaluate(async ({ name, password, size }) => {
    const { saveDocument } = await import("/fsm-client.js");
    const data = new Uint8Array(size);
    for (let i = 0; i < size; i++) data[i] = 32 + (i % 95);
    return (await saveDocument(name, password, data)).reply;
  }, { name, password, size });
  expect("seeded", seeded, "OK\n");
  expect("seeded bytes", stored(name).equals(Buffer.concat([Buffer.from(`${password}\n`), first])), true);
  await page.locator("#name").fill(name);
  await page.locator("#password").fill(password);
  const figures = [];
  const flow = async (what, id, status) => {
    const m = await measuredClick(page, id);
    expectMatch(`${what}: status`, await statusText(page), status);
    figures.push({ what, ...m });
  };
  await flow("load", "load", /^OK – loaded\.$/);
  expectMatch("shown as", await page.locator("#file-info").textContent(), /^UTF-8 text, 62\.9 MB.*Too big to edit here as text/);
  expect("Edit as text offered", await page.locator("#edit-text").isVisible(), false);
  await flow(noManager ? "save it back (check, compare, send)" : "save it back (hash, save-if)", "save", /^OK – saved/);
  expect("stored after saving back", stored(name).equals(Buffer.concat([Buffer.from(`${password}\n`), first])), true);

  await pickBigFile(page, size, 1);
  await page.waitForFunction(() => /^Opened/.test(document.getElementById("status").textContent));
  await flow("save an opened file over it", "save", /^OK – saved/);
  const second = bigText(size, 1);
  expect("stored after saving a file", stored(name).equals(Buffer.concat([Buffer.from(`${password}\n`), second])), true);

  await page.locator("#name").fill(`${name}-e2e`);
  await page.locator("#encrypt").setChecked(true);
  await flow(noManager ? "save encrypted (derive, check, encrypt, send)" : "save encrypted (derive, encrypt, save-if)", "save", /^OK – saved/);
  await page.locator("#encrypt").setChecked(false);
  await flow("load encrypted (derive, load, decrypt)", "load", /^OK – loaded and decrypted/);

  // Cancel while the body goes out: the server keeps one whole version.
  await page.locator("#name").fill(name);
  await page.locator("#encrypt").setChecked(false);
  await pickBigFile(page, size, 2);
  await page.waitForFunction(() => /^Opened/.test(document.getElementById("status").textContent));
  page.answers.push(true); // it replaces a version this page has not loaded
  await cancelWhenStatus(page, /^Saving… .* of /);
  await flow("save cancelled while sending", "save", /^Save cancelled while sending: the server holds either its previous version or all of yours/);
  // The server stores a body only once it has all of it, and replaces a
  // document in one rename: whenever the file is read, it is one version.
  const third = Buffer.concat([Buffer.from(`${password}\n`), bigText(size, 2)]);
  const whole = [Buffer.concat([Buffer.from(`${password}\n`), second]), third];
  const now = stored(name);
  expect("stored after the cancel is one whole version", whole.some((w) => now.equals(w)), true);
  await cancelWhenStatus(page, /^Loading… .* of /);
  await flow("load cancelled while receiving", "load", /^Load cancelled: nothing here changed\.$/);
  expectMatch("the opened file stays", await page.locator("#file-info").textContent(), /^UTF-8 text, 62\.9 MB/);
  // Bigger text is not opened for editing (it is offered for download):
  // the most a text area is given, CRLF text (shown as a file), decoded
  // in the worker.
  page.answers.splice(0, Infinity, true, true); // replace the unsaved file; line ends become "\n"
  await pickBigFile(page, MiB, 3, true);
  await page.waitForFunction(() => /^Opened/.test(document.getElementById("status").textContent));
  await flow("edit as text, 1 MiB of CRLF text (the limit; the text area lays it out in one task)", "edit-text", /^Opened as text\.$/);
  expect("edited text", await page.locator("#content").evaluate((el) => el.value.length), MiB - Math.floor(MiB / 80));
  await close(page);

  const lines = figureLines(`60 MiB document (${size} bytes), lighttpd on loopback, ${setup}, headless Chromium: the main thread's longest task`, figures);
  fs.writeFileSync(path.join(shots, file), lines.join("\n") + "\n");
  for (const l of lines) console.log(`# ${l}`);
});
}

test("page: screenshots, desktop and phone, light and dark", async () => {
  for (const colorScheme of ["light", "dark"]) {
    for (const [device, viewport] of [["desktop", { width: 1280, height: 800 }], ["phone", { width: 390, height: 844 }]]) {
      const page = await open({ colorScheme, viewport });
      await act(page, { action: "load", name: "Grüße äöü", password: pw("pässwört") });
      await page.getByLabel("Content").press("End");
      await page.getByLabel("Content").type("noch eine Zeile");
      await page.screenshot({ path: path.join(shots, `page-${device}-${colorScheme}.png`), fullPage: true });
      page.answers.push(true);
      await close(page);
    }
  }
});

// The client module on its own, called in the page. {bytes: n} in args
// stands for a Uint8Array of the values 0 to n-1.
const clientRows = [
  { name: "a Uint8Array is sent as it is", call: "save", args: ["bytes", "b", { bytes: 256 }], want: { ok: true, reply: "OK\n" } },
  { name: "a load returns the bytes", call: "load", args: ["bytes", "b"], want: { ok: true, reply: "OK\n", content: [...allBytes] } },
  { name: "a refused load returns no content", call: "load", args: ["bytes", "x"], want: { ok: false, reply: "Passwort - Fehler\n", content: [] } },
  { name: "another base URL is used", call: "save", urls: { saveUrl: "/elsewhere" }, args: ["a", "b", "c"],
    want: { ok: false, reply: "HTTP 403 Forbidden\n" } },
  { name: "a newline in a name is refused", call: "save", args: ["a\nb", "p", "x"], want: { error: "RangeError" } },
  { name: "encrypted save", call: "save", args: ["enc", "p", { bytes: 256 }, { encrypted: true }], want: { ok: true, reply: "OK\n" } },
  { name: "encrypted load", call: "load", args: ["enc", "p", { encrypted: "auto" }], want: { ok: true, reply: "OK\n", content: [...allBytes] } },
];

test("client module in the page", async () => {
  const page = await open();
  for (const row of clientRows) {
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
      assert.fail(`${row.name}: have ${JSON.stringify(have)}, want ${JSON.stringify(row.want)}`);
    }
  }
  await close(page);
});

// Lighthouse's four categories for a phone, in a Chromium of its own (its
// launcher picks the debugging port). Accessibility, best practices and SEO
// are rules and must stay at 100; performance depends on the machine's
// speed and is printed only.
test("page: Lighthouse on a phone (figures; the rule categories at 100)", async () => {
  const { default: lighthouse } = await import("lighthouse");
  const { launch } = await import("chrome-launcher");
  const asRoot = process.getuid?.() === 0;
  const chrome = await launch({
    chromePath: findChromium(),
    chromeFlags: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      ...(asRoot ? ["--no-sandbox"] : [])],
  });
  let scores;
  try {
    const result = await lighthouse(`${server.url}/`, { port: chrome.port, output: "json", logLevel: "error", formFactor: "mobile" });
    scores = Object.fromEntries(Object.entries(result.lhr.categories).map(([id, c]) => [id, Math.round(c.score * 100)]));
  } finally {
    await chrome.kill();
  }
  const line = `Lighthouse, phone: ${Object.entries(scores).map(([id, v]) => `${id} ${v}`).join(", ")}`;
  fs.writeFileSync(path.join(shots, "lighthouse.txt"), line + "\n");
  console.log(`# ${line}`);
  for (const id of ["accessibility", "best-practices", "seo"]) expect(`Lighthouse ${id}`, scores[id], 100);
});

// Runs last: what every page of this file sent.
test("page: no request URL or Referer ever held a password; no policy violation", () => {
  expect("requests seen", requests.length > 0, true);
  const leaks = requests.filter((r) => decodeURIComponent(r.url).includes(mark) || r.url.includes(mark));
  expect("URLs with a password", leaks.map((r) => r.url).join(" "), "");
  expect("requests with a Referer", requests.filter((r) => r.referer).map((r) => `${r.url} from ${r.referer}`).join(" "), "");
  expect("POSTs to anything but the programs",
    requests.filter((r) => r.method === "POST" && !/\/(fsm\/fsmsave|fsm\/fsmmanage|cgi-bin\/fsmload|elsewhere)$/.test(r.url)).map((r) => r.url).join(" "), "");
  expect("violations and page errors", violations.join("\n"), "");
  // Every body the page sent: never an encrypted document's name with the
  // password as typed (a load sends the derived one first, and the typed
  // one only after that was refused).
  const bodies = requests.filter((r) => r.method === "POST" && r.body);
  const real = bodies.map((r) => r.body.toString("utf8").split("\n", 2))
    .filter(([name, password]) => encryptedPasswords.get(name) === password)
    .map(([name]) => name);
  expect("bodies checked", bodies.length > 0, true);
  expect("bodies with an encrypted document's real password", real.join(" "), "");
});
