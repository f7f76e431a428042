// SPDX-License-Identifier: ISC
// The client module under Node (WebCrypto and fetch as in a browser): the
// store name rule, key derivation, the encrypted format and its failures,
// and save/load against an in-memory stand-in for the two programs.
// Usage: node --test tests/browser/client.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  Cancelled, NetworkError, createClient, decryptContent, deriveKeys, encryptContent, encryption, isEncrypted, replies, storeName,
} from "../../web/fsm-client.js";

const enc = new TextEncoder();
const dec = new TextDecoder();
const allBytes = Uint8Array.from({ length: 256 }, (_, i) => i);

function expect(what, have, want) {
  const h = JSON.stringify(have);
  const w = JSON.stringify(want);
  if (h !== w) assert.fail(`${what}: have ${h}, want ${w}`);
}

const hex = (b) => Buffer.from(b).toString("hex");

test("store name: what the server makes of a name", () => {
  const rows = [
    { input: "Notiz", want: "Notiz" },
    { input: "a.b c/d\\e", want: "a_b_c_d_e" },
    { input: "Grüße:;<=>?@", want: "Grüße:;<=>?@" },
    { input: "[`]{~}\x7f\t\r", want: "_________" },
    { input: "x".repeat(120), want: "x".repeat(100) },
    { input: "ab\0cd", want: "ab" },
    { input: "", want: "" },
  ];
  for (const { input, want } of rows) expect(JSON.stringify(input), dec.decode(storeName(input)), want);
  // A name cut in the middle of a character keeps its first bytes.
  expect("cut umlaut", hex(storeName("x".repeat(99) + "ü")), hex(enc.encode("x".repeat(99) + "ü").subarray(0, 100)));
});

// One derivation per test group: each costs a full PBKDF2 run.
const keys = await deriveKeys("Tagebuch", "pässwort");

test("derived keys: an authentication password the server can hold, one per document and password", async () => {
  expect("form", /^[A-Za-z0-9_-]{43}$/.test(keys.authPassword), true);
  expect("fits a line", enc.encode(keys.authPassword).length <= 100, true);
  expect("not the password", keys.authPassword.includes("pässwort"), false);
  const rows = [
    { name: "Tagebuch", password: "pässwort", same: true, why: "the same name and password" },
    { name: "Tagebuch.", password: "pässwort", same: false, why: "another store name" },
    { name: "Tagebuch", password: "passwort", same: false, why: "another password" },
  ];
  for (const row of rows) {
    const other = await deriveKeys(row.name, row.password);
    expect(row.why, other.authPassword === keys.authPassword, row.same);
  }
  // Every spelling of one document derives the same keys.
  const [a, b] = await Promise.all([deriveKeys("a.b", "p"), deriveKeys("a b", "p")]);
  expect("a.b and a b", a.authPassword, b.authPassword);
});

test("encrypted format: round trip, fresh salt and nonce per encryption", async () => {
  for (const content of [allBytes, new Uint8Array(0), enc.encode("Ünïcödé\r\n"), new Uint8Array(3 << 20).fill(7)]) {
    const sealed = await encryptContent(keys, content);
    expect("length", sealed.length, encryption.headerBytes + content.length + encryption.tagBytes);
    expect("magic and version", dec.decode(sealed.subarray(0, 7)), "FSMENC\x01");
    expect("isEncrypted", isEncrypted(sealed), true);
    expect(`round trip of ${content.length} bytes`, hex(await decryptContent(keys, sealed)) === hex(content), true);
  }
  const [x, y] = await Promise.all([encryptContent(keys, "same"), encryptContent(keys, "same")]);
  expect("salt differs", hex(x.subarray(7, 23)) !== hex(y.subarray(7, 23)), true);
  expect("nonce differs", hex(x.subarray(23, 35)) !== hex(y.subarray(23, 35)), true);
  expect("ciphertext differs", hex(x.subarray(35)) !== hex(y.subarray(35)), true);
});

test("encrypted format: any change, a foreign key or foreign content is refused, never decrypted", async () => {
  const sealed = await encryptContent(keys, enc.encode("geheimer Inhalt, lang genug"));
  const flip = (at) => {
    const copy = Uint8Array.from(sealed);
    copy[at] ^= 0x01;
    return copy;
  };
  const otherKeys = await deriveKeys("Tagebuch", "anderes");
  const rows = [
    { what: "a changed magic", data: flip(0), code: "not-encrypted" },
    { what: "a newer version", data: flip(6), code: "version" },
    { what: "a changed salt", data: flip(7), code: "tampered" },
    { what: "a changed nonce", data: flip(30), code: "tampered" },
    { what: "a changed ciphertext byte", data: flip(40), code: "tampered" },
    { what: "a changed tag", data: flip(sealed.length - 1), code: "tampered" },
    { what: "cut short", data: sealed.subarray(0, sealed.length - 1), code: "tampered" },
    { what: "only the header", data: sealed.subarray(0, 40), code: "tampered" },
    { what: "plain text", data: enc.encode("just some text"), code: "not-encrypted" },
    { what: "empty", data: new Uint8Array(0), code: "not-encrypted" },
    { what: "another password's key", data: sealed, code: "tampered", keys: otherKeys },
  ];
  for (const row of rows) {
    const have = await decryptContent(row.keys ?? keys, row.data).then(() => "decrypted", (e) => `${e.name} ${e.code}`);
    expect(row.what, have, `DecryptError ${row.code}`);
  }
});

// The two programs in memory: documents by store name, the password as the
// first line, the replies of the real ones.
function fakeServer() {
  const files = new Map();
  const passwords = []; // the password line of every request, in order
  const firstLine = (body) => {
    const at = body.indexOf(0x0a);
    return [body.subarray(0, at), body.subarray(at + 1)];
  };
  async function fetch(url, init) {
    const body = new Uint8Array(init.body);
    const [nameBytes, rest] = firstLine(body);
    const [password, content] = firstLine(rest);
    const key = hex(storeName(dec.decode(nameBytes)));
    const stored = files.get(key);
    const pw = dec.decode(password);
    passwords.push(pw);
    let reply;
    if (url === "/save") {
      if (stored && dec.decode(firstLine(stored)[0]) !== pw) reply = enc.encode(replies.exists);
      else {
        files.set(key, Uint8Array.from([...password, 0x0a, ...content]));
        reply = enc.encode(replies.ok);
      }
    } else if (!stored) reply = enc.encode(replies.fileError);
    else if (dec.decode(firstLine(stored)[0]) !== pw) reply = enc.encode(replies.wrongPassword);
    else reply = Uint8Array.from([0x4f, 0x4b, 0x0a, ...firstLine(stored)[1]]);
    return new Response(reply, { status: 200 });
  }
  return { files, passwords, client: createClient({ saveUrl: "/save", loadUrl: "/load", fetch }) };
}

test("client: encrypted documents through the programs", async () => {
  const { files, passwords, client } = fakeServer();
  const secret = "Kontostand 1234";
  const s = await client.saveDocument("Tagebuch", "pässwort", secret, { encrypted: true, keys });
  expect("save", s.reply, replies.ok);
  const file = Buffer.from(files.get(hex(storeName("Tagebuch"))));
  expect("file starts with the authentication password", file.toString("latin1").startsWith(`${keys.authPassword}\nFSMENC\x01`), true);
  expect("file holds the password", file.includes(Buffer.from("pässwort")), false);
  expect("file holds the content", file.includes(Buffer.from(secret)), false);
  await client.saveDocument("Klartext", "pässwort", "offen");

  const rows = [
    { what: "auto: an encrypted document", args: ["Tagebuch", "pässwort", { encrypted: "auto" }],
      want: { ok: true, reply: "OK\n", text: secret, encrypted: true, problem: null }, sends: ["derived"] },
    { what: "auto: a plain document", args: ["Klartext", "pässwort", { encrypted: "auto" }],
      want: { ok: true, reply: "OK\n", text: "offen", encrypted: false, problem: null }, sends: ["derived", "typed"] },
    { what: "auto: a wrong password", args: ["Tagebuch", "falsch", { encrypted: "auto" }],
      want: { ok: false, reply: replies.wrongPassword, text: "", encrypted: false, problem: null }, sends: ["derived", "typed"] },
    { what: "encrypted only: a plain document", args: ["Klartext", "pässwort", { encrypted: true }],
      want: { ok: false, reply: replies.wrongPassword, text: "", encrypted: false, problem: null }, sends: ["derived"] },
    { what: "plain only: an encrypted document", args: ["Tagebuch", "pässwort"],
      want: { ok: false, reply: replies.wrongPassword, text: "", encrypted: false, problem: null }, sends: ["typed"] },
    { what: "auto: no such document", args: ["fehlt", "pässwort", { encrypted: "auto" }],
      want: { ok: false, reply: replies.fileError, text: "", encrypted: false, problem: null }, sends: ["derived"] },
  ];
  // Which password each load sent, in order: the derived one or the one
  // typed. The typed one goes out only after the derived one was refused.
  const derived = new Map();
  for (const row of rows) {
    const [name, password] = row.args;
    if (!derived.has(`${name}\n${password}`)) derived.set(`${name}\n${password}`, (await deriveKeys(name, password)).authPassword);
    const from = passwords.length;
    const r = await client.loadDocument(...row.args);
    expect(row.what, { ok: r.ok, reply: r.reply, text: r.text, encrypted: r.encrypted, problem: r.problem }, row.want);
    const sent = passwords.slice(from).map((p) => (p === password ? "typed" : p === derived.get(`${name}\n${password}`) ? "derived" : p));
    expect(`${row.what}: passwords sent`, sent, row.sends);
  }

  // A document the server holds under the authentication password whose
  // content is changed or not encrypted at all.
  const tampered = Uint8Array.from(files.get(hex(storeName("Tagebuch"))));
  tampered[tampered.length - 3] ^= 0x40;
  files.set(hex(storeName("Tagebuch")), tampered);
  await client.saveDocument("Fremd", keys.authPassword, "nicht verschlüsselt");
  for (const [doc, problem] of [["Tagebuch", "tampered"], ["Fremd", "not-encrypted"]]) {
    const r = await client.loadDocument(doc, "pässwort", { encrypted: true, keys });
    expect(`${doc}: refused`, { ok: r.ok, problem: r.problem, content: r.content.length }, { ok: false, problem, content: 0 });
  }
});

test("client: request bodies", async () => {
  const sent = [];
  const client = createClient({
    fetch: async (url, init) => {
      sent.push([url, init.method, hex(init.body)]);
      return new Response("OK\n", { status: 200 });
    },
  });
  await client.saveDocument("n", "p", allBytes);
  await client.loadDocument("n", "p");
  expect("save", sent[0], ["/fsm/fsmsave", "POST", hex(enc.encode("n\np\n")) + hex(allBytes)]);
  expect("load", sent[1], ["/cgi-bin/fsmload", "POST", hex(enc.encode("n\np\n"))]);
  for (const args of [["a\nb", "p", "x"], ["a", "p\n", "x"]]) {
    await assert.rejects(client.saveDocument(...args), RangeError);
    await assert.rejects(client.loadDocument(args[0], args[1], { encrypted: "auto" }), RangeError);
  }
  expect("nothing sent for a refused line", sent.length, 2);
});

// A reply in pieces, with or without its length announced.
function pieceReply(pieces, announce) {
  const body = new ReadableStream({
    start(c) {
      for (const p of pieces) c.enqueue(p);
      c.close();
    },
  });
  const length = pieces.reduce((n, p) => n + p.length, 0);
  return new Response(body, { status: 200, headers: announce ? { "Content-Length": String(length) } : {} });
}

test("client: a reply read piece by piece, with progress", async () => {
  const content = Uint8Array.from({ length: 3000 }, (_, i) => i % 251);
  const reply = Uint8Array.from([0x4f, 0x4b, 0x0a, ...content]);
  const pieces = [reply.subarray(0, 1), reply.subarray(1, 1000), reply.subarray(1000)];
  const rows = [
    { what: "length announced", announce: true, want: [[1, 3003], [1000, 3003], [3003, 3003]] },
    { what: "length unknown", announce: false, want: [[1, 0], [1000, 0], [3003, 0]] },
  ];
  for (const row of rows) {
    const client = createClient({ fetch: async () => pieceReply(pieces, row.announce) });
    const seen = [];
    const r = await client.loadDocument("n", "p", { onProgress: (done, total, phase) => seen.push([done, total, phase]) });
    expect(`${row.what}: content`, hex(r.content), hex(content));
    expect(`${row.what}: progress`, seen, row.want.map(([d, t]) => [d, t, "receive"]));
  }
});

// Every call that sends a request, with the caller's signal.
const callsWithSignal = {
  save: (c, o) => c.saveDocument("n", "p", "x", o),
  load: (c, o) => c.loadDocument("n", "p", o),
  saveIf: (c, o) => c.saveIf("n", "p", "x", null, o),
  listVersions: (c, o) => c.listVersions("n", "p", o),
  loadVersion: (c, o) => c.loadVersion("n", "p", "1", o),
  restoreVersion: (c, o) => c.restoreVersion("n", "p", "1", o),
  replaceDocument: (c, o) => c.replaceDocument("n", "p", "q", "x", o),
  deleteDocument: (c, o) => c.deleteDocument("n", "p", o),
};

test("client: cancelled and failed requests", async () => {
  const aborted = AbortSignal.abort();
  const rows = [
    { what: "cancelled before the request", signal: aborted, fetch: null, want: { error: "AbortError", sent: "none", requests: 0 } },
    { what: "cancelled during the request", abortDuring: true, want: { error: "AbortError", sent: "part", requests: 1 } },
    { what: "cancelled while the key is derived", abortDuring: true, encrypted: true, want: { error: "AbortError", sent: "none", requests: 0 } },
    { what: "no answer", fetch: async () => { throw new TypeError("fetch failed"); }, want: { error: "NetworkError", sent: undefined, requests: 1 } },
  ];
  for (const row of rows) {
    for (const [call, start] of Object.entries(callsWithSignal)) {
      let requests = 0;
      const controller = new AbortController();
      const signal = row.signal ?? controller.signal;
      const client = createClient({
        fetch: async (url, init) => {
          requests++;
          if (row.fetch) return row.fetch(url, init);
          // Stands at the door until the caller gives up.
          await new Promise((resolve) => init.signal.addEventListener("abort", resolve));
          throw new DOMException("aborted", "AbortError");
        },
      });
      const run = start(client, { signal, encrypted: row.encrypted });
      if (row.abortDuring) setImmediate(() => controller.abort());
      const have = await run.then(() => ({ error: null }), (e) => ({
        error: e.name, sent: e.sent, cancelled: e instanceof Cancelled, network: e instanceof NetworkError && e instanceof TypeError,
      }));
      const want = { ...row.want, cancelled: row.want.error === "AbortError", network: row.want.error === "NetworkError" };
      expect(`${row.what} (${call})`, { ...have, requests }, { error: want.error, sent: want.sent, cancelled: want.cancelled, network: want.network, requests: want.requests });
    }
  }
});
