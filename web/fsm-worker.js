// SPDX-License-Identifier: ISC
// fsm-worker.js: the page's work on a whole document (is it UTF-8, are two
// versions the same bytes), run in a worker so that a big document never
// holds up the page. The page imports the same jobs to run them itself
// where no worker starts (an old site without this file).
//
//   const worker = new Worker("fsm-worker.js", { type: "module" });
//   worker.postMessage({ id: 1, job: "isUtf8", args: [bytes] });
//   // answers { id: 1, result: true } or { id: 1, error: "message" }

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
};

const inWorker = typeof WorkerGlobalScope === "function" && globalThis instanceof WorkerGlobalScope;
if (inWorker) {
  globalThis.onmessage = ({ data: { id, job, args } }) => {
    try {
      globalThis.postMessage({ id, result: jobs[job](...args) });
    } catch (e) {
      globalThis.postMessage({ id, error: String(e?.message ?? e) });
    }
  };
}
