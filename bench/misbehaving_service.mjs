// A misbehaving service: one session in the real window against the stand-in, its fault hooks driven at random
// (seeded, seed printed) for a fixed count of faults: 5xx and 4xx answers, bodies that are not JSON, truncated,
// stalled and keep-alive-only streams, a 10 MB event, slow answers past the client's limits, a reset mid-body.
// After each: the window is not blank, no control stays locked, the failure says so in Chinese, the per-user
// store and cache parse, and the next normal prompt completes. Then hostile content (a 5,000-deep list and quote,
// a 10 MB reply, 100,000 list items): the longest frame gap while each arrives and the time to its final text
// (its end, or past the drawing limits the note on what is left out), and the same when the window loads again
// and draws the thread from the cache. A plain reply measured the same way first is the floor the hostile gaps
// are set against (on a loaded machine even it shows gaps of hundreds of ms). While each arrives the page also asks
// the host a trivial command again and again: the longest wait for its answer (answers queue behind the stream's
// events). The host's peak resident size (VmHWM) is read after each content.
// Loopback only, bounded, ends by itself.
// Run by hand: xvfb-run -a -s "-screen 0 1920x1080x24" node bench/misbehaving_service.mjs [--faults 30] [--seed N]
//   [--hostile no] [--contents list-5000,reply-10mb] (only these hostile contents, after the plain reply)
//   [--slow-disk SECONDS] (every fsync and fdatasync of the app waits that long: a stalled home folder)
import { fileURLToPath } from "node:url";
import { makeDataHome, slowDiskEnv, startApp, within } from "../tests/e2e/lib/app.mjs";
import { GENERATE, sendPrompt, serviceControls } from "../tests/e2e/lib/conversation.mjs";
import { loadAnew, removeDataHome, signIn, waitForActiveWorkspace, waitForPath } from "../tests/e2e/lib/window.mjs";
import { readFile } from "node:fs/promises";
import { checkDataFiles, frameGaps, hostPid, ms, option, promptAndWait, recordFrames, runEndsWithin, seeded, startStandIn, windowState } from "./lib/app_session.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const CJK = /[\u4e00-\u9fff]/;
const RUN_LIMIT = 75_000; // past the page's 45 s heartbeat, so a stall has had its chance to end
const NORMAL_REPLY = "故事40从雨夜开始";

/**
 * A scripted run whose one text row (id `row`) carries `text` in events of at most `piece` characters, ending with
 * `marker`.
 */
export function textRunFixture(name, text, marker, piece = 65536, row = "hostile") {
  const full = `${text}\n\n${marker}`;
  const steps = [
    { event: "status", data: { status: "started" } },
    { event: "trace_event", data: { type: "run_start", status: "running", agent_name: "main" }, at: 0 },
    { event: "row", data: { op: "open", seq: 1, id: row, kind: "text" } },
  ];
  for (let at = 0; at < full.length; at += piece) steps.push({ event: "row", data: { op: "delta", id: row, text: full.slice(at, at + piece) } });
  steps.push(
    { event: "row", data: { op: "end", id: row, state: "complete" } },
    { event: "trace_event", data: { type: "run_end", agent_name: "main", status: "completed" }, at: 1000 },
    { event: "final", data: { thread_id: "{{thread_id}}", session_name: "{{session_name}}", workspace_path: "{{workspace_path}}" } },
  );
  return { name, steps, after: { trace_nodes: [] } };
}

const lines = (n, line) => Array.from({ length: n }, (_, i) => line(i)).join("\n");

/** The floor: an ordinary reply of a few thousand characters, played and reopened as the hostile ones are. */
export const plainText = () => lines(30, (i) => `第${i}段：${"晴".repeat(60)}`).replaceAll("\n", "\n\n");

/** The hostile texts: name → text (each ends with its own marker once played). */
export const hostileTexts = {
  "list-5000": () => lines(5000, (i) => `${"  ".repeat(i)}- 第${i}层`),
  "quote-5000": () => lines(5000, (i) => `${">".repeat(i + 1)} 第${i}层`),
  "reply-10mb": () => lines(100_000, (i) => `第${i}行：${"雨".repeat(30)}`).padEnd(10 * 1024 * 1024 / 3, "雾"),
  "items-100000": () => lines(100_000, (i) => `- 条目${i}`),
};

// Each fault: set it up behind the app's back, and say whether the window test's quick form may use it (the
// stall and the slow answer each take the page's 45 s heartbeat to end).
const faults = {
  "5xx": { quick: true, set: (s, r) => s.fault({ method: "POST", path: GENERATE, status: r.pick([500, 502, 503]), body: { detail: "服务暂时不可用" }, times: 1 }) },
  "4xx": { quick: true, set: (s, r) => s.fault({ method: "POST", path: GENERATE, status: r.pick([400, 404, 409, 422, 429]), body: { detail: "请求无效" }, times: 1 }) },
  "not-json": { quick: true, set: (s, r) => s.fault({ method: "POST", path: GENERATE, status: r.pick([200, 500, 502]), body: "<html><body>Bad Gateway</body></html>", times: 1 }) },
  truncated: { quick: true, set: (s, r) => s.nextRun({ script: "stage-rows", cut_after: r.int(1, 25), cut: r.pick(["end", "destroy"]), task: "dies" }) },
  reset: { quick: true, set: (s) => s.fault({ method: "POST", path: GENERATE, reset: true, body: 'event: status\ndata: {"status":"started"}\n\n', times: 1 }) },
  "keep-alives": { quick: false, stop: true, set: (s, r) => s.nextRun({ script: "stage-rows", hold_after: r.int(1, 10), keepalive_ms: 500 }) },
  stalled: { quick: false, set: (s, r) => s.nextRun({ script: "stage-rows", hold_after: r.int(1, 10), keepalive_ms: 600_000 }) },
  slow: { quick: false, set: (s) => s.fault({ method: "POST", path: GENERATE, delayMs: 60_000, times: 1 }) },
  // Not in the quick form: a 10 MB event kept the page from answering for minutes on a loaded machine.
  "10mb-event": { quick: false, set: (s) => s.nextRun({ fixture: textRunFixture("fault-10mb-event", "浪".repeat(3_500_000), "〔大事件完〕", Infinity), script: "fault-10mb-event" }) },
};

const pressStop = (browser) => browser.execute(() => document.querySelector("button.stop-button")?.click());

/** After a fault: what a person sees, and whether the files still parse. */
async function afterFault(app) {
  const state = await windowState(app.browser);
  const said = await app.browser.execute(() => ([...document.querySelectorAll("article.message.assistant")].at(-1)?.textContent ?? "").slice(0, 400));
  const files = await checkDataFiles(app.dataDir);
  return { ...state, said: [said, ...state.alerts].join(" | ").replace(/\s+/g, " ").slice(0, 160), torn: files.torn };
}

const lastReplyText = (browser) =>
  browser.execute(() => ([...document.querySelectorAll("article.message.assistant")].at(-1)?.textContent ?? "").slice(0, 4000));

/**
 * Whether a normal prompt completes: "shown" when its reply is the last one in the page, "below" when it shows
 * only once the list is scrolled to its end (the list draws only what is near its view, so a reply below a very
 * tall one is not in the page until then), false when it never does.
 */
async function normalPromptCompletes(app, round) {
  const ended = await promptAndWait(app.browser, app.svc, `#run:stage-rows 正常${round}`, 30_000);
  if (!ended) return false;
  if ((await lastReplyText(app.browser)).includes(NORMAL_REPLY)) return "shown";
  // How far above its end the list stood when the reply ended (the list leaves the position alone while replies
  // arrive, so a reply below a very tall one is out of the page's window of articles).
  app.belowBy = await app.browser.execute(() => {
    const list = document.querySelector(".message-list");
    return list ? Math.round(list.scrollHeight - list.clientHeight - list.scrollTop) : null;
  });
  for (let i = 0; i < 5; i++) {
    await app.browser.execute(() => {
      const list = document.querySelector(".message-list");
      if (list) list.scrollTop = list.scrollHeight;
    });
    await sleep(500);
  }
  return (await lastReplyText(app.browser)).includes(NORMAL_REPLY) ? "below" : false;
}

const nextWord = (next, belowBy) =>
  next === "shown" ? "completed" : next ? `completed, shown only once scrolled to the end (the list stood ${belowBy ?? "?"} px above it)` : "FAILED";

/**
 * Whether the thread shows the final text of the hostile row `row`, wherever it stands (once the thread is opened
 * again, the next reply follows it): the row ended and drawn to its end, that is its marker, or (a text too long
 * to draw whole) the note on what is left out, which is drawn last. Each content has a row id of its own, so an
 * earlier content's row never answers for a later one.
 */
const finalTextShown = (browser, row, marker) =>
  browser.execute(
    (id, m) => {
      const found = document.querySelector(`article.message.assistant [data-testid="quelt-text-row-${id}"]`);
      if (found?.getAttribute("data-status") !== "complete") return false;
      return !!found.querySelector(".md-rest-hidden") || (found.textContent ?? "").includes(m);
    },
    row,
    marker,
  );

/** How many messages the shown thread holds (every article tells it, drawn or not), or null. */
const threadLength = (browser) => browser.execute(() => Number(document.querySelector("article.message")?.getAttribute("aria-setsize") ?? NaN) || null);

/**
 * Why a reopened thread does not show the hostile row's final text: the thread came back shorter than it was (the
 * cache entry read lacked the last writes), the row is in the thread but not in the page (the list draws only
 * what is near its view), the row shows under another status, or it is not drawn to its end.
 */
async function whyNotShown(browser, row, before) {
  const now = await threadLength(browser);
  if (now !== before) return `the thread came back with ${now ?? "no"} of its ${before} messages`;
  const status = await browser.execute((id) => {
    const found = document.querySelector(`article.message.assistant [data-testid="quelt-text-row-${id}"]`);
    return found ? found.getAttribute("data-status") : null;
  }, row);
  if (status === null) return "its row is not in the page";
  return status === "complete" ? "its row is not drawn to its end" : `its row shows as ${status}`;
}

/** Starts asking the host for its server address, one call after another, each answer's wait recorded. */
const startAnswerProbe = (browser) =>
  browser.execute(() => {
    const probe = { waits: [], on: true };
    window.__answerProbe = probe;
    (async () => {
      while (probe.on) {
        const asked = performance.now();
        await window.__QUELT_IPC__.invoke("get_server_url", {}).catch(() => undefined);
        probe.waits.push(performance.now() - asked);
        await new Promise((r) => setTimeout(r, 50));
      }
    })();
  });

/** Ends the probe: the longest wait for an answer since it started (a call still open counts as its wait so far). */
const answerWaits = (browser) =>
  browser.execute(() => {
    const probe = window.__answerProbe;
    if (!probe) return { longest: 0, count: 0 };
    probe.on = false;
    return { longest: Math.max(0, ...probe.waits), count: probe.waits.length };
  });

/** The host's peak resident size so far, in MiB (null when its process is not found). */
async function hostPeakMiB(dataHome) {
  const pid = await hostPid(dataHome);
  if (pid === null) return null;
  const kib = Number(/^VmHWM:\s+(\d+)/m.exec(await readFile(`/proc/${pid}/status`, "latin1"))?.[1]);
  return Number.isFinite(kib) ? kib / 1024 : null;
}

/** Polls `check` until it holds or `limit` ms pass; the ms it took, or null. */
async function timeUntil(check, limit) {
  const started = Date.now();
  while (Date.now() - started < limit) {
    const ok = await within(check(), limit, "the page did not answer").catch(() => false);
    if (ok) return Date.now() - started;
    await sleep(100);
  }
  return null;
}

/**
 * Plays one hostile text into the thread: the longest frame gap and the time until its final text shows; then the
 * same once the window loads again and draws the thread from the cache, settled.
 */
async function playHostile(app, svc, name, text) {
  const marker = `〔${name}完〕`;
  const row = `hostile-${name}`;
  await svc.nextRun({ fixture: textRunFixture(`hostile-${name}`, text, marker, 65536, row) });
  await svc.nextRun({ script: `hostile-${name}` });
  // Read from the thread's end, as a reader who follows along: the list leaves its position alone as replies are
  // added, so after the faults' replies it may stand far enough above the end that the new reply is not drawn.
  await app.browser.execute(() => {
    const list = document.querySelector(".message-list");
    if (list) list.scrollTop = list.scrollHeight;
  });
  await recordFrames(app.browser);
  await startAnswerProbe(app.browser);
  const started = Date.now();
  await sendPrompt(app.browser, `${name}`);
  const finalMs = (await timeUntil(() => finalTextShown(app.browser, row, marker), 180_000)) === null ? null : Date.now() - started;
  const gaps = await frameGaps(app.browser);
  const answers = await answerWaits(app.browser);
  const peakMiB = await hostPeakMiB(app.dataHome);
  await runEndsWithin(app.browser, 30_000);
  const state = await windowState(app.browser);
  // The next reply in the same thread must not freeze the window again.
  await recordFrames(app.browser);
  app.belowBy = null;
  const next = await normalPromptCompletes(app, name);
  const belowBy = app.belowBy;
  const nextGaps = await frameGaps(app.browser);
  // Opened again: the window loads anew and draws the thread from the per-user cache.
  await sleep(2000);
  const length = await threadLength(app.browser);
  await loadAnew(app.browser, () => location.reload());
  await recordFrames(app.browser);
  const reopenMs = await timeUntil(() => finalTextShown(app.browser, row, marker), 120_000);
  const reopenGaps = await frameGaps(app.browser);
  const reopenMissed = reopenMs === null ? await whyNotShown(app.browser, row, length).catch((e) => `the page did not answer (${e.message})`) : null;
  return {
    name,
    shown: finalMs !== null,
    finalMs,
    longest: gaps.longest,
    answerLongest: answers.longest,
    answers: answers.count,
    peakMiB,
    nextLongest: nextGaps.longest,
    next,
    belowBy,
    reopenMs,
    reopenMissed,
    reopenLongest: reopenGaps.longest,
    blank: state.blank,
    stuck: state.stuck,
  };
}

export async function misbehavingService({
  count = 30,
  seed = Date.now() % 100000,
  quick = false,
  hostile = !quick,
  contents = Object.keys(hostileTexts),
  slowDisk = 0,
  log = console.log,
} = {}) {
  const rand = seeded(seed);
  log(`# misbehaving service: ${count} faults, seed ${seed}${quick ? " (quick form)" : ""}${slowDisk > 0 ? `, every fsync waits ${slowDisk} s` : ""}`);
  const service = await startStandIn();
  const svc = serviceControls(service.url);
  const dataHome = await makeDataHome();
  const figures = { faults: 0, hangs: 0, blank: 0, stuck: 0, unclear: 0, torn: 0, nextFailed: 0, byKind: {}, plain: null, hostile: [] };
  let app;
  try {
    await svc.reset("conversation");
    app = await startApp({ dataHome, serverUrl: service.url, env: slowDisk > 0 ? slowDiskEnv(slowDisk) : {} });
    app.svc = svc;
    await signIn(app.browser, "writer", "writer-pass");
    await waitForPath(app.browser, "/");
    await waitForActiveWorkspace(app.browser, "新书");
    const kinds = Object.keys(faults).filter((k) => !quick || faults[k].quick);
    for (let round = 1; round <= count; round++) {
      const kind = quick && round <= kinds.length ? kinds[round - 1] : rand.pick(kinds);
      const sentBefore = await svc.lastLogged();
      await faults[kind].set(svc, rand);
      figures.faults += 1;
      figures.byKind[kind] = (figures.byKind[kind] ?? 0) + 1;
      let ended;
      if (faults[kind].stop) {
        await sendPrompt(app.browser, `第${round}次：${kind}`);
        await sleep(rand.int(2000, 8000));
        await pressStop(app.browser);
        ended = await runEndsWithin(app.browser, RUN_LIMIT);
      } else {
        ended = await promptAndWait(app.browser, svc, `第${round}次：${kind}`, RUN_LIMIT);
      }
      if (!ended) {
        figures.hangs += 1;
        await pressStop(app.browser);
        ended = await runEndsWithin(app.browser, 15_000);
      }
      await svc.clearFaults();
      for (const run of (await svc.streamRequests()).slice(-1)) await svc.release(run.body.thread_id).catch(() => undefined);
      const seen = await afterFault(app);
      seen.calls = (await svc.streamRequestsAfter(sentBefore)).map((r) => `${r.status}${r.faulted ? "!" : ""} ${r.body?.prompt ?? r.body?.resume ?? ""}`.slice(0, 40));
      const clear = CJK.test(seen.said);
      if (seen.blank) figures.blank += 1;
      if (seen.stuck.length) figures.stuck += 1;
      if (!clear) figures.unclear += 1;
      figures.torn += seen.torn.length;
      const next = await normalPromptCompletes(app, round);
      if (!next) figures.nextFailed += 1;
      log(`fault ${round} ${kind}: ${ended ? "ended" : "HUNG"}${seen.blank ? ", BLANK" : ""}${seen.stuck.length ? `, stuck ${seen.stuck.join("/")}` : ""}${seen.torn.length ? `, torn ${seen.torn}` : ""}; next prompt ${nextWord(next, app.belowBy)}; calls: ${seen.calls.join(", ")}; shown: ${seen.said}`);
    }
    if (hostile) {
      const played = [["plain", plainText], ...contents.map((name) => [name, hostileTexts[name]])];
      for (const [name, make] of played) {
        if (!make) throw new Error(`no hostile content named ${name}`);
        const r = await playHostile(app, svc, name, make());
        if (name === "plain") figures.plain = r;
        else figures.hostile.push(r);
        log(
          `${name === "plain" ? "plain reply" : `hostile ${name}`}: longest frame gap ${ms(r.longest)}, final text after ${r.shown ? ms(r.finalMs) : "never"}; next reply ${nextWord(r.next, r.belowBy)}, its longest gap ${ms(r.nextLongest)}; reopened: ${r.reopenMs === null ? `never shown (${r.reopenMissed})` : `shown after ${ms(r.reopenMs)}`}, longest gap ${ms(r.reopenLongest)}`,
        );
      }
    }
  } finally {
    await app?.stop();
    await removeDataHome(dataHome);
    await service.stop();
  }
  return figures;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const only = option("contents", "");
  const f = await misbehavingService({
    count: option("faults", 30),
    seed: option("seed", Date.now() % 100000),
    hostile: option("hostile", "yes") !== "no",
    contents: only ? String(only).split(",") : undefined,
    slowDisk: option("slow-disk", 0),
  });
  console.log(`faults injected                ${f.faults} (${Object.entries(f.byKind).map(([k, v]) => `${k} ${v}`).join(", ")})`);
  console.log(`hangs (goal 0)                 ${f.hangs}`);
  console.log(`blank windows (goal 0)         ${f.blank}`);
  console.log(`stuck controls (goal 0)        ${f.stuck}`);
  console.log(`failures without a clear text  ${f.unclear}`);
  console.log(`torn files (goal 0)            ${f.torn}`);
  console.log(`next prompt failed (goal 0)    ${f.nextFailed}`);
  // Each gap also as a ratio to the plain reply's gap of the same kind, measured in this run.
  const ratio = (v, floor) => (floor > 0 ? ` (${(v / floor).toFixed(1)}× plain)` : "");
  const p = f.plain;
  for (const h of p ? [p, ...f.hostile] : f.hostile) {
    const peak = h.peakMiB === null ? "?" : `${h.peakMiB.toFixed(0)} MiB`;
    console.log(`${h.name.padEnd(14)} longest wait for a command's answer ${ms(h.answerLongest)} (${h.answers} asked); host peak RSS after it ${peak}`);
    console.log(
      `${h.name.padEnd(14)} longest frame gap ${ms(h.longest)}${h === p ? "" : ratio(h.longest, p?.longest)} (goal ≤ 200 ms), final text ${h.shown ? ms(h.finalMs) : "never shown"}, next reply's longest gap ${ms(h.nextLongest)}${h === p ? "" : ratio(h.nextLongest, p?.nextLongest)}; reopened from the cache: longest gap ${ms(h.reopenLongest)}${h === p ? "" : ratio(h.reopenLongest, p?.reopenLongest)}, final text ${h.reopenMs === null ? `never shown (${h.reopenMissed})` : ms(h.reopenMs)}`,
    );
  }
  process.exit(0);
}
