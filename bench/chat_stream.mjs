// Drawing a live run in the real window: a thread of 500 cached messages (half of them Markdown replies of
// 2–5k characters with headings, lists and a table), then a run made here and played by the stand-in at about
// 500 events/s for 20 s (text deltas over 20 text rows, about 200 KB; reasoning; 100 tool calls; 2,000 trace
// events with 20 dispatches), while a character is typed into the composer every 250 ms. That is a flood, not a
// service's pace: a model streams tens of tokens a second, one delta each (the stand-in's own runs step 60–300 ms
// per event), where this sends 500 events and about 3,400 characters a second; a backlog after a stall reaches the
// page like this, and a real run costs a fraction of it. The same run is then
// played into an empty thread, in both drawing modes. The page records long tasks (where the web view reports them) and every gap
// between animation frames. Run by hand: xvfb-run -a -s "-screen 0 1920x1080x24" node bench/chat_stream.mjs
//   [--modes uncomposited,composited] [--split 6,7] (the app on the second core, this script, the stand-in, the
//   driver and the display on the first) [--probe] (per frame: the layout the page's changes left, timed by forcing
//   it, and the count of DOM changes; the probe's own layout read adds to the gaps) [--shots] (the thread as
//   opened and as the run left it, in both themes, into $QUELT_TEST_OUTPUT: for comparing the look) [--css "rules"] (a style sheet added to the
//   page before the run: what a rule's share of the cost is) [--page "script"] (the same for a script run in the page)
//   [--threads full,empty]
import { execFileSync } from "node:child_process";
import { readFile, readdir } from "node:fs/promises";
import { callService, lostSession, makeDataHome, startApp, startService } from "../tests/e2e/lib/app.mjs";
import { removeDataHome, signIn, waitForPath } from "../tests/e2e/lib/window.mjs";
import { hostPid, option } from "./lib/app_session.mjs";
import { writeStore } from "./lib/timed_app.mjs";

const MARKER = "〔全文完〕";
const EVENTS_PER_SECOND = 500;
const SECONDS = 20;
const TEXT_ROWS = 20;
const DISPATCHES = 20;
const TOOL_CALLS = 100;
const TRACE_EVENTS = 2000;
const TEXT_BYTES = 200_000;
// Per text row, what is not a text delta: reasoning (12), a dispatch with its tools and traces (124), the text
// row's open and end (2).
const OTHER_EVENTS_PER_ROW = 138;
const enc = encodeURIComponent;
const MODES = String(option("modes", "uncomposited,composited")).split(",");
const SPLIT = option("split", "") ? String(option("split", "")).split(",") : null;
const PROBE = process.argv.includes("--probe");
const SHOTS = process.argv.includes("--shots");
const CSS = option("css", "");
const PAGE = option("page", "");
const THREADS = String(option("threads", "full,empty")).split(",");

// --- The thread of 500 messages ----------------------------------------------------------------------------

function longReply(i) {
  const target = 2000 + ((i * 977) % 3000);
  const parts = [`## 第 ${i} 段回复\n`, `### 要点\n`, "- 主角醒来时只记得一句台词\n- 剧组的每个人都在说谎\n- 雨夜是唯一的线索\n"];
  parts.push("| 卷 | 主线 | 爽点 |\n| --- | --- | --- |\n| 一 | 醒来 | 剧本成真 |\n| 二 | 影子 | 揭穿替身 |\n");
  let n = 0;
  while (parts.join("\n").length < target) {
    n += 1;
    parts.push(`${n}. 他翻开剧本的第 ${n} 页，纸上的字迹和他左手写下的一模一样，**每一句**都在预告明天的事。`);
  }
  return parts.join("\n");
}

function threadMessages() {
  const messages = [];
  for (let i = 0; i < 250; i++) {
    messages.push({ role: "user", content: `请继续写第 ${i} 段`, messageId: `u-bench-${i}` });
    messages.push({ role: "assistant", content: longReply(i), contentFormat: "markdown", status: "completed", executionPhase: "delivering" });
  }
  return messages;
}

// --- The run -----------------------------------------------------------------------------------------------

const row = (data) => ({ event: "row", data });
const trace = (data) => ({ event: "trace_event", data });

function benchFixture() {
  const total = EVENTS_PER_SECOND * SECONDS;
  const perRow = Math.floor(TEXT_BYTES / TEXT_ROWS / 2.7); // mostly characters of three UTF-8 bytes
  const steps = [{ event: "status", data: { status: "started" } }, trace({ type: "run_start", status: "running", agent_name: "main" })];
  let seq = 0;
  let traces = 1;
  for (let s = 0; s < TEXT_ROWS; s++) {
    // Reasoning.
    steps.push(row({ op: "open", seq: ++seq, id: `r-${s}`, kind: "reasoning", label: `构思第 ${s + 1} 节` }));
    for (let k = 0; k < 10; k++) steps.push(row({ op: "delta", id: `r-${s}`, text: `第${k}层推敲：伏笔与节奏。` }));
    steps.push(row({ op: "end", id: `r-${s}`, state: "complete" }));
    // One dispatch with its subagent row, and five tool calls inside it.
    if (s < DISPATCHES) {
      const call = `call-task-${s}`;
      steps.push({ event: "tool_call", data: { tool: "task", call_id: call, subagent_name: "storybuilding-subagent", subagent_type: "storybuilding", iteration: s + 1 } });
      steps.push(trace({ type: "tool_start", agent_name: "main", tool_name: "task", tool_call_id: call }));
      steps.push(row({ op: "open", seq: ++seq, id: `s-${s}`, kind: "subagent", subagent_type: "storybuilding", iteration: s + 1, call_id: call }));
      traces += 1;
      for (let k = 0; k < TOOL_CALLS / DISPATCHES; k++) {
        const id = `call-wf-${s}-${k}`;
        steps.push({ event: "tool_call", data: { tool: "write_file", call_id: id, subagent_name: "storybuilding-subagent", subagent_type: "storybuilding", iteration: s + 1 } });
        steps.push(row({ op: "open", seq: ++seq, id: `t-${s}-${k}`, kind: "tool", tool: "write_file", call_id: id }));
        steps.push({ event: "tool_output", data: { tool: "write_file", call_id: id } });
        steps.push(row({ op: "end", id: `t-${s}-${k}`, state: "complete" }));
      }
      const budget = TRACE_EVENTS / DISPATCHES - 2;
      for (let k = 0; k < budget; k++) {
        steps.push(trace(k % 2 === 0 ? { type: "llm_start", agent_name: "storybuilding-subagent" } : { type: "llm_end", agent_name: "storybuilding-subagent", usage: { total_tokens: 100 } }));
      }
      traces += budget;
      steps.push(trace({ type: "tool_end", agent_name: "main", tool_name: "task", tool_call_id: call, duration_ms: 1000 }));
      steps.push({ event: "tool_output", data: { tool: "task", call_id: call } });
      steps.push(row({ op: "end", id: `s-${s}`, state: "complete", summary: `第 ${s + 1} 节已写入` }));
      traces += 1;
    }
    // The text row, streamed in Markdown pieces; the rest of the event budget goes here.
    steps.push(row({ op: "open", seq: ++seq, id: `x-${s}`, kind: "text" }));
    const deltas = Math.floor((total - TEXT_ROWS * OTHER_EVENTS_PER_ROW) / TEXT_ROWS);
    const paragraph = "雨声压住了脚步，他把剧本塞进外套，沿着片场的铁皮墙往外走。灯还亮着，像是有人在等他回来把最后一场戏写完。";
    const body =
      `\n\n## 第 ${s + 1} 节\n\n- 线索：左手的字迹\n- 嫌疑：场记\n- 时限：七日\n\n` +
      `${paragraph.repeat(3)}\n\n`.repeat(Math.ceil(perRow / (paragraph.length * 3)));
    const text = body.slice(0, perRow) + (s === TEXT_ROWS - 1 ? MARKER : "\n");
    const size = Math.max(1, Math.floor(text.length / deltas));
    for (let at = 0; at < text.length; at += size) steps.push(row({ op: "delta", id: `x-${s}`, text: text.slice(at, at + size) }));
    steps.push(row({ op: "end", id: `x-${s}`, state: "complete" }));
  }
  steps.push(trace({ type: "run_end", agent_name: "main", status: "completed" }));
  steps.push({ event: "final", data: { thread_id: "{{thread_id}}", session_name: "{{session_name}}", workspace_path: "{{workspace_path}}" } });
  return { fixture: { name: "bench-chat-stream", steps, after: { trace_nodes: [] } }, events: steps.length, traces: traces + 1 };
}

// --- The page's recorder -----------------------------------------------------------------------------------

function installRecorder(marker, probe) {
  const rec = { gaps: [], longtasks: [], keyDelays: [], layouts: [], handled: [], chunks: 0, firstChunk: 0, lastChunk: 0, shown: 0, longtaskSupported: false };
  window.__chatBench = rec;
  let last = performance.now();
  let mutations = 0;
  if (probe) {
    // Which elements change, and whether they are in view: what the frames have to draw again.
    rec.changed = {};
    new MutationObserver((records) => {
      mutations += records.length;
      for (const r of records) {
        const el = r.target.nodeType === 1 ? r.target : r.target.parentElement;
        if (!el) continue;
        const box = el.getBoundingClientRect();
        const seen = box.bottom > 0 && box.top < innerHeight && box.height > 0;
        const key = `${seen ? "in view" : "out of view"} ${r.type} ${el.tagName.toLowerCase()}.${String(el.className).split(" ")[0]}`;
        rec.changed[key] = (rec.changed[key] ?? 0) + 1;
      }
    }).observe(document.body, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
    });
  }
  const frame = (now) => {
    rec.gaps.push([now, now - last]);
    last = now;
    if (probe) {
      // What the page's changes since the last frame cost to lay out, and how many changes they were.
      const at = performance.now();
      void document.body.getBoundingClientRect().height;
      void document.querySelector(".message-list")?.scrollHeight;
      rec.layouts.push([now, performance.now() - at, mutations]);
      mutations = 0;
    }
    if (rec.chunks > 0 && !rec.shown) {
      const rows = [...document.querySelectorAll("article.message.assistant")].at(-1)?.querySelectorAll(".quelt-text-row") ?? [];
      const tail = rows[rows.length - 1];
      if (tail && tail.textContent.includes(marker)) rec.shown = now;
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  rec.longtaskSupported = (PerformanceObserver.supportedEntryTypes ?? []).includes("longtask");
  if (rec.longtaskSupported) {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) rec.longtasks.push([entry.startTime, entry.duration]);
    }).observe({ type: "longtask", buffered: false });
  }
  document.addEventListener(
    "keydown",
    () => {
      const at = performance.now();
      requestAnimationFrame((now) => rec.keyDelays.push(now - at));
    },
    true,
  );
  void window.__QUELT_IPC__.listen("sse_chunk", () => {
    const now = performance.now();
    // Listened to after the app: between two calls in one batch lies the app's handling of the later event.
    if (probe && rec.chunks > 0 && now - rec.lastChunk < 50) rec.handled.push(now - rec.lastChunk);
    if (!rec.chunks) rec.firstChunk = now;
    rec.chunks += 1;
    rec.lastChunk = now;
  });
}

const p95 = (values) => {
  if (!values.length) return 0;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))];
};
const ms = (v) => `${v.toFixed(1)} ms`;

async function waitFor(check, message, limit = 120_000) {
  const until = Date.now() + limit;
  for (;;) {
    // A lost session fails at once; anything else counts as "not yet".
    if (
      await check().catch((error) => {
        if (lostSession(error)) throw error;
        return false;
      })
    )
      return;
    if (Date.now() > until) throw new Error(message);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * CPU seconds used so far by the app's processes (by name: the host, WebKit's web and network processes), by the
 * display server and by this script with the stand-in: where the machine's time goes during a run.
 */
async function cpuSeconds(dataHome) {
  const ticks = 100; // USER_HZ
  const used = {};
  const add = (name, value) => (used[name] = (used[name] ?? 0) + value);
  const stat = async (pid) => {
    const text = await readFile(`/proc/${pid}/stat`, "latin1");
    const fields = text.slice(text.lastIndexOf(")") + 2).split(" ");
    return { ppid: Number(fields[1]), cpu: (Number(fields[11]) + Number(fields[12]) + Number(fields[13]) + Number(fields[14])) / ticks, name: text.slice(text.indexOf("(") + 1, text.lastIndexOf(")")) };
  };
  const host = await hostPid(dataHome);
  const all = new Map();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      all.set(Number(entry), await stat(entry));
    } catch {
      // gone
    }
  }
  const under = (pid, root) => {
    for (let p = pid; p > 1; p = all.get(p)?.ppid ?? 0) if (p === root) return true;
    return false;
  };
  for (const [pid, info] of all) {
    if (host !== null && under(pid, host)) add(pid === host ? "host" : /^WebKitWebProc/.test(info.name) ? "web process" : /^WebKitNetwork/.test(info.name) ? "network process" : info.name, info.cpu);
    else if (info.name === "Xvfb" && under(pid, process.ppid)) add("display", info.cpu);
    else if (pid === process.pid || (info.name === "node" && under(pid, process.pid))) add("script and stand-in", info.cpu);
  }
  return used;
}

/**
 * The app's processes (the host and the web view's) onto the second core of --split, everything else of this run
 * (this script with the stand-in, the driver, the display) onto the first: the app's cost apart from theirs.
 */
async function splitCores(dataHome) {
  const host = await hostPid(dataHome);
  if (host === null) throw new Error("the app's process was not found");
  const parents = new Map();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const text = await readFile(`/proc/${entry}/stat`, "latin1");
      parents.set(Number(entry), Number(text.slice(text.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone
    }
  }
  const under = (pid, root) => {
    for (let p = pid; p > 1; p = parents.get(p) ?? 0) if (p === root) return true;
    return false;
  };
  const pin = (pid, core) => {
    try {
      execFileSync("taskset", ["-a", "-cp", core, String(pid)], { stdio: "ignore" });
    } catch {
      // gone
    }
  };
  for (const pid of parents.keys()) {
    if (under(pid, host)) pin(pid, SPLIT[1]);
    else if (under(pid, process.ppid)) pin(pid, SPLIT[0]);
  }
}

/** One run into the thread the app opens; answers the page's figures. */
async function measure(service, dataHome, label, mode, expectArticles, events) {
  const app = await startApp({ dataHome, serverUrl: service.url, env: { QUELT_DRAWING_MODE: mode } });
  try {
    const { browser } = app;
    await signIn(browser, "writer", "writer-pass");
    await waitForPath(browser, "/");
    await waitFor(
      // The list is windowed: the thread is open once its last message is drawn.
      async () => (await browser.execute((n) => document.querySelector(`article.message[aria-posinset="${n}"]`) !== null, expectArticles)),
      `${label}: the thread never showed its message ${expectArticles}`,
    );
    await new Promise((r) => setTimeout(r, 1500));
    const shoot = async (stage) => {
      if (!SHOTS) return;
      for (const theme of ["light", "dark"]) {
        await browser.execute((t) => document.documentElement.setAttribute("data-theme", t), theme);
        await app.screenshot(`chat-stream-${label.split(" ").at(-1)}-${mode}-${stage}-${theme}`);
      }
      await browser.execute(() => document.documentElement.setAttribute("data-theme", "light"));
    };
    if (CSS) {
      await browser.execute((rules) => {
        const sheet = document.createElement("style");
        sheet.textContent = rules;
        document.head.append(sheet);
      }, String(CSS));
    }
    if (PAGE) {
      const said = await browser.execute(`${PAGE}`);
      if (said !== undefined && said !== null) console.log(`  the page script said: ${JSON.stringify(said)}`);
    }
    await shoot("opened");
    if (SPLIT) await splitCores(dataHome);
    await browser.execute(installRecorder, MARKER, PROBE);
    const cpuBefore = await cpuSeconds(dataHome);
    await callService(service.url, "POST", "/__control/stream", { body: { script: "bench-chat-stream", pace_ms: 1000 / EVENTS_PER_SECOND } });
    const area = await browser.$("textarea.chat-input");
    await area.click();
    await browser.keys(["开", "始"]);
    await browser.keys("Enter");
    // One WebDriver command at a time: a key every 250 ms between the checks for the final text. (Keys sent while
    // a check was still under way put two commands on the session at once.)
    let nextKey = Date.now();
    await waitFor(async () => {
      if (Date.now() >= nextKey) {
        nextKey = Date.now() + 250;
        await browser.keys("x");
      }
      return browser.execute(() => window.__chatBench.shown > 0);
    }, `${label}: the final text never showed`);
    const cpuAfter = await cpuSeconds(dataHome);
    if (SHOTS) await waitFor(async () => !(await browser.execute(() => !!document.querySelector("button.stop-button"))), `${label}: the run never ended`);
    await shoot("ran");
    const rec = await browser.execute(() => window.__chatBench);
    const inRun = (at) => at >= rec.firstChunk && at <= rec.shown;
    const gaps = rec.gaps.filter(([at]) => inRun(at)).map(([, gap]) => gap);
    const tasks = rec.longtasks.filter(([at]) => inRun(at)).map(([, d]) => d);
    const layouts = rec.layouts.filter(([at]) => inRun(at));
    const over = rec.longtaskSupported ? tasks.filter((d) => d > 50).length : gaps.filter((g) => g > 50).length;
    return {
      label: `${label}, ${mode}`,
      eventsPerSecond: events / ((rec.lastChunk - rec.firstChunk) / 1000),
      longest: Math.max(0, ...gaps, ...tasks),
      over50: over,
      longtaskSupported: rec.longtaskSupported,
      gapP95: p95(gaps),
      gapMax: Math.max(0, ...gaps),
      keyP95: p95(rec.keyDelays),
      keys: rec.keyDelays.length,
      lastToShown: rec.shown - rec.lastChunk,
      runSeconds: (rec.shown - rec.firstChunk) / 1000,
      cpu: Object.entries(cpuAfter).map(([name, v]) => [name, v - (cpuBefore[name] ?? 0)]),
      layout: layouts.length
        ? {
            p95: p95(layouts.map(([, d]) => d)),
            max: Math.max(...layouts.map(([, d]) => d)),
            sum: layouts.reduce((a, [, d]) => a + d, 0),
            mutations: layouts.reduce((a, [, , m]) => a + m, 0) / layouts.length,
            frames: layouts.length,
            handled: rec.handled.reduce((a, d) => a + d, 0),
            handledCount: rec.handled.length,
            changed: Object.entries(rec.changed)
              .sort((a, b) => b[1] - a[1])
              .slice(0, 14),
          }
        : null,
    };
  } catch (error) {
    // The host's own account of a lost page or a crash, and the driver's last words, say why a session ended.
    const said = app.driverLog().match(/^(quelt: .*|.*(crash|terminat|signal|abort).*)$/gim) ?? [];
    if (said.length) error.message += `\n  the app and its driver said:\n    ${said.slice(-5).join("\n    ")}`;
    throw error;
  } finally {
    await app.stop({ keepData: true });
  }
}

function print(r) {
  console.log(`\n${r.label}`);
  console.log(`  events/s delivered          ${r.eventsPerSecond.toFixed(0)}`);
  console.log(`  longest task or gap         ${ms(r.longest)} (${r.over50} over 50 ms, counted by ${r.longtaskSupported ? "long tasks" : "frame gaps"})`);
  console.log(`  frame gap p95 / max         ${ms(r.gapP95)} / ${ms(r.gapMax)}`);
  console.log(`  keydown → next frame p95    ${ms(r.keyP95)} (${r.keys} keys)`);
  console.log(`  last event → final text     ${ms(r.lastToShown)}`);
  const cpu = r.cpu.filter(([, v]) => v > 0.05).sort((a, b) => b[1] - a[1]);
  if (r.layout) {
    const l = r.layout;
    console.log(`  probe: layout per frame      p95 ${ms(l.p95)}, max ${ms(l.max)}, ${(l.sum / 1000).toFixed(1)} s in all; ${l.mutations.toFixed(1)} DOM changes per frame (${l.frames} frames)`);
    for (const [what, n] of l.changed) console.log(`    ${n}× ${what}`);
    console.log(`  probe: the app's event handling  ${(l.handled / 1000).toFixed(1)} s over ${l.handledCount} events read back to back`);
  }
  console.log(`  CPU over the run's ${r.runSeconds.toFixed(1)} s     ${cpu.map(([name, v]) => `${name} ${v.toFixed(1)} s`).join(", ")}`);
}

/** A fresh stand-in book: the long thread (its messages cached in one data home) and an empty one. */
async function prepare(service, homes) {
  await callService(service.url, "POST", "/__control/reset", { body: { seed: "billing-off" } });
  const { cookie } = await callService(service.url, "POST", "/api/auth/login", { body: { username: "writer", password: "writer-pass" } });
  const ws = (await callService(service.url, "GET", "/api/init", { cookie })).json.workspaces[0].workspace_id;
  const [big] = (await callService(service.url, "GET", `/api/workspaces/${enc(ws)}/bootstrap`, { cookie })).json.threads;
  const empty = (await callService(service.url, "POST", "/api/threads", { cookie, body: { workspace_id: ws, session_name: "空线程" } })).json;
  const { fixture, events, traces } = benchFixture();
  await callService(service.url, "POST", "/__control/stream", { body: { fixture } });
  const full = await makeDataHome();
  const bare = await makeDataHome();
  homes.push(full, bare);
  await writeStore(full, {
    __last__: { workspaceId: ws, threadId: big.thread_id },
    [`msg:${ws}:${big.thread_id}`]: { messages: threadMessages(), savedAt: new Date().toISOString() },
  });
  await writeStore(bare, { __last__: { workspaceId: ws, threadId: empty.thread_id } });
  return { full, bare, events, traces };
}

const service = await startService();
const homes = [];
try {
  // Both drawing modes in one run, so their figures share the machine's load; each on a fresh book.
  for (const mode of MODES) {
    const { full, bare, events, traces } = await prepare(service, homes);
    console.log(`\n== ${mode}: run of ${events} events (${traces} trace events), about ${SECONDS} s at ${EVENTS_PER_SECOND}/s`);
    const withList = THREADS.includes("full") ? await measure(service, full, "thread of 500 messages", mode, 500, events) : null;
    const alone = THREADS.includes("empty") ? await measure(service, bare, "empty thread", mode, 1, events) : null;
    for (const r of [withList, alone]) if (r) print(r);
    if (!withList || !alone) continue;
    const ratio = (a, b) => (a / Math.max(b, 1000 / 60)).toFixed(2);
    console.log(`\ntargets, ${mode}`);
    console.log(`  500 messages / empty: gap p95 ${ratio(withList.gapP95, alone.gapP95)}×, gap max ${ratio(withList.gapMax, alone.gapMax)}×, keydown p95 ${ratio(withList.keyP95, alone.keyP95)}× (≤ 1.25×)`);
    console.log(`  keydown → frame p95 ≤ 50 ms   ${[withList, alone].every((r) => r.keyP95 <= 50) ? "met" : "missed"}`);
    console.log(`  empty: gap p95 ≤ 34 ms        ${alone.gapP95 <= 34 ? "met" : "missed"}`);
    console.log(`  empty: no gap over 100 ms     ${alone.gapMax <= 100 ? "met" : "missed"}`);
    console.log(`  final text within 500 ms      ${[withList, alone].every((r) => r.lastToShown <= 500) ? "met" : "missed"}`);
  }
} finally {
  await service.stop();
  for (const home of homes) await removeDataHome(home);
}
