// Opening a long thread from the cache: a book whose thread holds 5,000 cached messages against one whose thread
// holds 50, in the real window, in both drawing modes. The app starts signed in on a third book; the watch in the
// page then chooses one of the two books in the sidebar and notes the page's clock when the shown list empties
// (the chat store empties it as it starts reading the thread's cache) and in the second animation frame after
// the thread's last message is in the DOM; then the other book. Five app starts per mode, the order alternating.
// Prints the medians of both, from the click and from the cache read, and their ratio.
// Run by hand: xvfb-run -a -s "-screen 0 1920x1080x24" node bench/thread_open.mjs [--mode uncomposited|composited] [--runs n]
import { rm } from "node:fs/promises";
import { callService, makeDataHome, startService } from "../tests/e2e/lib/app.mjs";
import { median, option } from "./lib/app_session.mjs";
import { benchThread, launch, signInThroughPage, waitIn, writeStore } from "./lib/timed_app.mjs";

const RUNS = option("runs", 5);
// One drawing mode (--mode uncomposited|composited), or both.
const MODES = option("mode", null) ? [option("mode")] : ["uncomposited", "composited"];
const SIZES = [5000, 50];
const enc = encodeURIComponent;

/** In the page: chooses the book titled `title` and answers the clock at the click, at the list's emptying and when drawn. */
function openBook(title, count) {
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  return new Promise((resolve, reject) => {
    const button = [...document.querySelectorAll("ul.sidebar-books button.sidebar-book")].find((b) => b.innerText.trim() === title);
    if (!button) {
      reject(new Error(`no book ${title}`));
      return;
    }
    const times = { click: 0, emptied: 0, first: 0, drawn: 0, busy: 0, longest: 0 };
    // How long the page's main thread was busy meanwhile: the gaps over 10 ms between turns of a message loop.
    const channel = new MessageChannel();
    let lastTurn = performance.now();
    let sampling = true;
    channel.port1.onmessage = () => {
      const now = performance.now();
      const gap = now - lastTurn;
      if (gap > 10) {
        times.busy += gap;
        times.longest = Math.max(times.longest, gap);
      }
      lastTurn = now;
      if (sampling) channel.port2.postMessage(0);
    };
    channel.port2.postMessage(0);
    const last = `article.message[aria-posinset="${count}"][aria-setsize="${count}"]`;
    const check = () => {
      if (!times.emptied && document.querySelector("article.message") === null) times.emptied = Date.now();
      if (times.emptied && !times.first && document.querySelector("article.message")) times.first = Date.now();
      if (times.emptied && document.querySelector(last)) {
        observer.disconnect();
        sampling = false;
        void frame()
          .then(frame)
          .then(() => resolve({ ...times, drawn: Date.now() }));
      }
    };
    const observer = new MutationObserver(check);
    observer.observe(document, { childList: true, subtree: true, attributes: true });
    times.click = Date.now();
    button.click();
  });
}

const service = await startService();
const homes = [];
try {
  await callService(service.url, "POST", "/__control/reset", { body: { seed: "billing-off" } });
  const { cookie } = await callService(service.url, "POST", "/api/auth/login", { body: { username: "writer", password: "writer-pass" } });
  const call = async (method, url, body) => (await callService(service.url, method, url, { cookie, body })).json;
  const first = (await call("GET", "/api/init")).workspaces[0].workspace_id;
  const [firstThread] = (await call("GET", `/api/workspaces/${enc(first)}/bootstrap`)).threads;
  const entries = { __last__: { workspaceId: first, threadId: firstThread.thread_id } };
  const books = {};
  for (const count of SIZES) {
    const title = `${count} 条消息`;
    const ws = (await call("POST", "/api/workspaces", { title })).workspace_id;
    const thread = await call("POST", "/api/threads", { workspace_id: ws, session_name: "长对话" });
    entries[`msg:${ws}:${thread.thread_id}`] = { messages: benchThread(count, `open-${count}`), savedAt: new Date().toISOString() };
    books[count] = { title, key: `msg:${ws}:${thread.thread_id}` };
  }
  const cacheBytes = Buffer.byteLength(JSON.stringify(entries));
  for (const mode of MODES) {
    // A signed-in folder: signed in once through the page.
    const home = await makeDataHome();
    homes.push(home);
    await writeStore(home, entries);
    const signing = await launch(home, { serverUrl: service.url, mode });
    try {
      await waitIn(signing.browser, () => location.pathname === "/login" && document.querySelector("button.auth-button") !== null, "the sign-in page");
      await signInThroughPage(signing.browser);
      await waitIn(signing.browser, () => location.pathname === "/" && document.querySelector("ul.sidebar-books button.sidebar-book") !== null, "the main page");
    } finally {
      await signing.stop();
    }
    const samples = Object.fromEntries(SIZES.map((n) => [n, { fromClick: [], fromRead: [], toFirst: [], busy: [], longest: [], read: [], listRead: [] }]));
    const load = (await import("node:fs/promises")).readFile("/proc/loadavg", "utf8");
    console.log(`\n== ${mode} (load ${(await load).split(" ").slice(0, 3).join(" ")}; store of ${(cacheBytes / 1e6).toFixed(1)} MB)`);
    for (let run = 0; run < RUNS; run++) {
      // The app reopens the book chosen last; each start begins on the third book again.
      await writeStore(home, entries);
      const app = await launch(home, { mode });
      try {
        await waitIn(app.browser, () => location.pathname === "/" && document.querySelectorAll("ul.sidebar-books button.sidebar-book").length >= 3, "the main page");
        await new Promise((r) => setTimeout(r, 1500));
        const order = run % 2 ? [...SIZES].reverse() : SIZES;
        for (const count of order) {
          const t = await app.browser.execute(openBook, books[count].title, count);
          samples[count].fromClick.push(t.drawn - t.click);
          samples[count].fromRead.push(t.drawn - t.emptied);
          samples[count].toFirst.push(t.first - t.emptied);
          samples[count].busy.push(t.busy);
          samples[count].longest.push(t.longest);
          await new Promise((r) => setTimeout(r, 1000));
        }
        // The cache read alone, both ways: the thread's entry as JSON text in pieces over the bridge, joined and
        // parsed; and as the page reads it now, its messages as JSON a piece at a time, no text to parse again
        // (-1 where the host does not answer such a read).
        for (const count of SIZES) {
          const [text, list] = await app.browser.execute(async (key) => {
            const ipc = window.__QUELT_IPC__;
            const rid = await ipc.invoke("plugin:store|load", { path: "sessions/writer.store" });
            const timed = async (args, take) => {
              const started = performance.now();
              const pieces = [];
              for (let from = 0; from !== null; ) {
                const answer = await ipc.invoke("plugin:store|get", { rid, key, from, bytes: 2 * 1024 * 1024, ...args });
                pieces.push(answer);
                from = answer.next ?? null;
              }
              return take(pieces)?.length > 0 ? performance.now() - started : -1;
            };
            return [
              await timed({ read: "bench" }, (pieces) => JSON.parse(pieces.map((p) => p.text).join("")).messages),
              await timed({ read: "bench-list", items: "messages" }, (pieces) => (pieces.every((p) => Array.isArray(p.items)) ? pieces.flatMap((p) => p.items) : null)),
            ];
          }, books[count].key);
          samples[count].read.push(text);
          samples[count].listRead.push(list);
        }
      } finally {
        await app.stop();
      }
    }
    const big = samples[SIZES[0]];
    const small = samples[SIZES[1]];
    for (const count of SIZES) {
      const s = samples[count];
      console.log(`  ${String(count).padStart(5)} messages   cache read → last message drawn ${median(s.fromRead).toFixed(0)} ms   click → drawn ${median(s.fromClick).toFixed(0)} ms   (medians of ${s.fromRead.length})`);
      console.log(`                   cache read → first message in the DOM ${median(s.toFirst).toFixed(0)} ms; page busy ${median(s.busy).toFixed(0)} ms from the click, longest ${median(s.longest).toFixed(0)} ms`);
      console.log(`                   the store's answer alone (get over the bridge) ${median(s.read).toFixed(0)} ms as text, ${median(s.listRead).toFixed(0)} ms as a list`);
    }
    const ratio = median(big.fromRead) / median(small.fromRead);
    console.log(`  5,000 / 50: ${ratio.toFixed(2)}× from the cache read, ${(median(big.fromClick) / median(small.fromClick)).toFixed(2)}× from the click (≤ 2×: ${ratio <= 2 ? "met" : "missed"})`);
  }
} finally {
  await service.stop();
  for (const home of homes) await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }).catch(() => {});
}
