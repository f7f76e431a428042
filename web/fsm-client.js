// fsm-client.js: saves and loads fsm documents from a web page or any
// JavaScript runtime with fetch.
//
//   import { saveDocument, loadDocument } from "./fsm-client.js";
//   const saved = await saveDocument("notes", "secret", "text or bytes");
//   // saved.ok, saved.reply ("OK\n" or the server's complaint)
//   const loaded = await loadDocument("notes", "secret");
//   // loaded.ok, loaded.content (Uint8Array), loaded.text, loaded.reply
//
// Both programs take a request body of bytes: the name line, the password
// line, then (for a save) the content. Strings are sent as UTF-8, a
// Uint8Array or ArrayBuffer as it is. Other base URLs: createClient().

const encoder = new TextEncoder();
const decoder = new TextDecoder();

export const defaultUrls = Object.freeze({
  saveUrl: "/fsm/fsmsave",
  loadUrl: "/cgi-bin/fsmload",
});

// The replies the programs give, as their exact text.
export const replies = Object.freeze({
  ok: "OK\n",
  exists: "Datei vorhanden / falsches Passwort\n",
  wrongPassword: "Passwort - Fehler\n",
  fileError: "Datei - Fehler\n",
  writeError: "Schreib - Fehler\n",
  noContentLength: "CGI - Fehler\nCONTENT_LENGTH nicht gesetzt!\n",
});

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

// Sends body and returns the reply's bytes, or a reply text naming the HTTP
// status when the server did not run the program.
async function post(fetchFn, url, body) {
  const response = await fetchFn(url, {
    method: "POST",
    headers: { "Content-Type": "application/octet-stream" },
    body,
    cache: "no-store",
  });
  const data = new Uint8Array(await response.arrayBuffer());
  if (response.status !== 200) {
    return { data: null, failure: `HTTP ${response.status} ${response.statusText}`.trim() + "\n" };
  }
  return { data, failure: null };
}

export function createClient({
  saveUrl = defaultUrls.saveUrl,
  loadUrl = defaultUrls.loadUrl,
  fetch: fetchFn = (...args) => globalThis.fetch(...args),
} = {}) {
  // Stores content under name. Resolves to {ok, reply}: ok is true when the
  // server answered "OK\n"; reply is the server's reply text.
  async function saveDocument(name, password, content) {
    const body = concat([line(name, "name"), line(password, "password"), bytes(content, "content")]);
    const { data, failure } = await post(fetchFn, saveUrl, body);
    if (failure) return { ok: false, reply: failure };
    const reply = decoder.decode(data);
    return { ok: reply === replies.ok, reply };
  }

  // Fetches a document. Resolves to {ok, reply, content, text}: on success
  // reply is "OK\n", content the stored bytes and text those bytes read as
  // UTF-8; otherwise reply is the server's reply text and content is empty.
  async function loadDocument(name, password) {
    const body = concat([line(name, "name"), line(password, "password")]);
    const { data, failure } = await post(fetchFn, loadUrl, body);
    if (failure) return { ok: false, reply: failure, content: new Uint8Array(0), text: "" };
    const ok = data.length >= 3 && data[0] === 0x4f && data[1] === 0x4b && data[2] === 0x0a; // "OK\n"
    if (!ok) return { ok: false, reply: decoder.decode(data), content: new Uint8Array(0), text: "" };
    const content = data.subarray(3);
    return { ok: true, reply: replies.ok, content, text: decoder.decode(content) };
  }

  return { saveDocument, loadDocument };
}

const client = createClient();
export const saveDocument = client.saveDocument;
export const loadDocument = client.loadDocument;
