// SPDX-License-Identifier: ISC
// Drives the page in Debian's Firefox ESR (headless, through Puppeteer over
// WebDriver BiDi: no browser download) against lighttpd, under the policy
// the server sends: saving and loading, end-to-end encryption in the
// worker, 60 MiB documents (the main thread's longest gaps, printed, never
// asserted on time), Cancel, and the phone layout.
// Usage: [FSM_BUILD=build] [FIREFOX=/usr/bin/firefox-esr] node --test tests/browser/firefox.test.mjs
// The 60 MiB figures go to FSM_BUILD/browser/long-tasks-firefox.txt.
import { after, before, test } from "node:test";
import fs from "node:fs";
import path from "node:path";
import { startServer, top } from "../http/server.mjs";
import { axeViolations, expect, expectMatch, findBrowser, openPage, patience, storedIn } from "./harness.mjs";
import { bigText, cancelWhenStatus, figureLines, measuredClick, MiB, pickBigFile, watchMainThread } from "./measure.mjs";

const { default: puppeteer } = await import("puppeteer-core").catch(() => {
  throw new Error(`puppeteer-core is missing: run 'npm ci' in ${top} (scripts/deps.sh browser does)`);
});

const build = path.resolve(process.env.FSM_BUILD ?? path.join(top, "build"));
const shots = path.join(build, "browser");

const mark = "Gh31m";
const pw = (s) => `${s}-${mark}`;

let server;
let browser;
const requests = []; // every request URL of every page
const problems = []; // console errors (policy violations among them) and page errors

before(async () => {
  server = await startServer("lighttpd", build);
  browser = await puppeteer.launch({
    browser: "firefox",
    protocol: "webDriverBiDi",
    executablePath: findBrowser("FIREFOX", ["firefox-esr", "firefox"]),
    headless: true,
    // Nothing that phones home or updates itself.
    extraPrefsFirefox: { "app.update.enabled": false, "browser.shell.checkDefaultBrowser": false },
  });
  fs.mkdirSync(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

const stored = (name) => storedIn(server, name);

// A fresh page in a context of its own; every dialog is accepted.
async function open({ viewport = { width: 1280, height: 800 }, init } = {}) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  page.setDefaultTimeout(patience);
  page.setDefaultNavigationTimeout(patience);
  await page.setViewport(viewport);
  if (init) await page.evaluateOnNewDocument(init);
  return openPage(page, {
    url: `${server.url}/`,
    onRequest: (r) => requests.push(r.url()),
    onProblem: (text) => problems.push(text),
    onDialog: (d) => d.accept(),
  });
}

const close = (page) => page.browserContext().close();
const statusText = (page) => page.$eval("#status", (el) => el.textContent);
const setField = (page, id, value) => page.$eval(id, (el, value) => {
  el.value = value;
  el.dispatchEvent(new Event("input", { bubbles: true }));
}, value);
const setChecked = (page, on) => page.$eval("#encrypt", (el, on) => { el.checked = on; }, on);

async function act(page, { action, name, password, content, encrypted }) {
  if (name !== undefined) await setField(page, "#name", name);
  if (password !== undefined) await setField(page, "#password", password);
  if (content !== undefined) await setField(page, "#content", content);
  if (encrypted !== undefined) await setChecked(page, encrypted);
  await page.click(`#${action}`);
  await page.waitForFunction(() => !document.getElementById("form").hasAttribute("aria-busy"));
  return statusText(page);
}

test("firefox: saving, loading, end-to-end encryption", async () => {
  const secret = "Kontonummer 123456";
  const rows = [
    { what: "save", action: "save", name: "Fuchs", password: pw("f"), content: "erste Zeile\nzweite", status: /^OK – saved at/ },
    { what: "load", action: "load", name: "Fuchs", password: pw("f"), status: /^OK – loaded\.$/, want: "erste Zeile\nzweite" },
    { what: "a wrong password", action: "load", name: "Fuchs", password: pw("falsch"), status: /^Passwort - Fehler – wrong password/, want: "" },
    { what: "an encrypted save", action: "save", name: "Fuchsbau", password: pw("f"), content: secret, encrypted: true, status: /^OK – saved/ },
    { what: "an encrypted load", action: "load", name: "Fuchsbau", password: pw("f"), encrypted: false,
      status: /^OK – loaded and decrypted in this browser\.$/, want: secret },
  ];
  for (const row of rows) {
    const page = await open();
    expectMatch(`${row.what}: status`, await act(page, row), row.status);
    if (row.want !== undefined) expect(`${row.what}: content`, await page.$eval("#content", (el) => el.value), row.want);
    await close(page);
  }
  expect("stored", stored("Fuchs").toString(), `${pw("f")}\nerste Zeile\nzweite`);
  expect("encrypted file holds the content", stored("Fuchsbau").includes(Buffer.from(secret)), false);
});

test("firefox: 60 MiB documents keep the main thread free (figures, no limit); Cancel", async () => {
  const size = 60 * MiB;
  const password = pw("g");
  const name = "Fuchs60";
  const page = await open({ init: watchMainThread });
  await setField(page, "#name", name);
  await setField(page, "#password", password);
  const figures = [];
  const flow = async (what, id, status) => {
    const m = await measuredClick(page, id);
    expectMatch(`${what}: status`, await statusText(page), status);
    figures.push({ what, ...m });
  };
  await pickBigFile(page, size, 0);
  await page.waitForFunction(() => /^Opened/.test(document.getElementById("status").textContent));
  await flow("save an opened file", "save", /^OK – saved/);
  const first = Buffer.concat([Buffer.from(`${password}\n`), bigText(size, 0)]);
  expect("stored", stored(name).equals(first), true);
  await flow("load", "load", /^OK – loaded\.$/);
  await flow("save it back (a save-if with the manager)", "save", /^OK – saved/);
  await setField(page, "#name", `${name}-e2e`);
  await setChecked(page, true);
  await flow("save encrypted (derive, encrypt, save-if)", "save", /^OK – saved/);
  await setChecked(page, false);
  await flow("load encrypted (derive, load, decrypt)", "load", /^OK – loaded and decrypted/);

  await setField(page, "#name", name);
  await pickBigFile(page, size, 1);
  await page.waitForFunction(() => /^Opened/.test(document.getElementById("status").textContent));
  await cancelWhenStatus(page, /^Saving… .* of /);
  await flow("save cancelled while sending", "save", /^Save cancelled while sending: the server holds either its previous version or all of yours/);
  const now = stored(name);
  const second = Buffer.concat([Buffer.from(`${password}\n`), bigText(size, 1)]);
  expect("stored after the cancel is one whole version", now.equals(first) || now.equals(second), true);
  await cancelWhenStatus(page, /^Loading… .* of /);
  await flow("load cancelled while receiving", "load", /^Load cancelled: nothing here changed\.$/);
  expect("Edit as text offered for 60 MiB", await page.$eval("#edit-text", (el) => !el.hidden), false);
  await pickBigFile(page, MiB, 3, true);
  await page.waitForFunction(() => /^Opened/.test(document.getElementById("status").textContent));
  await flow("edit as text, 1 MiB of CRLF text (the limit)", "edit-text", /^Opened as text\.$/);
  await close(page);

  const lines = figureLines(`60 MiB document (${size} bytes), lighttpd on loopback, headless Firefox ESR: the main thread's longest gap`, figures);
  fs.writeFileSync(path.join(shots, "long-tasks-firefox.txt"), lines.join("\n") + "\n");
  for (const l of lines) console.log(`# ${l}`);
});

test("firefox: on a phone the status stays in view, nothing scrolls sideways, axe finds nothing", async () => {
  const page = await open({ viewport: { width: 390, height: 844 } });
  const rows = [
    { what: "a save", action: "save", name: "Telefon-ff", password: pw("t"), content: "vom Telefon\n".repeat(20), status: /^OK – saved/ },
    { what: "a load", action: "load", status: /^OK – loaded/ },
    { what: "a wrong password", action: "load", password: pw("falsch"), status: /^Passwort - Fehler/ },
  ];
  for (const row of rows) {
    await page.evaluate(() => scrollTo(0, 0));
    expectMatch(`${row.what}: status`, await act(page, row), row.status);
    const seen = await page.$eval("#status", (el) => {
      const r = el.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= innerHeight;
    });
    expect(`${row.what}: status in view`, seen, true);
    expect(`${row.what}: sideways scroll (px)`,
      await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth), 0);
    expect(`${row.what}: axe`, (await axeViolations(page)).join("; "), "");
  }
  await close(page);
});

// Runs last: what every page of this file sent and met.
test("firefox: no password in a URL, no icon request, no policy violation", () => {
  expect("requests seen", requests.length > 0, true);
  expect("URLs with a password", requests.filter((u) => decodeURIComponent(u).includes(mark)).join(" "), "");
  expect("icon requests", requests.filter((u) => /favicon/.test(u)).join(" "), "");
  expect("console errors and page errors", problems.join("\n"), "");
});
