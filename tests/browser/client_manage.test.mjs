// SPDX-License-Identifier: ISC
// The client module's document manager functions against the real programs: each request runs
// the built fsmsave, fsmload or fsmmanage as a CGI program in a site directory of its own.
// Usage: FSM_BUILD=build node --test tests/browser/client_manage.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { contentHash, createClient, plainSha256, replies } from "../../web/fsm-client.js";

const build = path.resolve(process.env.FSM_BUILD ?? "build");
const site = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), "fsm-client-manage-"));
fs.mkdirSync(path.join(site, "fsm"));
fs.mkdirSync(path.join(site, "cgi-bin"));
process.on("exit", () => fs.rmSync(site, { recursive: true, force: true }));

// fetch as a CGI server answers it: the program of the URL, its body on standard input.
const programs = {
  "/fsm/fsmsave": ["fsmsave", "fsm"],
  "/cgi-bin/fsmload": ["fsmload", "cgi-bin"],
  "/fsm/fsmmanage": ["fsmmanage", "fsm"],
};
async function cgiFetch(url, { body }) {
  const [program, dir] = programs[url];
  const r = spawnSync(path.join(build, program), [], {
    cwd: path.join(site, dir), input: body, env: { CONTENT_LENGTH: String(body.length) },
  });
  const out = r.stdout;
  const end = out.indexOf("\n\n");
  const reply = out.subarray(end + 2);
  return new Response(reply, { status: 200 });
}
const client = createClient({ fetch: cgiFetch });

function expect(what, have, want) {
  const h = JSON.stringify(have);
  const w = JSON.stringify(want);
  if (h !== w) assert.fail(`${what}: have ${h}, want ${w}`);
}

test("SHA-256 of the fallback and of WebCrypto agree with node:crypto", async () => {
  for (const size of [0, 3, 55, 56, 63, 64, 65, 1000, 100000]) {
    const data = Uint8Array.from({ length: size }, (_, i) => (i * 31) & 0xff);
    const want = createHash("sha256").update(data).digest("hex");
    expect(`${size} bytes, fallback`, Buffer.from(plainSha256(data)).toString("hex"), want);
    expect(`${size} bytes, contentHash`, await contentHash(data), want);
  }
});

test("a document's life: save-if, conflict, versions, restore, password change, delete", async () => {
  const steps = [
    ["first save-if", () => client.saveIf("memo", "pw", "one", null), { ok: true, conflict: false }],
    ["save-if of a name that is taken", () => client.saveIf("memo", "pw", "x", null), { ok: false, conflict: true }],
    ["save-if on what was seen", () => client.saveIf("memo", "pw", "two", new TextEncoder().encode("one")), { ok: true, conflict: false }],
    ["save-if on an older state", () => client.saveIf("memo", "pw", "x", new TextEncoder().encode("one")), { ok: false, conflict: true }],
    ["a wrong password", () => client.saveIf("memo", "bad", "x", null), { ok: false, conflict: false }],
  ];
  for (const [what, run, want] of steps) {
    const r = await run();
    expect(what, { ok: r.ok, conflict: r.conflict }, want);
  }
  const listed = await client.listVersions("memo", "pw");
  expect("versions", listed.versions.map((v) => [v.id, v.size, v.sha256]),
    [["1", 3, createHash("sha256").update("one").digest("hex")]]);
  expect("version time", Math.abs(listed.versions[0].time - Date.now()) < 600000, true);
  expect("load-version", (await client.loadVersion("memo", "pw", "1")).text, "one");
  expect("unknown version", (await client.loadVersion("memo", "pw", "7")).reply, replies.unknownVersion);
  expect("restore", (await client.restoreVersion("memo", "pw", "1")).ok, true);
  expect("restored", (await client.loadDocument("memo", "pw")).text, "one");
  expect("versions after restore", (await client.listVersions("memo", "pw")).versions.map((v) => v.id), ["2", "1"]);

  // Encryption on: the new password is the derived one, the old versions go.
  const on = await client.replaceDocument("memo", "pw", "geheim", "secret text", { newEncrypted: true });
  expect("encryption on", [on.ok, on.versionsDropped], [true, true]);
  expect("loads decrypted", (await client.loadDocument("memo", "geheim", { encrypted: true })).text, "secret text");
  expect("no versions", (await client.listVersions("memo", "geheim", { encrypted: true })).versions, []);
  const loaded = await client.loadDocument("memo", "geheim", { encrypted: true });
  const next = await client.saveIf("memo", "geheim", "second secret", loaded.stored, { encrypted: true });
  expect("encrypted save-if", next.ok, true);
  const v = await client.loadVersion("memo", "geheim", "1", { encrypted: true });
  expect("encrypted version", v.text, "secret text");
  // Encryption off again, and the document gone.
  const off = await client.replaceDocument("memo", "geheim", "plain", "plain text", { encrypted: true });
  expect("encryption off", [off.ok, off.versionsDropped], [true, true]);
  expect("loads plain", (await client.loadDocument("memo", "plain")).text, "plain text");
  expect("delete, wrong password", (await client.deleteDocument("memo", "pw")).reply, replies.wrongPassword);
  expect("delete", (await client.deleteDocument("memo", "plain")).ok, true);
  expect("gone", (await client.loadDocument("memo", "plain")).reply, replies.fileError);
  expect("nothing left", fs.readdirSync(path.join(site, "fsm")), []);
});
