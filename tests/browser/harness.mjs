// SPDX-License-Identifier: ISC
// What the Chromium and the Firefox test share, for Playwright's and
// Puppeteer's pages alike: finding Debian's browser, the have/want checks,
// the documents on disk and opening the page.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { top } from "../http/server.mjs";

// How long a navigation or an action may take: the drivers' own 30 s is a
// fixed time a busy two-core machine can exceed; 3 minutes is a bound only
// a real fault reaches.
export const patience = 180000;

// The browser's program: the variable env when set, else the first of names
// on PATH.
export function findBrowser(env, names) {
  if (process.env[env]) return process.env[env];
  for (const dir of (process.env.PATH ?? "").split(":")) {
    for (const name of names) {
      if (dir && fs.existsSync(path.join(dir, name))) return path.join(dir, name);
    }
  }
  throw new Error(`${names[0]} is not installed: run scripts/deps.sh browser, or set ${env}`);
}

export function expect(what, have, want) {
  if (have !== want) assert.fail(`${what}: have ${JSON.stringify(have)}, want ${JSON.stringify(want)}`);
}

export function expectMatch(what, have, want) {
  if (!want.test(have)) assert.fail(`${what}: have ${JSON.stringify(have)}, want one matching ${want}`);
}

// The file of the document name on the site the server serves, and its bytes.
export const docFile = (server, name) => path.join(server.site, "fsm", `${name}.fsm`);
export const storedIn = (server, name) => fs.readFileSync(docFile(server, name));

// Opens url on a fresh page (made by the driver, in a context of its own)
// and, unless ready is false, waits until the page has started. Each
// request goes to onRequest, each console error (but those ignore matches)
// and page error to onProblem, each dialog to onDialog.
export async function openPage(page, { url, onRequest, onProblem, onDialog, ignore = null, ready = true }) {
  page.on("request", onRequest);
  page.on("console", (m) => { if (m.type() === "error" && !ignore?.test(m.text())) onProblem(m.text()); });
  page.on("pageerror", (e) => onProblem(`page error: ${e.message}`));
  page.on("dialog", onDialog);
  await page.goto(url);
  if (ready) await page.waitForSelector("html[data-ready]");
  return page;
}

// axe-core's rules over the page as it is now (the page's policy does not
// apply to what a test evaluates): each violation as "rule: its targets".
let axeSource;
export async function axeViolations(page) {
  axeSource ??= fs.readFileSync(path.join(top, "node_modules/axe-core/axe.min.js"), "utf8");
  await page.evaluate(axeSource);
  return page.evaluate(async () => (await window.axe.run(document, { resultTypes: ["violations"] })).violations
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`));
}
