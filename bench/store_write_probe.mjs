// What one write of a long thread's cache costs while the window draws: opens the signed-in app on a thread of
// 500 cached messages (about 5 MB in the store), then, with a frame recorder running, writes that list once
// through the store plugin (set, then save) and prints the call's time and the longest frame gap around it,
// beside the same recorder with no write. Two ways of writing, in the same run: the whole list serialised for
// the call ("whole list"), and as the page's cache writes while a reply streams ("kept texts": the settled
// messages' JSON texts kept from earlier writes, only the last one serialised, the joined text sent as "json").
// Run by hand after scripts/build:
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/store_write_probe.mjs [--mode uncomposited|composited]
import { readFile, rm } from "node:fs/promises";
import { makeDataHome, startService } from "../tests/e2e/lib/app.mjs";
import { option } from "./lib/app_session.mjs";
import { benchThread, cachedThread, writerBook, launch, signInToThread, writeStore } from "./lib/timed_app.mjs";

const mode = option("mode", "uncomposited");

/** In the page: records frame gaps for 3 s, doing a write ("whole", "kept" or none) at its start. */
async function recordFrames(write) {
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
  let took = 0;
  if (write) {
    const ipc = window.__QUELT_IPC__;
    const rid = await ipc.invoke("plugin:store|load", { path: "sessions/writer.store" });
    const key = (await ipc.invoke("plugin:store|keys", { rid })).find((k) => k.startsWith("msg:"));
    const { value } = await ipc.invoke("plugin:store|get", { rid, key });
    // The settled messages' texts, as earlier writes left them (not timed).
    const kept = value.messages.slice(0, -1).map((m) => JSON.stringify(m));
    const last = { ...value.messages.at(-1), content: `${value.messages.at(-1).content}。` };
    const started = performance.now();
    const savedAt = new Date().toISOString();
    if (write === "whole") {
      await ipc.invoke("plugin:store|set", { rid, key, value: { messages: [...value.messages.slice(0, -1), last], savedAt } });
    } else {
      const json = `{"messages":[${[...kept, JSON.stringify(last)].join(",")}],"savedAt":${JSON.stringify(savedAt)}}`;
      await ipc.invoke("plugin:store|set", { rid, key, json });
    }
    await ipc.invoke("plugin:store|save", { rid });
    took = performance.now() - started;
  }
  await new Promise((r) => setTimeout(r, 3000));
  on = false;
  speck.remove();
  const sorted = [...gaps].sort((a, b) => a - b);
  return { took, longest: sorted.at(-1) ?? 0, p95: sorted[Math.floor(sorted.length * 0.95)] ?? 0, frames: gaps.length };
}

const service = await startService();
const home = await makeDataHome();
try {
  const book = await writerBook(service.url);
  await writeStore(home, cachedThread(book, benchThread(500).map((m) => (m.role === "assistant" ? { ...m, content: m.content.repeat(5) } : m))));
  const app = await launch(home, { serverUrl: service.url, mode });
  try {
    const { browser } = app;
    await signInToThread(browser);
    await new Promise((r) => setTimeout(r, 3000));
    const label = { none: "no write              ", whole: "write, whole list     ", kept: "write, kept texts     " };
    const took = { whole: [], kept: [] };
    console.log(`load ${(await readFile("/proc/loadavg", "utf8")).trim()}`);
    for (let i = 0; i < option("runs", 3); i++) {
      for (const write of ["none", "whole", "kept"]) {
        const r = await browser.execute(recordFrames, write === "none" ? null : write);
        if (write !== "none") took[write].push(r.took);
        console.log(`${mode} ${label[write]}  write ${r.took.toFixed(0).padStart(5)} ms   frame gap p95 ${r.p95.toFixed(0).padStart(4)} ms, longest ${r.longest.toFixed(0).padStart(5)} ms (${r.frames} frames)`);
      }
    }
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    console.log(`kept texts / whole list, median write time: ${(median(took.kept) / median(took.whole)).toFixed(2)}×; load ${(await readFile("/proc/loadavg", "utf8")).trim()}`);
  } finally {
    await app.stop();
  }
} finally {
  await service.stop();
  await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }).catch(() => {});
}
