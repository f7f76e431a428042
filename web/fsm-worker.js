// SPDX-License-Identifier: ISC
// fsm-worker.js: the page's work on a whole document (is it UTF-8, its text,
// are two versions the same bytes, encrypting and decrypting it), run in a worker
// so that a big document never holds up the page. The page imports the same
// jobs to run them itself where no worker starts (an old site without this
// file).
//
//   const worker = new Worker("fsm-worker.js", { type: "module" });
//   // once started it says { ready: true }
//   worker.postMessage({ id: 1, job: "isUtf8", args: [bytes] });
//   // answers { id: 1, result: true } or { id: 1, error: "message", code }
//   // (code: a DecryptError's)
import { contentHash, decryptContent, encryptContent } from "./fsm-client.js";

const strictUtf8 = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });

export const jobs = {
  // True when data is valid UTF-8 throughout.
  isUtf8(data) {
    try {
      strictUtf8.decode(data);
      return true;
    } catch {
      return false;
    }
  },

  // The text of UTF-8 bytes (null when they are not UTF-8) and whether a
  // text area gives these bytes back exactly: no "\r", no NUL, no byte
  // order mark.
  asText(data) {
    let text;
    try {
      text = strictUtf8.decode(data);
    } catch {
      return { text: null, exact: false };
    }
    return { text, exact: !data.includes(0x0d) && !data.includes(0) && !text.startsWith("\ufeff") };
  },

  // True when a and b hold the same bytes.
  equal(a, b) {
    if (a.length !== b.length) return false;
    // Four bytes at a time where both reach a boundary together, then the rest.
    let i = 0;
    if ((a.byteOffset - b.byteOffset) % 4 === 0) {
      for (; i < a.length && (a.byteOffset + i) % 4 !== 0; i++) if (a[i] !== b[i]) return false;
      const n = (a.length - i) >> 2;
      const wa = new Int32Array(a.buffer, a.byteOffset + i, n);
      const wb = new Int32Array(b.buffer, b.byteOffset + i, n);
      for (let w = 0; w < n; w++) if (wa[w] !== wb[w]) return false;
      i += n << 2;
    }
    for (; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  },

  // As the client module's: keys from deriveKeys (a CryptoKey travels to a
  // worker as it is), the result a fresh Uint8Array.
  encrypt: encryptContent,
  decrypt: decryptContent,
  // The SHA-256 of the bytes as hex, as a save-if names the version it saw.
  hash: contentHash,
};

// A result that owns its whole buffer moves to the page instead of being
// copied there.
const movable = (r) => (r instanceof Uint8Array && r.byteOffset === 0 && r.byteLength === r.buffer.byteLength ? [r.buffer] : []);

const inWorker = typeof WorkerGlobalScope === "function" && globalThis instanceof WorkerGlobalScope;
if (inWorker) {
  globalThis.onmessage = async ({ data: { id, job, args } }) => {
    try {
      const result = await jobs[job](...args);
      globalThis.postMessage({ id, result }, movable(result));
    } catch (e) {
      globalThis.postMessage({ id, error: String(e?.message ?? e), code: e?.code });
    }
  };
  globalThis.postMessage({ ready: true });
}
