// SPDX-License-Identifier: ISC
// The HTTP cases every shipped server configuration must pass. They run in
// order against one fresh site: later rows use the documents earlier rows
// saved. Row kinds:
//   save: [name, password, content]  POST to fsmsave; reply must be `want`;
//         `stored` (optional) is [file in the documents directory, its exact bytes]
//   load: [name, password, rest?]    POST to fsmload (rest: more body bytes
//                                    after the two lines); reply must be `want`
//   get:  path (sent as written)     `want` names one of `checks`; a leading
//         @save or @load stands for that program's URL in the site's layout
//   manage: [name, password, action, line 4, content?]  POST to fsmmanage;
//         reply must be `want`, or match `wantRe` (a version list's times vary)
//   files: the exact set of file names in the documents directory afterwards
// The program URLs come from the site's fsm-site.json: /fsm/fsmsave,
// /cgi-bin/fsmload and /fsm/fsmmanage, for busybox /cgi-bin/fsm/fsmsave,
// /cgi-bin/load/fsmload and /cgi-bin/fsm/fsmmanage.
import { createHash } from "node:crypto";

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

const secret = "SECRET-CONTENT"; // in every document: no GET may show it
const allBytes = Uint8Array.from({ length: 256 }, (_, i) => i);
// More than any pipe or socket buffer holds: a program that answers before
// it has taken the whole body must still get its reply through.
const big = Uint8Array.from({ length: 3 << 19 }, (_, i) => (i * 7) & 0xff);

// Servers with no rule for a method, which run a program for a GET too
// (busybox). They must give it no body and no CONTENT_LENGTH: fsmsave then
// stores nothing, fsmload finds nothing.
export const runsAnyMethod = ["busybox"];

export const checks = {
  // 403 or 404, and nothing of a document or a program in the body; a
  // directory without its slash may be redirected to the same with one.
  refused: { status: [403, 404], redirect: true },
  // A NUL in a path is malformed: 400 is as good a refusal.
  malformed: { status: [400, 403, 404] },
  // A GET runs no program (fsmsave would store the empty body) and never
  // shows its bytes.
  notRun: {
    status: [403, 404, 405],
    ran: ["CGI - Fehler\nCONTENT_LENGTH nicht gesetzt!\n", "Datei - Fehler\n", "Passwort - Fehler\n"],
  },
  page: { status: [200], type: /^text\/html/, body: '<script type="module" src="fsm-page.js">' },
  client: { status: [200], type: /^(text|application)\/javascript/, body: "export function createClient" },
  urls: { status: [200], type: /^application\/json/, body: '"save": "/' },
  pageScript: { status: [200], type: /^(text|application)\/javascript/, body: "from \"./fsm-client.js\"" },
  worker: { status: [200], type: /^(text|application)\/javascript/, body: "export const jobs" },
  style: { status: [200], type: /^text\/css/, body: "prefers-color-scheme" },
};

export const cases = [
  // Saving and loading.
  { name: "save a new document", save: ["memo", "pw1", `first ${secret}`], want: "OK\n", stored: ["memo.fsm", `pw1\nfirst ${secret}`] },
  { name: "save under another password is refused", save: ["memo", "pw2", "other"], want: "Datei vorhanden / falsches Passwort\n", stored: ["memo.fsm", `pw1\nfirst ${secret}`] },
  { name: "replace with the right password", save: ["memo", "pw1", `second ${secret}`], want: "OK\n", stored: ["memo.fsm", `pw1\nsecond ${secret}`] },
  { name: "load", load: ["memo", "pw1"], want: `OK\nsecond ${secret}` },
  { name: "load with a wrong password", load: ["memo", "pw2"], want: "Passwort - Fehler\n" },
  { name: "load a missing document", load: ["nothing", "pw1"], want: "Datei - Fehler\n" },
  { name: "save all 256 byte values", save: ["bytes", "b", allBytes], want: "OK\n", stored: ["bytes.fsm", concat("b\n", allBytes)] },
  { name: "load all 256 byte values", load: ["bytes", "b"], want: concat("OK\n", allBytes) },
  { name: "save an empty document", save: ["empty", "e", ""], want: "OK\n", stored: ["empty.fsm", "e\n"] },
  { name: "load an empty document", load: ["empty", "e"], want: "OK\n" },
  // Every reply arrives whole, whatever the size of the body it answers.
  { name: "save a 1.5 MB document", save: ["big", "b", big], want: "OK\n", stored: ["big.fsm", concat("b\n", big)] },
  { name: "load a 1.5 MB document", load: ["big", "b"], want: concat("OK\n", big) },
  { name: "a refused save of 1.5 MB", save: ["memo", "WRONG", big], want: "Datei vorhanden / falsches Passwort\n", stored: ["memo.fsm", `pw1\nsecond ${secret}`] },
  { name: "a load sent with a 1.5 MB body", load: ["memo", "pw1", big], want: `OK\nsecond ${secret}` },
  { name: "a wrong password sent with a 1.5 MB body", load: ["memo", "WRONG", big], want: "Passwort - Fehler\n" },
  { name: "a missing document asked with a 1.5 MB body", load: ["nothing", "pw1", big], want: "Datei - Fehler\n" },
  // The store name keeps a document in the documents directory.
  { name: "a name with a path stays in fsm/", save: ["../cgi-bin/x", "p", secret], want: "OK\n", stored: ["___cgi_bin_x.fsm", `p\n${secret}`] },
  { name: "an empty name is stored as .fsm", save: ["", "p", secret], want: "OK\n", stored: [".fsm", `p\n${secret}`] },
  { name: "umlauts in the name stay", save: ["Grüße", "pä", `Ünïcödé ${secret}`], want: "OK\n", stored: ["Grüße.fsm", `pä\nÜnïcödé ${secret}`] },
  { name: "load by a name with umlauts", load: ["Grüße", "pä"], want: `OK\nÜnïcödé ${secret}` },

  // The page.
  { name: "the page", get: "/", want: "page" },
  { name: "the page by name", get: "/index.html", want: "page" },
  { name: "the client module", get: "/fsm-client.js", want: "client" },
  { name: "the program URLs", get: "/fsm-site.json", want: "urls" },
  { name: "the page's script", get: "/fsm-page.js", want: "pageScript" },
  { name: "the page's style", get: "/fsm.css", want: "style" },
  { name: "the page's worker", get: "/fsm-worker.js", want: "worker" },

  // The programs take POST only.
  { name: "GET fsmsave", get: "@save", want: "notRun" },
  { name: "GET fsmload", get: "@load", want: "notRun" },
  { name: "GET fsmmanage", get: "@manage", want: "notRun" },
  { name: "GET fsmmanage/ runs no program, or one without a body", get: "@manage/", want: "notRun" },
  ...["@save?x=1", "@save/", "@save/memo.fsm", "@load/", "@load/extra"]
    .map((p) => ({ name: `GET ${p} runs no program, or one without a body`, get: p, want: "notRun" })),

  // Nothing else below fsm/, cgi-bin/ or bin/, however it is spelt.
  ...[
    "/fsm/memo.fsm",
    "/fsm/.fsm",
    "/fsm/Grüße.fsm".replace("ü", "%C3%BC").replace("ß", "%C3%9F"),
    "/fsm/___cgi_bin_x.fsm",
    "/fsm/nothing.fsm",
    "/fsm/",
    "/fsm",
    "/cgi-bin/",
    "/cgi-bin",
    "/fsm//memo.fsm",
    "//fsm/memo.fsm",
    "/fsm/./memo.fsm",
    "/fsm/../fsm/memo.fsm",
    "/fsm/%2e%2e/fsm/memo.fsm",
    "/fsm/%2E%2E/fsm/memo.fsm",
    "/%2e/fsm/memo.fsm",
    "/cgi-bin/../fsm/memo.fsm",
    "/cgi-bin/%2e%2e/fsm/memo.fsm",
    "/cgi-bin/%2E%2E/fsm/memo.fsm",
    "/cgi-bin/%2e%2e%2ffsm%2fmemo.fsm",
    "/cgi-bin/fsmload/../../fsm/memo.fsm",
    "/index.html/../fsm/memo.fsm",
    "/fsm%2fmemo.fsm",
    "/fsm%2Fmemo.fsm",
    "/%66sm/memo.fsm",
    "/fsm/%6demo.fsm",
    "/fsm/memo%2efsm",
    "/fsm/memo.fsm/",
    "/fsm/memo.fsm?x=1",
    "/fsm/memo.fsm%20",
    "/fsm/memo.fsm.",
    "/fsm\\memo.fsm",
    "/fsm/fsmsave/",
    "/fsm/fsmsave/extra",
    "/fsm/fsmsave/memo.fsm",
    "/fsm/fsmsave%2f",
    "/fsm/fsmsave.",
    "/%66sm/fsmsave/",
    "/cgi-bin/fsmload/",
    "/cgi-bin/fsmload/extra",
    "/cgi-bin/fsmload%2f..%2f..%2ffsm%2fmemo.fsm",
    "/cgi-bin/fsmload.",
    // The save program's own directory: never served, however it is spelt.
    "/bin/fsmsave",
    "/bin/",
    "/bin",
    "/%62in/fsmsave",
    "/bin//fsmsave",
    "/fsm/../bin/fsmsave",
    "/cgi-bin/%2e%2e/bin/fsmsave",
    // Versions are never served.
    "/fsm/memo.fsm.versions/1",
    "/fsm/memo.fsm.versions/",
    "/fsm/memo.fsm.versions",
    "/fsm/memo.fsm.versions/%31",
    "/fsm/fsmmanage/../memo.fsm.versions/1",
    "/cgi-bin/fsm/memo.fsm.versions/1",
    "/cgi-bin/fsm/memo.fsm.versions/",
    // busybox's layout: everything below cgi-bin/.
    "/cgi-bin/fsm/memo.fsm",
    "/cgi-bin/fsm/.fsm",
    "/cgi-bin/fsm/",
    "/cgi-bin/fsm",
    "/cgi-bin/load/",
    "/cgi-bin/load",
    "/cgi-bin//fsm/memo.fsm",
    "//cgi-bin/fsm/memo.fsm",
    "/%63gi-bin/fsm/memo.fsm",
    "/cgi-bin/%66sm/memo.fsm",
    "/cgi-bin/fsm/%6demo.fsm",
    "/cgi-bin/fsm/memo%2efsm",
    "/cgi-bin/fsm/memo.fsm/",
    "/cgi-bin/fsm/memo.fsm?x=1",
    "/cgi-bin/fsm/./memo.fsm",
    "/cgi-bin/load/../fsm/memo.fsm",
    "/cgi-bin/load/%2e%2e/fsm/memo.fsm",
    "/cgi-bin/load/fsmload/../../fsm/memo.fsm",
    "/cgi-bin/fsm%2fmemo.fsm",
    "/cgi-bin/fsm/fsmsave/../memo.fsm",
    "/cgi-bin/../cgi-bin/fsm/memo.fsm",
    "/x/../cgi-bin/fsm/memo.fsm",
  ].map((p) => ({ name: `GET ${p} is refused`, get: p, want: "refused" })),
  { name: "GET /fsm/memo.fsm%00 is refused", get: "/fsm/memo.fsm%00", want: "malformed" },

  // The document manager, on a document of its own.
  { name: "manager: save-if a new name", manage: ["life", "lp", "save-if", "-", "one"], want: "OK\n" },
  { name: "manager: save-if a new name that is taken", manage: ["life", "lp", "save-if", "-", "x"], want: "Konflikt - inzwischen anders gespeichert\n" },
  { name: "manager: save-if with the hash of what is stored", manage: ["life", "lp", "save-if", sha256("one"), "two"], want: "OK\n" },
  { name: "manager: save-if with an old hash", manage: ["life", "lp", "save-if", sha256("one"), "x"], want: "Konflikt - inzwischen anders gespeichert\n" },
  { name: "manager: a wrong password", manage: ["life", "bad", "versions", ""], want: "Passwort - Fehler\n" },
  { name: "manager: an unknown action", manage: ["life", "lp", "rename", ""], want: "Anfrage - Fehler\n" },
  { name: "manager: versions", manage: ["life", "lp", "versions", ""], wantRe: new RegExp(`^OK\n1 3 ${sha256("one")} \\d+\n$`) },
  { name: "manager: load-version", manage: ["life", "lp", "load-version", "1"], want: "OK\none" },
  { name: "manager: an unknown version", manage: ["life", "lp", "load-version", "9"], want: "Version - Fehler\n" },
  { name: "manager: restore", manage: ["life", "lp", "restore", "1"], want: "OK\n" },
  { name: "load the restored version", load: ["life", "lp"], want: "OK\none" },
  { name: "manager: a 1.5 MB save-if", manage: ["life", "lp", "save-if", sha256("one"), big], want: "OK\n" },
  { name: "manager: replace with a new password", manage: ["life", "lp", "replace", "new", "three"], want: "OK\nVersionen verworfen\n" },
  { name: "manager: versions after a password change", manage: ["life", "new", "versions", ""], want: "OK\n" },
  { name: "manager: delete", manage: ["life", "new", "delete", ""], want: "OK\n" },
  { name: "load a deleted document", load: ["life", "new"], want: "Datei - Fehler\n" },

  // The programs leave nothing but documents and their versions behind.
  { name: "the documents directory", files: [".fsm", "Grüße.fsm", "___cgi_bin_x.fsm", "big.fsm", "bytes.fsm", "empty.fsm", "fsmmanage", "fsmsave", "memo.fsm", "memo.fsm.versions"] },
];

export function concat(...parts) {
  const bytes = parts.map((p) => (typeof p === "string" ? new TextEncoder().encode(p) : p));
  const out = new Uint8Array(bytes.reduce((n, b) => n + b.length, 0));
  let at = 0;
  for (const b of bytes) {
    out.set(b, at);
    at += b.length;
  }
  return out;
}

export const leakMarkers = [secret, "\x7fELF"];
