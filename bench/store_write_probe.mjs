// What one write and one read of a long thread's cache cost while the window draws. Opens the signed-in app on a
// cached thread, then, with a frame recorder running, makes one store call (or none) and prints its time, the
// longest frame gap around it and the longest stretch the page's own work held the window.
//   --thread bench500: 500 ordinary messages (its size is printed);
//   --thread hostile: a plain reply and the four hostile replies of bench/misbehaving_service.mjs as the cache
//     keeps them (content and text row, each cut at 1,000,000 characters): about 8 M characters.
// Writes (set, then save), in the same run: the whole list serialised for the call ("write, whole list"); the
// settled messages' JSON texts kept from earlier writes, only the last one serialised, the joined text sent as
// "json" in pieces of 512 Ki characters ("write, kept texts"); and as the page's cache writes now ("write,
// sliced" on the hostile thread: the last reply's long texts escaped 64 Ki characters a task, the parts gathered
// into the pieces unjoined).
// Reads: the value whole ("read, whole value"), and as the page reads it now ("read, in pieces": the value's JSON
// text in pieces of 2 MiB, joined and parsed in the page). Ratios are medians against the whole-list write /
// whole-value read of the same run.
// Run by hand after scripts/build:
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/store_write_probe.mjs [--thread bench500|hostile]
//     [--mode uncomposited|composited] [--runs 3]
import { readFile, rm } from "node:fs/promises";
import { makeDataHome, startService } from "../tests/e2e/lib/app.mjs";
import { option } from "./lib/app_session.mjs";
import { benchThread, cachedThread, writerBook, launch, signInToThread, writeStore } from "./lib/timed_app.mjs";
import { hostileTexts, plainText } from "./misbehaving_service.mjs";

const mode = option("mode", "uncomposited");
const threadKind = option("thread", "bench500");
const KEPT = 1_000_000;

/** In the page: records frame gaps for 3 s, making one store call (`what`, or none) at its start. */
async function recordFrames(what) {
  const gaps = [];
  let last = performance.now();
  let on = true;
  const frame = (now) => {
    gaps.push(now - last);
    last = now;
    if (on) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  // A speck that changes every frame, so the view draws every frame.
  const speck = document.createElement("div");
  speck.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;background:#000;opacity:0";
  document.body.append(speck);
  const flip = () => {
    speck.style.opacity = speck.style.opacity === "0" ? "0.001" : "0";
    if (on) requestAnimationFrame(flip);
  };
  requestAnimationFrame(flip);
  const ipc = window.__QUELT_IPC__;
  const rid = await ipc.invoke("plugin:store|load", { path: "sessions/writer.store" });
  const key = (await ipc.invoke("plugin:store|keys", { rid })).find((k) => k.startsWith("msg:"));
  let took = 0;
  let held = 0; // the longest synchronous stretch of the page's own work, parse steps included
  const timed = (work) => {
    const at = performance.now();
    const out = work();
    held = Math.max(held, performance.now() - at);
    return out;
  };
  if (what?.startsWith("write-")) {
    const { value } = await ipc.invoke("plugin:store|get", { rid, key });
    // The settled messages' texts, as earlier writes left them (not timed).
    const kept = value.messages.slice(0, -1).map((m) => JSON.stringify(m));
    const last = { ...value.messages.at(-1), content: `${value.messages.at(-1).content}。` };
    await new Promise((r) => setTimeout(r, 500));
    // Gaps count from the call on: reading the whole value above to set the write up held the window itself.
    gaps.length = 0;
    const started = performance.now();
    const savedAt = new Date().toISOString();
    if (what === "write-whole") {
      await ipc.invoke("plugin:store|set", { rid, key, value: { messages: [...value.messages.slice(0, -1), last], savedAt } });
    } else if (what === "write-sliced") {
      // As the page writes now: the last message's long texts escaped 64 Ki characters a task, the parts gathered
      // into pieces of 512 Ki without joining the whole text.
      const SLICE = 64 * 1024;
      const PIECE = 512 * 1024;
      const cut = (text, end) => (end < text.length && text.charCodeAt(end - 1) >= 0xd800 && text.charCodeAt(end - 1) <= 0xdbff ? end - 1 : Math.min(end, text.length));
      const parts = ['{"messages":[', ...kept.flatMap((t) => [t, ","])];
      const long = [last.content, last.rows[0].text];
      const skeleton = timed(() => JSON.stringify({ ...last, content: "\u0000probe:0", rows: [{ ...last.rows[0], text: "\u0000probe:1" }, ...last.rows.slice(1)] }));
      const [before, between, after] = skeleton.split(/"\\u0000probe:\d"/);
      for (const [head, text] of [[before, long[0]], [between, long[1]]]) {
        parts.push(`${head}"`);
        for (let at = 0; at < text.length; ) {
          const end = cut(text, at + SLICE);
          parts.push(timed(() => JSON.stringify(text.slice(at, end)).slice(1, -1)));
          at = end;
          await new Promise((r) => setTimeout(r, 0));
        }
        parts.push('"');
      }
      parts.push(after, `],"savedAt":${JSON.stringify(savedAt)}}`);
      let piece = 0;
      let held_ = [];
      let size = 0;
      const send = async (more) => {
        const json = timed(() => held_.join(""));
        held_ = [];
        size = 0;
        await ipc.invoke("plugin:store|set", { rid, key, json, piece: piece++, more });
      };
      for (const part of parts) {
        let at = 0;
        while (part.length - at > PIECE - size) {
          const end = cut(part, at + PIECE - size);
          held_.push(part.slice(at, end));
          at = end;
          await send(true);
        }
        if (at < part.length) {
          held_.push(part.slice(at));
          size += part.length - at;
        }
      }
      await send(false);
    } else {
      const json = timed(() => `{"messages":[${[...kept, JSON.stringify(last)].join(",")}],"savedAt":${JSON.stringify(savedAt)}}`);
      // In pieces of 512 Ki UTF-16 units, as the page's store sends them (none ends inside a character).
      for (let at = 0, piece = 0; at < json.length; piece++) {
        let end = Math.min(json.length, at + 512 * 1024);
        if (end < json.length && json.charCodeAt(end - 1) >= 0xd800 && json.charCodeAt(end - 1) <= 0xdbff) end--;
        await ipc.invoke("plugin:store|set", { rid, key, json: json.slice(at, end), piece, more: end < json.length });
        at = end;
      }
    }
    await ipc.invoke("plugin:store|save", { rid });
    took = performance.now() - started;
  } else if (what === "read-whole") {
    await new Promise((r) => setTimeout(r, 500));
    const started = performance.now();
    const { value } = await ipc.invoke("plugin:store|get", { rid, key });
    took = performance.now() - started;
    if (!value?.messages?.length) throw new Error("nothing read");
  } else if (what === "read-pieces") {
    await new Promise((r) => setTimeout(r, 500));
    const started = performance.now();
    const pieces = [];
    for (let from = 0; from !== null; ) {
      const answer = await ipc.invoke("plugin:store|get", { rid, key, from, bytes: 2 * 1024 * 1024, read: "probe" });
      pieces.push(answer.text);
      from = answer.next;
    }
    const value = timed(() => JSON.parse(pieces.join("")));
    took = performance.now() - started;
    if (!value?.messages?.length) throw new Error("nothing read");
  }
  await new Promise((r) => setTimeout(r, 3000));
  on = false;
  speck.remove();
  const sorted = [...gaps].sort((a, b) => a - b);
  return { took, held, longest: sorted.at(-1) ?? 0, p95: sorted[Math.floor(sorted.length * 0.95)] ?? 0, frames: gaps.length };
}

/** The cached thread: a user message before each reply; each reply as a streamed text row leaves it, cut as kept. */
function hostileThread() {
  const texts = [["plain", plainText()], ...Object.entries(hostileTexts).map(([name, text]) => [name, text()])];
  return texts.flatMap(([name, text], i) => {
    const cut = text.slice(0, KEPT);
    const omitted = text.length - cut.length;
    const row = { seq: 1, id: "hostile", kind: "text", status: "complete", text: cut, startedAt: 1, endedAt: 2, ...(omitted ? { omitted } : {}) };
    return [
      { role: "user", content: `第${i}问：${name}`, messageId: `u-${i}` },
      { role: "assistant", content: cut, contentFormat: "markdown", status: "completed", rows: [row], ...(omitted ? { omitted } : {}) },
    ];
  });
}

const service = await startService();
const home = await makeDataHome();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  const book = await writerBook(service.url);
  const messages =
    threadKind === "hostile" ? hostileThread() : benchThread(500).map((m) => (m.role === "assistant" ? { ...m, content: m.content.repeat(5) } : m));
  const chars = JSON.stringify(messages).length;
  await writeStore(home, cachedThread(book, messages));
  const app = await launch(home, { serverUrl: service.url, mode });
  try {
    const { browser } = app;
    await signInToThread(browser, messages.length);
    await new Promise((r) => setTimeout(r, 3000));
    const label = {
      none: "no call              ",
      "write-whole": "write, whole list     ",
      "write-kept": "write, kept texts     ",
      "write-sliced": "write, sliced         ",
      "read-whole": "read, whole value     ",
      "read-pieces": "read, in pieces       ",
    };
    // The sliced writes cut the reply's content and its text row, which only the hostile thread's last reply has.
    if (threadKind !== "hostile") delete label["write-sliced"];
    const took = Object.fromEntries(Object.keys(label).map((k) => [k, []]));
    const longest = Object.fromEntries(Object.keys(label).map((k) => [k, []]));
    console.log(`${threadKind}: ${messages.length} messages, ${(chars / 1e6).toFixed(1)} M characters of JSON; load ${(await readFile("/proc/loadavg", "utf8")).trim()}`);
    for (let i = 0; i < option("runs", 3); i++) {
      for (const what of Object.keys(label)) {
        const r = await browser.execute(recordFrames, what === "none" ? null : what);
        took[what].push(r.took);
        longest[what].push(r.longest);
        console.log(`${mode} ${label[what]}  call ${r.took.toFixed(0).padStart(5)} ms   page held ${r.held.toFixed(0).padStart(4)} ms   frame gap p95 ${r.p95.toFixed(0).padStart(4)} ms, longest ${r.longest.toFixed(0).padStart(5)} ms (${r.frames} frames)`);
      }
    }
    const ratio = (a, b) => `${(median(took[a]) / median(took[b])).toFixed(2)}× the time, ${(median(longest[a]) / median(longest[b])).toFixed(2)}× the longest gap`;
    console.log(`write, kept texts / whole list (medians): ${ratio("write-kept", "write-whole")}`);
    if (label["write-sliced"]) console.log(`write, sliced / whole list (medians):     ${ratio("write-sliced", "write-whole")}`);
    console.log(`read, in pieces / whole value (medians):  ${ratio("read-pieces", "read-whole")}`);
    console.log(`no call, longest gap median ${median(longest.none).toFixed(0)} ms; load ${(await readFile("/proc/loadavg", "utf8")).trim()}`);
  } finally {
    await app.stop();
  }
} finally {
  await service.stop();
  await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }).catch(() => {});
}
