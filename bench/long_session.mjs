// A long session: runs in one window against the stand-in (prompts, stops, retries after a failed answer, book
// switches), then the growth from run 20 to the last run of the app's process-tree PSS and anonymous memory, the
// host's open descriptors and threads, and the event listeners the page keeps registered. Loopback only, ends by
// itself.
// Run by hand: xvfb-run -a -s "-screen 0 1920x1080x24" node bench/long_session.mjs [--runs 200] [--seed N]
//   [--env NAME=value,...] (added to the app's environment, which its web view processes inherit; with JSC_logGC=1
//   each sample also tells the page's script heap after its latest full collection)
import { fileURLToPath } from "node:url";
import { makeDataHome, startApp } from "../tests/e2e/lib/app.mjs";
import { GENERATE, sendPrompt, serviceControls } from "../tests/e2e/lib/conversation.mjs";
import { running } from "../tests/e2e/lib/pipeline.mjs";
import { chooseWorkspace, click, removeDataHome, signIn, waitForActiveWorkspace, waitForPath } from "../tests/e2e/lib/window.mjs";
import { hostPid, option, processStats, promptAndWait, seeded, startStandIn, windowState } from "./lib/app_session.mjs";

const BOOK = "新书";
const OTHER = "雾港来信";
const BASELINE_RUN = 20;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(check, ms, message) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check().catch(() => false)) return;
    await sleep(150);
  }
  throw new Error(message);
}

const runEnds = (browser) => until(async () => !(await running(browser)), 60_000, "a run never ended");
// New messages leave the list where it was, and a windowed list has no article far below the viewport: the
// reader scrolls down to the newest messages first. The list measures the articles it draws on the way and
// corrects its heights, which moves what lies below; and after a run or a book switch the thread's trace graphs
// come again and redraw its replies taller, well after the list looked settled. The reader waits until the list
// has stayed at its end, its height unchanged, for 12 frames and half a second (a click on a button the list
// still moves lands on another article); what comes later is caught where the reader looks for something
// (untilShown).
const toBottom = (browser) =>
  browser.execute(async () => {
    const list = document.querySelector(".message-list");
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    const deadline = performance.now() + 8000;
    let since = performance.now();
    for (let still = 0; (still < 12 || performance.now() - since < 500) && performance.now() < deadline; ) {
      const height = list.scrollHeight;
      list.scrollTop = height;
      await frame();
      await frame();
      const atEnd = list.scrollHeight - list.clientHeight - list.scrollTop <= 2;
      if (atEnd && list.scrollHeight === height) still += 1;
      else {
        still = 0;
        since = performance.now();
      }
    }
  });
/** Scrolls to the list's end until `selector` is in the page (a late redraw may carry the end away again). */
async function untilShown(browser, selector, ms, message) {
  await until(
    async () => {
      await toBottom(browser);
      return (await browser.$(selector)).isExisting();
    },
    ms,
    message,
  );
}
const lastReply = async (browser) => {
  await toBottom(browser);
  return browser.execute(() => ([...document.querySelectorAll("article.message.assistant")].at(-1)?.textContent ?? "").slice(0, 4000));
};

// From now on, keeps which listeners the page registers, so that those still registered on what is in the page
// (a window, a document, a connected element, or any target that is not an element) can be counted by
// "Target:type". A listener on an element the page has dropped goes with the element.
const trackListeners = (browser) =>
  browser.execute(() => {
    if (window.__listeners) return;
    const add = EventTarget.prototype.addEventListener;
    const remove = EventTarget.prototype.removeEventListener;
    const held = new WeakMap(); // target → Map(listener → Set of "type|capture"), so a repeated add counts once
    const targets = new Set(); // WeakRefs of every target given a listener
    const keyOf = (type, options) => `${type}|${typeof options === "boolean" ? options : !!options?.capture}`;
    EventTarget.prototype.addEventListener = function (type, listener, options) {
      if (listener) {
        let byListener = held.get(this);
        if (!byListener) {
          held.set(this, (byListener = new Map()));
          targets.add(new WeakRef(this));
        }
        const keys = byListener.get(listener) ?? new Set();
        const key = keyOf(type, options);
        keys.add(key);
        byListener.set(listener, keys);
        // Through the page's own method: this listener is the tracker's, not the page's.
        if (options?.signal) add.call(options.signal, "abort", () => keys.delete(key), { once: true });
      }
      return add.call(this, type, listener, options);
    };
    EventTarget.prototype.removeEventListener = function (type, listener, options) {
      if (listener) held.get(this)?.get(listener)?.delete(keyOf(type, options));
      return remove.call(this, type, listener, options);
    };
    window.__listeners = () => {
      const byKind = {};
      let live = 0;
      for (const ref of targets) {
        const target = ref.deref();
        if (!target) {
          targets.delete(ref);
          continue;
        }
        if (target instanceof Node && target !== document && !target.isConnected) continue;
        for (const keys of held.get(target).values()) {
          for (const key of keys) {
            const kind = `${target.constructor.name}:${key.split("|")[0]}`;
            byKind[kind] = (byKind[kind] ?? 0) + 1;
            live += 1;
          }
        }
      }
      return { live, byKind };
    };
  });
const listeners = (browser) => browser.execute(() => window.__listeners?.() ?? { live: 0, byKind: {} });
/** The kinds whose count differs between two samples, as "Target:type +n". */
const kindChanges = (from, to) =>
  [...new Set([...Object.keys(from), ...Object.keys(to)])]
    .map((kind) => [kind, (to[kind] ?? 0) - (from[kind] ?? 0)])
    .filter(([, n]) => n !== 0)
    .map(([kind, n]) => `${kind} ${n > 0 ? "+" : ""}${n}`)
    .join(", ");

/**
 * The page's script heap in the collector's log (JSC_logGC=1) since `from`: its full collections, the size the
 * latest left behind, and the largest size an eden collection left (what the old generation has grown to). The
 * log has a line pair per collection and heap; the page's heap is the largest one.
 */
export function collectorFigures(log, from = 0) {
  const open = new Map(); // heap → kind of the collection it started
  const heaps = new Map(); // heap → { full, afterFull, afterEden, largest }
  for (const line of log.slice(from).split("\n")) {
    const start = /^\[GC<(\w+)>: START \w \d+kb => (\w+)/.exec(line);
    if (start) {
      open.set(start[1], start[2]);
      continue;
    }
    const end = /^\[GC<(\w+)>: .* => (\d+)kb, p=/.exec(line);
    if (!end || !open.has(end[1])) continue;
    const kb = Number(end[2]);
    const heap = heaps.get(end[1]) ?? { full: 0, afterFull: null, afterEden: 0, largest: 0 };
    heaps.set(end[1], heap);
    if (open.get(end[1]) === "FullCollection") {
      heap.full += 1;
      heap.afterFull = kb;
    } else heap.afterEden = Math.max(heap.afterEden, kb);
    heap.largest = Math.max(heap.largest, kb);
    open.delete(end[1]);
  }
  const page = [...heaps.values()].sort((a, b) => b.largest - a.largest)[0];
  return page ? { full: page.full, afterFull: page.afterFull, afterEden: page.afterEden } : { full: 0, afterFull: null, afterEden: 0 };
}

/** What the page showed and the service received when a run failed, so the failure explains itself. */
async function failureContext(browser, svc) {
  const shown = await browser.execute(() => ({
    // The listener tracker is installed once, at the start: a page loaded again since has none.
    samePage: typeof window.__listeners === "function",
    running: !!document.querySelector("button.stop-button"),
    retryButtons: [...document.querySelectorAll("button")].filter((b) => b.textContent.includes("再试一次")).length,
    // A click on a disabled button reaches nothing and fails nowhere.
    retryDisabled: [...document.querySelectorAll("button")].filter((b) => b.textContent.includes("再试一次")).at(-1)?.disabled,
    // The list's last drawn items of any kind (a message that could not draw shows no article) and their count.
    last: [...document.querySelectorAll(".message-list [data-index]")].slice(-3).map((a) => `${a.dataset.index}/${a.className}: ${a.innerText.slice(0, 160)}`),
    articles: document.querySelectorAll("article.message").length,
    composer: document.querySelector(".chat-composer textarea")?.value,
    composerDisabled: document.querySelector(".chat-composer textarea")?.disabled,
    sendDisabled: document.querySelector(".chat-composer button[type=submit]")?.disabled,
    focus: `${document.activeElement?.tagName}.${document.activeElement?.className}`.slice(0, 120),
    cards: [...document.querySelectorAll("[data-testid]")].map((e) => e.getAttribute("data-testid")).filter((t) => /card|guide|transition/.test(t)),
    toasts: [...document.querySelectorAll("[data-sonner-toast]")].map((t) => t.innerText.slice(0, 80)),
  }));
  const sent = (await svc.streamRequests()).slice(-3).map((r) => [r.seq, r.at, r.status, r.faulted, String(r.body?.prompt ?? "").slice(0, 40)]);
  const faults = (await svc.call("GET", "/__control/faults")).json.filter((f) => f.times > 0);
  const recent = (await svc.requests()).slice(-12).map((r) => `${r.seq} ${r.at.slice(11, 23)} ${r.method} ${r.path} ${r.status}`);
  return JSON.stringify({ ...shown, sent, faults, recent });
}

/** Runs one action; a failure carries what the page showed and what the service received. */
export async function act(name, session, round) {
  try {
    await actions[name](session, round);
  } catch (error) {
    const context = await failureContext(session.browser, session.svc).catch((e) => `no context: ${e.message}`);
    await session.app?.screenshot(`long-session-run-${round}`).catch(() => undefined);
    // The page's console reaches the app's output under automation: a message that could not draw says why there.
    const pageConsole = (session.app?.driverLog() ?? "").split("\n").filter((line) => /CONSOLE|render failed/.test(line)).slice(-8);
    throw new Error(`run ${round} (${name}): ${error.message}: ${context}${pageConsole.length ? `\n--- page console ---\n${pageConsole.join("\n")}` : ""}`);
  }
}

// One run of the session. Each leaves the thread idle.
export const actions = {
  async prompt({ browser, svc }, round) {
    if (!(await promptAndWait(browser, svc, `#run:stage-rows 第${round}轮`, 60_000))) throw new Error(`run ${round} never ended`);
    await until(async () => (await lastReply(browser)).includes("故事40从雨夜开始"), 15_000, `run ${round}: the reply did not complete`);
  },
  async stop({ browser }, round) {
    await sendPrompt(browser, `#run:slow-stage 第${round}轮`);
    await until(() => running(browser), 15_000, `run ${round}: the run to stop never started`);
    await sleep(800);
    await browser.execute(() => document.querySelector("button.stop-button")?.click());
    await runEnds(browser);
  },
  async retry({ browser, svc }, round) {
    await svc.fault({ method: "POST", path: GENERATE, status: 503, body: { detail: "服务暂时不可用" }, times: 1 });
    await promptAndWait(browser, svc, `第${round}轮（先失败）`, 60_000);
    const before = await svc.lastLogged();
    // The failed reply is the thread's last article; an earlier failed reply may show the button too.
    const retryButton = '//article[@aria-posinset = @aria-setsize]//button[contains(normalize-space(), "再试一次")]';
    await untilShown(browser, retryButton, 20_000, "no 再试一次 to click");
    await click(browser, retryButton);
    await until(async () => (await svc.streamRequestsAfter(before)).length > 0, 15_000, "the retry sent nothing");
    await runEnds(browser);
  },
  async switch({ browser }) {
    await chooseWorkspace(browser, OTHER);
    await waitForActiveWorkspace(browser, OTHER);
    await chooseWorkspace(browser, BOOK);
    await waitForActiveWorkspace(browser, BOOK);
  },
};

export async function longSession({ runs = 200, seed = Date.now() % 100000, settleMs = 35_000, env = {}, log = console.log } = {}) {
  if (runs <= BASELINE_RUN) throw new Error(`runs must be more than ${BASELINE_RUN}`);
  const rand = seeded(seed);
  log(`# long session: ${runs} runs, seed ${seed}${Object.keys(env).length ? `, app environment ${JSON.stringify(env)}` : ""}`);
  const service = await startStandIn();
  const svc = serviceControls(service.url);
  const dataHome = await makeDataHome();
  let app;
  const figures = { runs: 0, byAction: {}, at: {}, pss: [], uss: [], anon: [], stuck: 0, blank: 0 };
  try {
    await svc.reset("conversation");
    // Every run takes its budget from the writer's credits: the seeded grant lasts about 130 runs.
    await svc.billing({ username: "writer", balance: 1_000_000 });
    app = await startApp({ dataHome, serverUrl: service.url, env });
    await signIn(app.browser, "writer", "writer-pass");
    await waitForPath(app.browser, "/");
    await waitForActiveWorkspace(app.browser, BOOK);
    const pid = await hostPid(dataHome);
    await trackListeners(app.browser);
    const sample = async () => ({
      ...(await processStats(pid)),
      listeners: await listeners(app.browser),
      nodes: await app.browser.execute(() => document.getElementsByTagName("*").length),
    });
    // The host's worker threads end after 30 s without work and its idle connections close: the samples that
    // are compared wait that long, so they count what the session keeps, not what its last run had in use.
    const settled = async () => {
      await sleep(settleMs);
      return sample();
    };
    let logSeen = 0;
    for (let round = 1; round <= runs; round++) {
      const name = round % 10 === 0 ? "switch" : rand.pick(["prompt", "prompt", "stop", "retry"]);
      await act(name, { browser: app.browser, svc, app }, round);
      figures.runs += 1;
      figures.byAction[name] = (figures.byAction[name] ?? 0) + 1;
      const stats = await processStats(pid);
      figures.pss.push(stats.pss);
      figures.uss.push(stats.uss);
      figures.anon.push(stats.anon);
      if (round === BASELINE_RUN) figures.at.first = await settled();
      if (round % 20 === 0) {
        const state = await windowState(app.browser);
        if (state.blank) figures.blank += 1;
        if (state.stuck.length) figures.stuck += 1;
        const s = await sample();
        const parts = Object.entries(s.byName).map(([name, kib]) => `${name} ${(kib / 1024).toFixed(1)}`).join(", ");
        const anonParts = Object.entries(s.anonByName).map(([name, kib]) => `${name} ${(kib / 1024).toFixed(1)}`).join(", ");
        log(`run ${round}: PSS ${(s.pss / 1024).toFixed(1)} MiB (${parts}), USS ${(s.uss / 1024).toFixed(1)} MiB, anonymous ${(s.anon / 1024).toFixed(1)} MiB (${anonParts}), ${s.fds} descriptors, ${s.threads} threads, ${s.listeners.live} listeners, ${s.nodes} elements`);
        if (env.JSC_logGC) {
          const driverLog = app.driverLog();
          const gc = collectorFigures(driverLog, logSeen);
          logSeen = driverLog.length;
          const kib = (kb) => (kb === null ? "none" : `${(kb / 1024).toFixed(1)} MiB`);
          log(`  script heap since run ${round - 20}: ${gc.full} full collections, last left ${kib(gc.afterFull)}; eden collections left at most ${kib(gc.afterEden)}`);
        }
      }
    }
    figures.at.last = await settled();
  } finally {
    await app?.stop();
    await removeDataHome(dataHome);
    await service.stop();
  }
  return figures;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const runs = option("runs", 200);
  const env = Object.fromEntries(
    String(option("env", ""))
      .split(",")
      .filter(Boolean)
      .map((pair) => [pair.slice(0, pair.indexOf("=")), pair.slice(pair.indexOf("=") + 1)]),
  );
  const f = await longSession({ runs, seed: option("seed", Date.now() % 100000), env });
  const { first, last } = f.at;
  const mib = (kib) => (kib / 1024).toFixed(1);
  const growth = (from, to) => `${(((to - from) / from) * 100).toFixed(1)} %`;
  // The web process frees its heap when its collector gets round to it, so one sample can sit high; the lowest of
  // ten runs is what the session keeps.
  const floor = (list) => [Math.min(...list.slice(BASELINE_RUN - 10, BASELINE_RUN)), Math.min(...list.slice(runs - 10, runs))];
  const [early, late] = floor(f.pss);
  const [earlyUss, lateUss] = floor(f.uss);
  const [earlyAnon, lateAnon] = floor(f.anon);
  console.log(`runs                           ${f.runs} (${Object.entries(f.byAction).map(([k, v]) => `${k} ${v}`).join(", ")})`);
  console.log(`PSS run ${BASELINE_RUN} → ${runs}               ${mib(first.pss)} → ${mib(last.pss)} MiB (${growth(first.pss, last.pss)}, goal ≤ 10 %)`);
  console.log(`PSS floor (lowest of 10 runs)  runs ${BASELINE_RUN - 9}–${BASELINE_RUN} ${mib(early)} → runs ${runs - 9}–${runs} ${mib(late)} MiB (${growth(early, late)})`);
  // PSS shares each library's pages among every process mapping it, so other programs starting or ending move it.
  console.log(`USS run ${BASELINE_RUN} → ${runs}               ${mib(first.uss)} → ${mib(last.uss)} MiB (${growth(first.uss, last.uss)}); floor ${mib(earlyUss)} → ${mib(lateUss)} MiB (${growth(earlyUss, lateUss)})`);
  console.log(`anonymous run ${BASELINE_RUN} → ${runs}         ${mib(first.anon)} → ${mib(last.anon)} MiB (${growth(first.anon, last.anon)}); floor ${mib(earlyAnon)} → ${mib(lateAnon)} MiB (${growth(earlyAnon, lateAnon)})`);
  const byProcess = (name) => `${name} ${mib(first.anonByName[name] ?? 0)} → ${mib(last.anonByName[name] ?? 0)}`;
  console.log(`  by process                   ${[...new Set([...Object.keys(first.anonByName), ...Object.keys(last.anonByName)])].map(byProcess).join(", ")} MiB`);
  console.log(`host descriptors               ${first.fds} → ${last.fds} (goal: no growth)`);
  console.log(`host threads                   ${first.threads} → ${last.threads} (goal: no growth)`);
  const moved = kindChanges(first.listeners.byKind, last.listeners.byKind);
  console.log(`page listeners                 ${first.listeners.live} → ${last.listeners.live}${moved ? ` (${moved})` : ""} (goal: no growth)`);
  console.log(`page elements                  ${first.nodes} → ${last.nodes}`);
  console.log(`blank windows / stuck controls ${f.blank} / ${f.stuck}`);
  process.exit(0);
}
