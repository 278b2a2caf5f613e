// A long session: runs in one window against the stand-in (prompts, stops, retries after a failed answer, book
// switches), then the growth from run 20 to the last run of the app's process-tree PSS, the host's open
// descriptors and threads, and the event listeners the page keeps registered. Loopback only, ends by itself.
// Run by hand: xvfb-run -a -s "-screen 0 1920x1080x24" node bench/long_session.mjs [--runs 200] [--seed N]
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
// corrects its heights, which moves what lies below: the reader waits until the list stays at its end (a click
// on a button the list still moves lands on another article).
const toBottom = (browser) =>
  browser.execute(async () => {
    const list = document.querySelector(".message-list");
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    const deadline = performance.now() + 5000;
    for (let still = 0; still < 6 && performance.now() < deadline; ) {
      const height = list.scrollHeight;
      list.scrollTop = height;
      await frame();
      await frame();
      const atEnd = list.scrollHeight - list.clientHeight - list.scrollTop <= 2;
      still = atEnd && list.scrollHeight === height ? still + 1 : 0;
    }
  });
const lastReply = async (browser) => {
  await toBottom(browser);
  return browser.execute(() => ([...document.querySelectorAll("article.message.assistant")].at(-1)?.textContent ?? "").slice(0, 4000));
};

// Counts the listeners the page adds and removes from now on (net count), for every event target.
const countListeners = (browser) =>
  browser.execute(() => {
    if (window.__listenerCount) return;
    const counter = { live: 0 };
    window.__listenerCount = counter;
    const add = EventTarget.prototype.addEventListener;
    const remove = EventTarget.prototype.removeEventListener;
    const held = new WeakMap(); // target → Set of "type|capture" per listener, so a repeated add counts once
    const keyOf = (type, options) => `${type}|${typeof options === "boolean" ? options : !!options?.capture}`;
    EventTarget.prototype.addEventListener = function (type, listener, options) {
      if (listener) {
        let byListener = held.get(this);
        if (!byListener) held.set(this, (byListener = new Map()));
        const keys = byListener.get(listener) ?? new Set();
        const key = keyOf(type, options);
        if (!keys.has(key)) {
          keys.add(key);
          byListener.set(listener, keys);
          counter.live += 1;
          options?.signal?.addEventListener("abort", () => {
            if (keys.delete(key)) counter.live -= 1;
          });
        }
      }
      return add.call(this, type, listener, options);
    };
    EventTarget.prototype.removeEventListener = function (type, listener, options) {
      const keys = listener ? held.get(this)?.get(listener) : undefined;
      if (keys?.delete(keyOf(type, options))) counter.live -= 1;
      return remove.call(this, type, listener, options);
    };
  });
const liveListeners = (browser) => browser.execute(() => window.__listenerCount?.live ?? 0);

// One run of the session. Each leaves the thread idle.
const actions = {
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
    try {
      await promptAndWait(browser, svc, `第${round}轮（先失败）`, 60_000);
      const before = await svc.lastLogged();
      await toBottom(browser);
      await click(browser, '(//button[contains(normalize-space(), "再试一次")])[last()]');
      await until(async () => (await svc.streamRequestsAfter(before)).length > 0, 15_000, "the retry sent nothing");
    } catch (error) {
      // What the page showed and the service received, so the failure explains itself.
      const shown = await browser.execute(() => ({
        running: !!document.querySelector("button.stop-button"),
        retryButtons: [...document.querySelectorAll("button")].filter((b) => b.textContent.includes("再试一次")).length,
        last: [...document.querySelectorAll("article.message")].slice(-2).map((a) => a.innerText.slice(0, 200)),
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
      throw new Error(`${error.message}: ${JSON.stringify({ ...shown, sent, faults, recent })}`);
    }
    await runEnds(browser);
  },
  async switch({ browser }) {
    await chooseWorkspace(browser, OTHER);
    await waitForActiveWorkspace(browser, OTHER);
    await chooseWorkspace(browser, BOOK);
    await waitForActiveWorkspace(browser, BOOK);
  },
};

export async function longSession({ runs = 200, seed = Date.now() % 100000, log = console.log } = {}) {
  if (runs <= BASELINE_RUN) throw new Error(`runs must be more than ${BASELINE_RUN}`);
  const rand = seeded(seed);
  log(`# long session: ${runs} runs, seed ${seed}`);
  const service = await startStandIn();
  const svc = serviceControls(service.url);
  const dataHome = await makeDataHome();
  let app;
  const figures = { runs: 0, byAction: {}, at: {}, pss: [], stuck: 0, blank: 0 };
  try {
    await svc.reset("conversation");
    app = await startApp({ dataHome, serverUrl: service.url });
    await signIn(app.browser, "writer", "writer-pass");
    await waitForPath(app.browser, "/");
    await waitForActiveWorkspace(app.browser, BOOK);
    const pid = await hostPid(dataHome);
    const sample = async () => ({ ...(await processStats(pid)), listeners: await liveListeners(app.browser) });
    for (let round = 1; round <= runs; round++) {
      const name = round % 10 === 0 ? "switch" : rand.pick(["prompt", "prompt", "stop", "retry"]);
      await actions[name]({ browser: app.browser, svc }, round);
      figures.runs += 1;
      figures.byAction[name] = (figures.byAction[name] ?? 0) + 1;
      figures.pss.push((await processStats(pid)).pss);
      if (round === BASELINE_RUN) {
        await countListeners(app.browser);
        await sleep(1000);
        figures.at.first = await sample();
      }
      if (round % 20 === 0) {
        const state = await windowState(app.browser);
        if (state.blank) figures.blank += 1;
        if (state.stuck.length) figures.stuck += 1;
        const s = await sample();
        log(`run ${round}: PSS ${(s.pss / 1024).toFixed(1)} MiB, ${s.fds} descriptors, ${s.threads} threads, listeners ${s.listeners >= 0 ? "+" : ""}${s.listeners}`);
      }
    }
    await sleep(1000);
    figures.at.last = await sample();
  } finally {
    await app?.stop();
    await removeDataHome(dataHome);
    await service.stop();
  }
  return figures;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const runs = option("runs", 200);
  const f = await longSession({ runs, seed: option("seed", Date.now() % 100000) });
  const { first, last } = f.at;
  // The web process frees its heap when its collector gets round to it, so one sample can sit high; the lowest of
  // ten runs is what the session keeps.
  const floor = (from, to) => Math.min(...f.pss.slice(from - 1, to)) / 1024;
  const [early, late] = [floor(BASELINE_RUN - 9, BASELINE_RUN), floor(runs - 9, runs)];
  console.log(`runs                           ${f.runs} (${Object.entries(f.byAction).map(([k, v]) => `${k} ${v}`).join(", ")})`);
  console.log(`PSS run ${BASELINE_RUN} → ${runs}               ${(first.pss / 1024).toFixed(1)} → ${(last.pss / 1024).toFixed(1)} MiB (${(((last.pss - first.pss) / first.pss) * 100).toFixed(1)} %, goal ≤ 10 %)`);
  console.log(`PSS floor (lowest of 10 runs)  runs ${BASELINE_RUN - 9}–${BASELINE_RUN} ${early.toFixed(1)} → runs ${runs - 9}–${runs} ${late.toFixed(1)} MiB (${(((late - early) / early) * 100).toFixed(1)} %)`);
  console.log(`host descriptors               ${first.fds} → ${last.fds} (goal: no growth)`);
  console.log(`host threads                   ${first.threads} → ${last.threads} (goal: no growth)`);
  console.log(`page listeners since run ${BASELINE_RUN}    ${last.listeners >= 0 ? "+" : ""}${last.listeners} (goal: no growth)`);
  console.log(`blank windows / stuck controls ${f.blank} / ${f.stuck}`);
  process.exit(0);
}
