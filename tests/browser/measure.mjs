// SPDX-License-Identifier: ISC
// What the browser tests measure in the page, for Playwright's and
// Puppeteer's pages alike (page.evaluate with one argument): the main
// thread's long tasks during an action, and big documents to act on.

export const MiB = 1 << 20;

// Long tasks on the page's main thread: Chromium reports them to a
// PerformanceObserver; every browser shows them as late timer ticks (a 5 ms
// heartbeat). Installed before the page's own script.
export function watchMainThread() {
  window.fsmLong = [];
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.fsmLong.push({ at: e.startTime, ms: e.duration });
    }).observe({ type: "longtask", buffered: true });
  } catch {} // a browser without long-task timing: the heartbeat alone
}

// Clicks a button in the page and resolves, once the action is done, to its
// milliseconds and the main thread's longest task and longest heartbeat gap
// meanwhile.
export function measuredClick(page, id) {
  return page.evaluate((id) => new Promise((resolve) => {
    const form = document.getElementById("form");
    const t0 = performance.now();
    let last = t0;
    let gap = 0;
    let beating = true;
    const beat = () => {
      const now = performance.now();
      gap = Math.max(gap, now - last - 5);
      last = now;
      if (beating) setTimeout(beat, 5);
    };
    setTimeout(beat, 5);
    const watch = new MutationObserver(() => {
      if (form.hasAttribute("aria-busy")) return;
      watch.disconnect();
      const t1 = performance.now();
      // One more beat, so a task that ends the action is counted too, and
      // time for the observer to hear of it.
      setTimeout(() => {
        beat();
        beating = false;
        const tasks = window.fsmLong.filter((e) => e.at + e.ms >= t0).map((e) => e.ms);
        resolve({
          ms: t1 - t0, gap, longest: tasks.length ? Math.max(...tasks) : null,
          over50: tasks.length, observed: PerformanceObserver.supportedEntryTypes?.includes("longtask") ?? false,
        });
      }, 100);
    });
    watch.observe(form, { attributes: true });
    document.getElementById(id).click();
  }), id);
}

// A 60 MiB document of printable ASCII, different for each seed: UTF-8
// throughout, so the page reads all of it to tell its kind.
export function bigText(size, seed) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = 32 + ((i + seed) % 95);
  return b;
}

// Puts bytes into the page's file input as a picked file would; the bytes
// are made in the page (seed as bigText's; crlf: lines of 80 bytes ending
// in "\r\n").
export function pickBigFile(page, size, seed, crlf = false) {
  return page.evaluate(({ size, seed, crlf }) => {
    const data = new Uint8Array(size);
    for (let i = 0; i < size; i++) data[i] = 32 + ((i + seed) % 95);
    for (let i = 79; crlf && i < size; i += 80) data.set([0x0d, 0x0a], i - 1);
    const picked = new DataTransfer();
    picked.items.add(new File([data], "gross.txt", { type: "text/plain" }));
    const input = document.getElementById("file");
    input.files = picked.files;
    input.dispatchEvent(new Event("change"));
  }, { size, seed, crlf });
}

// Clicks Cancel as soon as the status matches pattern (a RegExp), e.g. a
// transfer's first progress.
export function cancelWhenStatus(page, pattern) {
  return page.evaluate((source) => {
    const status = document.getElementById("status");
    const watch = new MutationObserver(() => {
      if (!new RegExp(source).test(status.textContent)) return;
      watch.disconnect();
      document.getElementById("cancel").click();
    });
    watch.observe(status, { childList: true, characterData: true, subtree: true });
  }, pattern.source);
}

// The figures of measuredClick as lines of text, after a title line.
export function figureLines(title, figures) {
  const f = (x) => (x === null ? "none" : `${x.toFixed(0)} ms`);
  return [title, ...figures.map((x) => `${x.what}: ${f(x.ms)} in all; longest task ${x.observed ? f(x.longest) : "not observable"}` +
    `${x.observed ? ` (${x.over50} over 50 ms)` : ""}, longest heartbeat gap ${f(x.gap)}`)];
}
