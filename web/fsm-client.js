// SPDX-License-Identifier: ISC
// fsm-client.js: saves and loads fsm documents from a web page or any
// JavaScript runtime with fetch, optionally end-to-end encrypted.
//
//   import { saveDocument, loadDocument } from "./fsm-client.js";
//   const saved = await saveDocument("notes", "secret", "text or bytes");
//   // saved.ok, saved.reply ("OK\n" or the server's complaint)
//   const loaded = await loadDocument("notes", "secret");
//   // loaded.ok, loaded.content (Uint8Array), loaded.text, loaded.reply
//
//   await saveDocument("notes", "secret", "text", { encrypted: true });
//   await loadDocument("notes", "secret", { encrypted: "auto" });
//
// With the document manager (fsmmanage) on the site:
//   await saveIf("notes", "secret", "new text", loaded.stored);  // .conflict
//   const { versions } = await listVersions("notes", "secret");  // [{id, size, sha256, time}]
//   await loadVersion("notes", "secret", versions[0].id);
//   await restoreVersion("notes", "secret", versions[0].id);
//   await replaceDocument("notes", "secret", "new secret", "text", { newEncrypted: true });
//   await deleteDocument("notes", "new secret", { encrypted: true });
//
// Both programs take a request body of bytes: the name line, the password
// line, then (for a save) the content. Strings are sent as UTF-8, a
// Uint8Array or ArrayBuffer as it is. Other base URLs: createClient().

const encoder = new TextEncoder();
const decoder = new TextDecoder();

export const defaultUrls = Object.freeze({
  saveUrl: "/fsm/fsmsave",
  loadUrl: "/cgi-bin/fsmload",
  manageUrl: "/fsm/fsmmanage",
});

// The replies the programs give, as their exact text.
export const replies = Object.freeze({
  ok: "OK\n",
  exists: "Datei vorhanden / falsches Passwort\n",
  wrongPassword: "Passwort - Fehler\n",
  fileError: "Datei - Fehler\n",
  writeError: "Schreib - Fehler\n",
  noContentLength: "CGI - Fehler\nCONTENT_LENGTH nicht gesetzt!\n",
  // The document manager's own.
  conflict: "Konflikt - inzwischen anders gespeichert\n",
  unknownVersion: "Version - Fehler\n",
  badRequest: "Anfrage - Fehler\n",
  versionsDropped: "OK\nVersionen verworfen\n",
});

// The server reads at most this many bytes of a name or password line.
export const lineLimit = 100;

function bytes(value, what) {
  if (typeof value === "string") return encoder.encode(value);
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  throw new TypeError(`${what} must be a string, Uint8Array or ArrayBuffer`);
}

// A name or password is one line of the body: a newline in it would end the
// line early and turn the rest into the next field.
function line(value, what) {
  if (typeof value !== "string") throw new TypeError(`${what} must be a string`);
  if (value.includes("\n")) throw new RangeError(`${what} must not contain a newline`);
  return encoder.encode(value + "\n");
}

function concat(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// The file name the server stores a name under, as bytes without ".fsm":
// the line's first 100 bytes up to a NUL, every byte from 0x01 to 0x2F,
// 0x5B to 0x60 and 0x7B to 0x7F as "_". Names with the same store name are
// one document ("a.b", "a b" and "a_b").
export function storeName(name) {
  const raw = encoder.encode(name).subarray(0, lineLimit);
  const nul = raw.indexOf(0);
  const out = Uint8Array.from(nul < 0 ? raw : raw.subarray(0, nul));
  for (let i = 0; i < out.length; i++) {
    const b = out[i];
    if (b <= 0x2f || (b >= 0x5b && b <= 0x60) || (b >= 0x7b && b <= 0x7f)) out[i] = 0x5f;
  }
  return out;
}

// Why a request ended without a reply: the caller's AbortSignal fired.
// sent says how much of the body had gone out: "none" (nothing, e.g. while
// keys were derived), "part" (the request was under way) or "all" (the whole
// body was sent, the reply had not come). A program stores nothing from a
// body cut short, so after "none" the server holds what it held; after
// "part" or "all" it holds either that or the whole new content.
export class Cancelled extends Error {
  constructor(sent) {
    super(`cancelled (${sent === "none" ? "nothing sent" : sent === "all" ? "the body was sent" : "during the request"})`);
    this.name = "AbortError";
    this.sent = sent;
  }
}

// The server did not answer (refused, reset, offline). A TypeError, as
// fetch's own.
export class NetworkError extends TypeError {
  constructor(cause) {
    super("network error", { cause });
    this.name = "NetworkError";
  }
}

function notCancelled(signal) {
  if (signal?.aborted) throw new Cancelled("none");
}

// Sends the body's parts and returns the reply's bytes, or a reply text
// naming the HTTP status when the server did not run the program.
// onProgress(done, total, phase) hears of the reply as it arrives
// ("receive"); for a body with content (upload true) with XMLHttpRequest
// at hand (a browser) the request runs as an XHR, which reports the upload
// too ("send") and sends the parts as a Blob, which the browser reads by
// itself (a big array buffer it would copy on the page's thread). signal
// (an AbortSignal) cancels the request: it rejects with Cancelled.
async function post(fetchFn, url, parts, onProgress, signal, upload = false) {
  notCancelled(signal);
  if (onProgress && upload && typeof XMLHttpRequest === "function") {
    return postWithProgress(url, parts, onProgress, signal);
  }
  const body = concat(parts);
  let response;
  let data;
  try {
    response = await fetchFn(url, {
      method: "POST",
      headers: { "Content-Type": "application/octet-stream" },
      body,
      cache: "no-store",
      credentials: "same-origin",
      referrerPolicy: "no-referrer",
      signal,
    });
    data = await readBody(response, onProgress);
  } catch (e) {
    if (signal?.aborted) throw new Cancelled(response ? "all" : "part");
    throw e instanceof TypeError ? new NetworkError(e) : e;
  }
  if (response.status !== 200) {
    return { data: null, failure: `HTTP ${response.status} ${response.statusText}`.trim() + "\n" };
  }
  return { data, failure: null };
}

// A reply's bytes, read as they arrive: into one array of the announced
// length, piece by piece, so no single step copies all of a big reply.
async function readBody(response, onProgress) {
  if (!response.body?.getReader) return new Uint8Array(await response.arrayBuffer());
  const announced = Number(response.headers.get("content-length") ?? "");
  const total = Number.isSafeInteger(announced) && announced > 0 ? announced : 0;
  let out = total ? new Uint8Array(total) : null;
  const pieces = [];
  let at = 0;
  const reader = response.body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (out && at + value.length <= total) out.set(value, at);
    else {
      if (out) pieces.push(out.subarray(0, at));
      out = null;
      pieces.push(value);
    }
    at += value.length;
    onProgress?.(at, total, "receive");
  }
  return out ? out.subarray(0, at) : concat(pieces);
}

function postWithProgress(url, parts, onProgress, signal) {
  const body = new Blob(parts);
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    let sent = "part";
    const cancel = () => xhr.abort();
    signal?.addEventListener("abort", cancel, { once: true });
    const done = () => signal?.removeEventListener("abort", cancel);
    xhr.open("POST", url);
    xhr.responseType = "arraybuffer";
    xhr.setRequestHeader("Content-Type", "application/octet-stream");
    xhr.upload.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : body.size, "send");
    xhr.upload.onload = () => (sent = "all");
    xhr.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : 0, "receive");
    xhr.onerror = () => {
      done();
      reject(new NetworkError());
    };
    xhr.onabort = () => {
      done();
      reject(new Cancelled(sent));
    };
    xhr.onload = () => {
      done();
      const data = new Uint8Array(xhr.response ?? new ArrayBuffer(0));
      if (xhr.status !== 200) {
        resolve({ data: null, failure: `HTTP ${xhr.status} ${xhr.statusText}`.trim() + "\n" });
      } else {
        resolve({ data, failure: null });
      }
    };
    xhr.send(body);
  });
}

// ---------------------------------------------------------------------------
// End-to-end encryption, format version 1.
//
// From the user's password and the document's store name one PBKDF2-SHA-256
// run (600,000 iterations) gives a 256-bit master secret. HKDF-SHA-256 turns
// it into two unrelated values:
//   - the authentication password, base64url of 32 bytes (43 characters),
//     which is what the server stores and checks in place of the user's;
//   - for each save, an AES-256-GCM key, with a random 16-byte salt kept in
//     the document.
// The stored content is
//   "FSMENC" (6 bytes) | version 0x01 | salt (16) | nonce (12) | AES-GCM ciphertext and 16-byte tag
// with the first 35 bytes as additional data, so a change to any byte is
// detected. A stolen file gives a guesser the authentication password and
// the ciphertext; checking one guess costs a full PBKDF2 run.

export const encryption = Object.freeze({
  magic: "FSMENC",
  version: 1,
  iterations: 600000,
  saltBytes: 16,
  nonceBytes: 12,
  headerBytes: 35,
  tagBytes: 16,
});

const magicBytes = encoder.encode(encryption.magic);

// Why a document could not be decrypted. code: "not-encrypted" (no fsm
// encryption header), "version" (a newer format), "tampered" (the content
// was changed, or the key is not the one it was encrypted with).
export class DecryptError extends Error {
  constructor(code, message) {
    super(message);
    this.name = "DecryptError";
    this.code = code;
  }
}

// Browsers (in a secure context) and Node 19 and later have WebCrypto as
// globalThis.crypto; Node 18, Debian 12's, has it only in node:crypto.
const webCrypto = globalThis.crypto?.subtle ? globalThis.crypto
  : typeof process !== "undefined" && process.versions?.node ? (await import("node:crypto")).webcrypto
  : undefined;

function subtle() {
  const s = webCrypto?.subtle;
  if (!s) {
    throw new Error("WebCrypto is not available here: end-to-end encryption needs a secure context (HTTPS or localhost)");
  }
  return s;
}

export function encryptionAvailable() {
  return !!webCrypto?.subtle;
}

function base64url(data) {
  let s = "";
  for (const b of data) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// Derives the keys of one document: {authPassword, secret}. secret is an
// HKDF key for encryptContent and decryptContent. The name counts as its
// store name, so every spelling of one document derives the same keys.
export async function deriveKeys(name, password) {
  if (typeof password !== "string") throw new TypeError("password must be a string");
  const s = subtle();
  const salt = concat([encoder.encode("fsm e2e v1 name\0"), storeName(name)]);
  const pw = await s.importKey("raw", encoder.encode(password), "PBKDF2", false, ["deriveBits"]);
  const master = await s.deriveBits({ name: "PBKDF2", hash: "SHA-256", salt, iterations: encryption.iterations }, pw, 256);
  const secret = await s.importKey("raw", master, "HKDF", false, ["deriveBits", "deriveKey"]);
  const auth = await s.deriveBits(
    { name: "HKDF", hash: "SHA-256", salt: new Uint8Array(0), info: encoder.encode("fsm e2e v1 auth") }, secret, 256);
  return { authPassword: base64url(new Uint8Array(auth)), secret };
}

function contentKey(secret, salt, usage) {
  return subtle().deriveKey(
    { name: "HKDF", hash: "SHA-256", salt, info: encoder.encode("fsm e2e v1 content") },
    secret, { name: "AES-GCM", length: 256 }, false, [usage]);
}

// True when data starts like an encrypted document (any version).
export function isEncrypted(data) {
  return data.length >= magicBytes.length + 1 && magicBytes.every((b, i) => data[i] === b);
}

// Encrypts content (string or bytes) with keys from deriveKeys: a fresh
// random salt and nonce each time.
export async function encryptContent(keys, content) {
  const plain = bytes(content, "content");
  const header = new Uint8Array(encryption.headerBytes);
  header.set(magicBytes, 0);
  header[magicBytes.length] = encryption.version;
  const salt = header.subarray(7, 7 + encryption.saltBytes);
  const nonce = header.subarray(7 + encryption.saltBytes, encryption.headerBytes);
  webCrypto.getRandomValues(salt);
  webCrypto.getRandomValues(nonce);
  const key = await contentKey(keys.secret, salt, "encrypt");
  const sealed = await subtle().encrypt({ name: "AES-GCM", iv: nonce, additionalData: header, tagLength: 128 }, key, plain);
  return concat([header, new Uint8Array(sealed)]);
}

// Decrypts what encryptContent made; throws a DecryptError, never returns
// bytes it cannot vouch for.
export async function decryptContent(keys, data) {
  if (!isEncrypted(data)) throw new DecryptError("not-encrypted", "the document is not end-to-end encrypted by fsm");
  if (data[magicBytes.length] !== encryption.version) {
    throw new DecryptError("version", `the document uses encryption format ${data[magicBytes.length]}, this client knows ${encryption.version}`);
  }
  if (data.length < encryption.headerBytes + encryption.tagBytes) {
    throw new DecryptError("tampered", "the encrypted document is cut short");
  }
  const header = data.subarray(0, encryption.headerBytes);
  const salt = header.subarray(7, 7 + encryption.saltBytes);
  const nonce = header.subarray(7 + encryption.saltBytes);
  const key = await contentKey(keys.secret, salt, "decrypt");
  try {
    const plain = await subtle().decrypt(
      { name: "AES-GCM", iv: nonce, additionalData: header, tagLength: 128 }, key, data.subarray(encryption.headerBytes));
    return new Uint8Array(plain);
  } catch {
    throw new DecryptError("tampered", "the encrypted document was changed, or the key does not fit");
  }
}

// ---------------------------------------------------------------------------
// SHA-256, as the manager's save-if names the stored content: WebCrypto's
// where there is one, otherwise this plain one (a page served over plain
// HTTP has no WebCrypto).

const sha256K = Uint32Array.from([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
  0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
  0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
  0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
  0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
  0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
  0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
  0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
]);

// The fallback, exported for its test: the digest of data as 32 bytes.
export function plainSha256(data) {
  const h = Uint32Array.from([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
  const padded = new Uint8Array(((data.length + 9 + 63) >> 6) << 6);
  padded.set(data);
  padded[data.length] = 0x80;
  const view = new DataView(padded.buffer);
  view.setUint32(padded.length - 8, Math.floor(data.length / 0x20000000));
  view.setUint32(padded.length - 4, (data.length * 8) >>> 0);
  const w = new Uint32Array(64);
  const rotr = (x, n) => (x >>> n) | (x << (32 - n));
  for (let at = 0; at < padded.length; at += 64) {
    for (let i = 0; i < 16; i++) w[i] = view.getUint32(at + 4 * i);
    for (let i = 16; i < 64; i++) {
      const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
      const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
      w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
    }
    let [a, b, c, d, e, f, g, k] = h;
    for (let i = 0; i < 64; i++) {
      const t1 = (k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + sha256K[i] + w[i]) | 0;
      const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) | 0;
      k = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
    }
    [a, b, c, d, e, f, g, k].forEach((v, i) => { h[i] = (h[i] + v) | 0; });
  }
  const digest = new Uint8Array(32);
  for (let i = 0; i < 32; i++) digest[i] = (h[i >> 2] >>> (24 - 8 * (i & 3))) & 0xff;
  return digest;
}

// The lowercase hex SHA-256 of data (string or bytes).
export async function contentHash(data) {
  const b = bytes(data, "data");
  const digest = webCrypto?.subtle ? new Uint8Array(await webCrypto.subtle.digest("SHA-256", b)) : plainSha256(b);
  return Array.from(digest, (x) => x.toString(16).padStart(2, "0")).join("");
}

// Gives a load's result its text, the content read as UTF-8, decoded when
// first read and then kept.
function withText(result) {
  let text;
  return Object.defineProperty(result, "text", {
    enumerable: true,
    get: () => (text ??= decoder.decode(result.content)),
  });
}

export function createClient({
  saveUrl = defaultUrls.saveUrl,
  loadUrl = defaultUrls.loadUrl,
  manageUrl = defaultUrls.manageUrl,
  fetch: fetchFn = (...args) => globalThis.fetch(...args),
  // What encrypts, decrypts and hashes content: a page may run these
  // elsewhere (in a worker) as long as they do what encryptContent,
  // decryptContent and contentHash do.
  crypt = { encrypt: encryptContent, decrypt: decryptContent, hash: contentHash },
} = {}) {
  async function saveRaw(name, password, data, onProgress, signal) {
    const parts = [line(name, "name"), line(password, "password"), data];
    const { data: reply, failure } = await post(fetchFn, saveUrl, parts, onProgress, signal, true);
    if (failure) return { ok: false, reply: failure };
    const text = decoder.decode(reply);
    return { ok: text === replies.ok, reply: text };
  }

  async function loadRaw(name, password, onProgress, signal) {
    const parts = [line(name, "name"), line(password, "password")];
    const { data, failure } = await post(fetchFn, loadUrl, parts, onProgress, signal);
    if (failure) return { ok: false, reply: failure, stored: null };
    const ok = data.length >= 3 && data[0] === 0x4f && data[1] === 0x4b && data[2] === 0x0a; // "OK\n"
    if (!ok) return { ok: false, reply: decoder.decode(data), stored: null };
    return { ok: true, reply: replies.ok, stored: data.subarray(3) };
  }

  // Stores content under name. Resolves to {ok, reply, stored}: ok is true
  // when the server answered "OK\n"; reply is the server's reply text;
  // stored the bytes sent as the content (the ciphertext when encrypted).
  // options: encrypted (true: end-to-end encrypted), keys (from deriveKeys,
  // saves a derivation), onProgress(done, total, phase), signal (an
  // AbortSignal: the call then rejects with Cancelled).
  async function saveDocument(name, password, content, options = {}) {
    let data = bytes(content, "content");
    let pw = password;
    line(name, "name");
    line(password, "password");
    if (options.encrypted) {
      const keys = options.keys ?? (await deriveKeys(name, password));
      notCancelled(options.signal);
      data = await crypt.encrypt(keys, data);
      pw = keys.authPassword;
    }
    const r = await saveRaw(name, pw, data, options.onProgress, options.signal);
    return { ...r, stored: data };
  }

  // Fetches a document. Resolves to {ok, reply, content, text, encrypted,
  // stored, problem}: on success reply is "OK\n", content the document's
  // bytes and text those bytes read as UTF-8; stored is what the server
  // holds (the ciphertext when encrypted). Otherwise reply is the server's
  // reply text and content is empty; problem is a DecryptError's code when
  // the server handed out the document but it could not be decrypted.
  // options.encrypted: false (default) loads with the password as given,
  // true with the derived one and decrypts, "auto" with the derived one
  // first and with the password as given only after a "Passwort - Fehler"
  // reply, so the server never sees the real password of an encrypted
  // document (without Web Crypto "auto" is false). keys, onProgress and
  // signal as for saveDocument. text is decoded when first read: a page
  // that only shows a big document's kind never decodes it.
  async function loadDocument(name, password, options = {}) {
    let mode = options.encrypted ?? false;
    if (mode === "auto" && !encryptionAvailable()) mode = false;
    const { onProgress, signal } = options;
    const empty = { content: new Uint8Array(0), encrypted: false, stored: null, problem: null };
    line(name, "name");
    line(password, "password");
    if (mode !== false) {
      const keys = options.keys ?? (await deriveKeys(name, password));
      notCancelled(signal);
      const r = await loadRaw(name, keys.authPassword, onProgress, signal);
      if (r.ok) {
        try {
          const content = await crypt.decrypt(keys, r.stored);
          return withText({ ...empty, ok: true, reply: r.reply, content, encrypted: true, stored: r.stored });
        } catch (e) {
          if (!(e instanceof DecryptError)) throw e;
          return withText({ ...empty, ok: false, reply: r.reply, encrypted: true, stored: r.stored, problem: e.code });
        }
      }
      if (mode === true || r.reply !== replies.wrongPassword) return withText({ ...empty, ok: false, reply: r.reply });
    }
    const r = await loadRaw(name, password, onProgress, signal);
    if (!r.ok) return withText({ ...empty, ok: false, reply: r.reply });
    return withText({ ...empty, ok: true, reply: r.reply, content: r.stored, stored: r.stored });
  }

  // One request of the document manager: {ok, reply, data}; data holds what
  // follows "OK\n" on success.
  async function manageRaw(name, password, action, argument, content, onProgress, signal) {
    const parts = [line(name, "name"), line(password, "password"), line(action, "action")];
    if (argument !== undefined) parts.push(line(argument, "line 4"));
    if (content) parts.push(content);
    const { data, failure } = await post(fetchFn, manageUrl, parts, onProgress, signal, !!content);
    if (failure) return { ok: false, reply: failure, data: null };
    const ok = data.length >= 3 && data[0] === 0x4f && data[1] === 0x4b && data[2] === 0x0a;
    return { ok, reply: ok ? replies.ok : decoder.decode(data), data: ok ? data.subarray(3) : null };
  }

  // The password the server holds: the derived one for an encrypted
  // document. A signal that fired meanwhile ends the call before anything is
  // sent (Cancelled "none").
  async function serverPassword(name, password, options) {
    notCancelled(options.signal);
    if (!options.encrypted) return { pw: password, keys: null };
    const keys = options.keys ?? (await deriveKeys(name, password));
    notCancelled(options.signal);
    return { pw: keys.authPassword, keys };
  }

  // Saves content only if the stored document is still the one last seen:
  // lastSeen is the stored bytes a load or save gave (its .stored), or null
  // when the name must not exist yet. Resolves to {ok, conflict, reply,
  // stored}; on a conflict nothing changed. options as for saveDocument
  // (signal included).
  async function saveIf(name, password, content, lastSeen, options = {}) {
    let data = bytes(content, "content");
    const { pw, keys } = await serverPassword(name, password, options);
    if (keys) data = await crypt.encrypt(keys, data);
    const condition = lastSeen == null ? "-" : await (crypt.hash ?? contentHash)(lastSeen);
    const r = await manageRaw(name, pw, "save-if", condition, data, options.onProgress, options.signal);
    return { ok: r.ok, conflict: r.reply === replies.conflict, reply: r.reply, stored: data };
  }

  // The kept earlier versions, newest first: {ok, reply, versions: [{id,
  // size, sha256, time}]}; size and sha256 are of the stored bytes, time a Date.
  // options: encrypted, keys, signal (as for saveDocument; so for every
  // action below).
  async function listVersions(name, password, options = {}) {
    const { pw } = await serverPassword(name, password, options);
    const r = await manageRaw(name, pw, "versions", undefined, null, undefined, options.signal);
    if (!r.ok) return { ok: false, reply: r.reply, versions: [] };
    const versions = decoder.decode(r.data).split("\n").filter((l) => l).map((l) => {
      const [id, size, sha256, time] = l.split(" ");
      return { id, size: Number(size), sha256, time: new Date(Number(time) * 1000) };
    });
    return { ok: true, reply: r.reply, versions };
  }

  // One version's content, as loadDocument gives a document's (decrypted
  // when options.encrypted).
  async function loadVersion(name, password, id, options = {}) {
    const { pw, keys } = await serverPassword(name, password, options);
    const empty = { content: new Uint8Array(0), stored: null, problem: null };
    const r = await manageRaw(name, pw, "load-version", String(id), null, options.onProgress, options.signal);
    if (!r.ok) return withText({ ...empty, ok: false, reply: r.reply });
    let content = r.data;
    if (keys) {
      try {
        content = await crypt.decrypt(keys, r.data);
      } catch (e) {
        if (!(e instanceof DecryptError)) throw e;
        return withText({ ...empty, ok: false, reply: r.reply, stored: r.data, problem: e.code });
      }
    }
    return withText({ ...empty, ok: true, reply: r.reply, content, stored: r.data });
  }

  // Makes version id the document again; what it replaces becomes the
  // newest version. Resolves to {ok, reply}. Cancelled after "none": nothing
  // changed; after "part" or "all": restored whole or not at all.
  async function restoreVersion(name, password, id, options = {}) {
    const { pw } = await serverPassword(name, password, options);
    const r = await manageRaw(name, pw, "restore", String(id), null, undefined, options.signal);
    return { ok: r.ok, reply: r.reply };
  }

  // New password and new content at once: a password change, encryption on
  // (options.newEncrypted) or off, re-encryption. options.encrypted tells
  // whether the document is encrypted now. With another password every
  // earlier version goes (versionsDropped). Resolves to {ok, reply,
  // versionsDropped, stored}. Cancelled after "part" or "all": the server
  // holds the old password and content or the new ones, whole.
  async function replaceDocument(name, password, newPassword, content, options = {}) {
    line(newPassword, "new password");
    const { pw } = await serverPassword(name, password, options);
    let data = bytes(content, "content");
    let newPw = newPassword;
    if (options.newEncrypted) {
      const keys = options.newKeys ?? (await deriveKeys(name, newPassword));
      notCancelled(options.signal);
      data = await crypt.encrypt(keys, data);
      newPw = keys.authPassword;
    }
    notCancelled(options.signal);
    const r = await manageRaw(name, pw, "replace", newPw, data, options.onProgress, options.signal);
    const dropped = r.ok && r.data && decoder.decode(r.data) === replies.versionsDropped.slice(3);
    return { ok: r.ok, reply: dropped ? replies.versionsDropped : r.reply, versionsDropped: !!dropped, stored: data };
  }

  // Removes the document and all its versions. Resolves to {ok, reply}.
  // Cancelled after "part" or "all": deleted or left as it was.
  async function deleteDocument(name, password, options = {}) {
    const { pw } = await serverPassword(name, password, options);
    const r = await manageRaw(name, pw, "delete", undefined, null, undefined, options.signal);
    return { ok: r.ok, reply: r.reply };
  }

  return { saveDocument, loadDocument, saveIf, listVersions, loadVersion, restoreVersion, replaceDocument, deleteDocument };
}

const client = createClient();
export const saveDocument = client.saveDocument;
export const loadDocument = client.loadDocument;
export const saveIf = client.saveIf;
export const listVersions = client.listVersions;
export const loadVersion = client.loadVersion;
export const restoreVersion = client.restoreVersion;
export const replaceDocument = client.replaceDocument;
export const deleteDocument = client.deleteDocument;
