// What the frames of a signed-in start are made of: starts the app as bench_startup does (signed in, a book that
// opens a thread of 500 cached messages) and, from the page's first moments, notes every animation frame (its
// callback, the first resize observation after its style and layout, and the end of its update), the font set's
// loading events and when each font face began and finished loading. With --perf <cores> it also samples the
// processes on those cores (`perf record -C`, monotonic clock, so the page's clock maps onto the samples) and splits
// each part of a frame on the web process's main thread by library: "JSC" is script (interpreter and JIT),
// "WebKit" style, layout and painting (no symbols), "kernel←WebKit" mostly page faults, "fontconfig" font lookups
// (fontconfig keeps no frame pointers: its calls into malloc mostly show as "malloc←jit/unknown"). Prints every frame
// longer than --long ms (default 34) from the main page's mount (--from nav: from the navigation) to the thread
// drawn. --preload "400 U+20-22;650 U+20-22" runs each start twice, alternately as it is and with those faces
// (weight, first unicode range) asked to load as soon as the bench reaches the page, and prints medians of both
// with their ratio. --calls counts fontconfig's lookups too (uprobes made beforehand, e.g.
// `perf probe -x /usr/lib/x86_64-linux-gnu/libfontconfig.so.1 FcFontMatch`). Run by hand after scripts/build:
//   taskset -c 4,5,6 xvfb-run -a -s "-screen 0 1920x1080x24" node bench/startup_frames.mjs \
//     [--mode uncomposited|composited] [--runs 2] [--perf 4,5,6] [--from nav] [--preload ...]
// (QUELT_BUILD_DIR=/other/build measures another build.)
import { spawn, spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { makeDataHome, startService } from "../tests/e2e/lib/app.mjs";
import { median, option } from "./lib/app_session.mjs";
import { execAt, launch, prepareSignedInStart, watchFor, watchedAt } from "./lib/timed_app.mjs";

const mode = option("mode", "uncomposited");
const cores = option("perf", "");
const longFrame = option("long", 34);
const preload = String(option("preload", "")).split(";").filter(Boolean);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs in the page as early as the bench can reach it: frames, font events and face states, with the page's clock.
function recorder(preload) {
  const now = () => performance.timeOrigin + performance.now();
  const log = { frames: [], events: [], faces: [], marks: {} };
  window.__frames = log;
  // Each frame: its animation frame callback, the first resize observation after its style and layout (a fresh
  // observation of the root is always delivered), and a message posted from there, which runs once the frame's
  // update (resize observers' own passes, painting) is over.
  const channel = new MessageChannel();
  channel.port1.onmessage = (e) => {
    const f = log.frames[e.data];
    if (!f[2]) f[2] = now();
  };
  const observer = new ResizeObserver(() => {
    const f = log.frames[log.frames.length - 1];
    if (f && !f[1]) {
      f[1] = now();
      channel.port2.postMessage(log.frames.length - 1);
    }
  });
  const frame = () => {
    log.frames.push([now(), 0, 0]);
    observer.unobserve(document.documentElement);
    observer.observe(document.documentElement);
    if (log.frames.length < 5000) requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const name = (f) => `${f.family.replace(/"/g, "")} ${f.weight} ${f.unicodeRange.split(",")[0]}`;
  for (const type of ["loading", "loadingdone", "loadingerror"])
    document.fonts.addEventListener(type, (e) => log.events.push([type, now(), e.fontfaces.length]));
  const seenFaces = new WeakSet();
  const watchFaces = () => {
    for (const f of document.fonts) {
      if (seenFaces.has(f)) continue;
      seenFaces.add(f);
      const entry = { name: name(f), loading: 0, done: 0 };
      if (preload.includes(`${f.weight} ${f.unicodeRange.split(",")[0]}`)) f.load().catch(() => {});
      log.faces.push(entry);
      f.loaded.then(
        () => (entry.done = now()),
        () => (entry.done = -now()),
      );
      if (f.status !== "unloaded") entry.loading = now();
    }
    for (const [i, f] of [...document.fonts].entries()) if (f.status !== "unloaded" && log.faces[i] && !log.faces[i].loading) log.faces[i].loading = now();
  };
  document.fonts.addEventListener("loading", watchFaces);
  const seen = () => {
    const m = log.marks;
    if (!m.main && location.pathname === "/" && document.querySelector("ul.sidebar-books")) m.main = now();
    if (!m.first && document.querySelector("article.message")) m.first = now();
    if (!m.last && document.querySelector('article.message[aria-posinset="500"]')) m.last = now();
    watchFaces();
  };
  new MutationObserver(seen).observe(document, { childList: true, subtree: true, attributes: true });
  seen();
  const poll = () => {
    watchFaces();
    if (log.frames.length < 5000) setTimeout(poll, 4);
  };
  poll();
}

// The library a sampled address belongs to, as a short name.
function library(dso, sym) {
  if (dso.includes("kernel")) return "kernel";
  if (dso.includes("libfontconfig")) return "fontconfig";
  if (dso.includes("libfreetype")) return "freetype";
  if (dso.includes("libharfbuzz")) return "harfbuzz";
  if (dso.includes("javascriptcore")) return "JSC";
  if (dso.includes("webkit")) return "WebKit";
  if (/pixman|cairo|skia/.test(dso)) return "paint";
  if (dso.includes("libc.so") || dso.includes("libc-")) return /alloc|free|memalign/.test(sym) ? "malloc" : "libc";
  if (dso.includes("libicu")) return "icu";
  if (dso.includes("libglib") || dso.includes("libgobject") || dso.includes("libgio")) return "glib";
  if (/perf-\d+\.map/.test(dso)) return "JSC";
  if (dso.includes("[unknown]") || dso === "") return "jit/unknown";
  return path.basename(dso).replace(/\.so.*$/, "");
}

// perf script's samples: { comm, pid, tid, t (monotonic ms), event, stack (libraries from the leaf), sym (the leaf's) }.
function samples(file) {
  const out = spawnSync("perf", ["script", "-i", file, "-F", "comm,pid,tid,time,event,ip,sym,dso"], { encoding: "utf8", maxBuffer: 1 << 30 });
  const list = [];
  let current = null;
  for (const line of out.stdout.split("\n")) {
    const head = /^\s*(\S.*?)\s+(\d+)\/(\d+)\s+([\d.]+):\s+(?:\d+\s+)?((?:probe_\w+:)?[\w-]+):/.exec(line);
    if (head) {
      current = { comm: head[1], pid: +head[2], tid: +head[3], t: parseFloat(head[4]) * 1000, event: head[5], stack: [] };
      list.push(current);
      continue;
    }
    const frame = /^\s+[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$/.exec(line);
    if (frame && current) {
      current.stack.push(library(frame[2], frame[1]));
      if (current.stack.length === 1) current.sym = frame[1].replace(/\+0x[0-9a-f]+$/, "");
    }
  }
  return list;
}

const service = await startService();
const home = await makeDataHome();
const scratch = await mkdtemp(path.join(os.tmpdir(), "frames-"));
try {
  await prepareSignedInStart(home, service.url, mode);
  // With --preload, each run is a pair, alternately: the start as it is, then the start with the faces preloaded.
  const starts = [];
  for (let run = 1; run <= option("runs", 2); run++) for (const pre of preload.length ? [false, true] : [false]) starts.push([run, pre]);
  const figures = { as: [], pre: [] };
  for (const [run, pre] of starts) {
    const perfFile = path.join(scratch, `run${run}${pre ? "p" : ""}.data`);
    // --calls also counts fontconfig's lookups (uprobes made beforehand: perf probe -x libfontconfig.so.1 FcFontMatch …).
    const events = option("calls", 0) ? ["-e", "cpu-clock", "-e", "probe_libfontconfig:*"] : [];
    const perf = cores
      ? spawn("perf", ["record", "-q", "-k", "CLOCK_MONOTONIC", "-F", "999", "-g", ...events, "-C", String(cores), "-o", perfFile], { stdio: "ignore" })
      : null;
    if (perf) await sleep(300);
    // Page wall clock to the monotonic clock perf stamps with.
    const wallToMono = Number(process.hrtime.bigint()) / 1e6 - Date.now();
    const load = readFileSync("/proc/loadavg", "utf8").trim();
    const app = await launch(home, { mode });
    let log;
    let drawn;
    let exec;
    try {
      const { browser } = app;
      const seen = await watchFor(browser, () => location.pathname === "/" && document.querySelector('article.message[aria-posinset="500"]') !== null);
      await browser.execute(recorder, pre ? preload : []);
      drawn = await watchedAt(browser, "the thread");
      await sleep(500);
      exec = await execAt(home);
      log = await browser.execute(() => {
        const nav = performance.getEntriesByType("navigation")[0];
        const at = (v) => performance.timeOrigin + v;
        return { ...window.__frames, page: { origin: performance.timeOrigin, dcl: at(nav.domContentLoadedEventEnd), load: at(nav.loadEventEnd) } };
      });
      console.log(`\nrun ${run}${pre ? ", faces preloaded" : ""}, ${mode}${seen ? "" : " (watch late)"}, load ${load}`);
    } finally {
      await app.stop();
      if (perf) {
        perf.kill("SIGINT");
        await new Promise((r) => perf.on("exit", r));
      }
    }
    const rel = (t) => `${(t - exec).toFixed(0).padStart(5)}`;
    const m = log.marks;
    const figure = { load: drawn - log.page.load, mount: drawn - m.main, exec: drawn - exec, busy: -1 };
    (pre ? figures.pre : figures.as).push(figure);
    console.log(`  navigation ${rel(log.page.origin)}  DOMContentLoaded ${rel(log.page.dcl)}  load ${rel(log.page.load)}  watching from ${rel(log.frames[0][0])}`);
    console.log(`  main ${rel(m.main)}  first ${rel(m.first)}  last ${rel(m.last)}  drawn ${rel(drawn)}  (ms from exec at ${exec.toFixed(0)})`);
    const loaded = log.faces.filter((f) => f.done > 0);
    console.log(`  font faces declared ${log.faces.length}, loaded ${loaded.length}, failed ${log.faces.filter((f) => f.done < 0).length}`);
    for (const f of loaded.sort((a, b) => a.done - b.done)) console.log(`    face ${f.name.padEnd(34)} loading ${f.loading ? rel(f.loading) : "    ?"} → loaded ${rel(f.done)}`);
    for (const [type, at, n] of log.events) console.log(`    fonts ${type.padEnd(12)} ${rel(at)}  (${n} faces)`);

    const bySample = cores ? samples(perfFile) : [];
    // The web process: the one whose main thread has the most samples named WebKitWebProcess.
    const counts = new Map();
    for (const s of bySample) if (s.comm.startsWith("WebKitWebProces") && s.pid === s.tid) counts.set(s.pid, (counts.get(s.pid) ?? 0) + 1);
    const web = [...counts.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
    const toMono = (wall) => wall + wallToMono;
    const split = (from, to, filter) => {
      const sums = new Map();
      const kernel = new Map();
      let n = 0;
      for (const s of bySample) {
        if (!filter(s) || s.t < toMono(from) || s.t >= toMono(to)) continue;
        if (s.event.startsWith("probe")) {
          const key = `calls ${s.event.replace(/^.*:/, "")}`;
          sums.set(key, (sums.get(key) ?? 0) + 1);
          continue;
        }
        if (!s.stack.length) continue;
        n++;
        // Who the time went to: the first library from the leaf that is not the kernel, libc or the allocator
        // (those are named after it: "kernel←WebKit").
        const leaf = s.stack[0];
        const owner = s.stack.find((l) => !["kernel", "libc", "malloc", "libstdc++"].includes(l)) ?? "?";
        const key = leaf === owner ? leaf : `${leaf}←${owner}`;
        sums.set(key, (sums.get(key) ?? 0) + 1);
        if (leaf === "kernel") kernel.set(s.sym, (kernel.get(s.sym) ?? 0) + 1);
        // Inclusive: time under the font libraries, whatever the leaf.
        for (const lib of ["fontconfig", "freetype", "harfbuzz"]) if (lib !== leaf && s.stack.includes(lib)) sums.set(`in ${lib}`, (sums.get(`in ${lib}`) ?? 0) + 1);
      }
      const parts = [...sums.entries()].sort((a, b) => b[1] - a[1]).map(([k, v]) => `${k} ${v}`);
      const top = [...kernel.entries()].sort((a, b) => b[1] - a[1]).slice(0, 6).map(([k, v]) => `${k} ${v}`);
      return { n, text: parts.join(", "), kernel: top.join(", ") };
    };
    const main = (s) => s.pid === web && s.tid === web;
    const other = (s) => s.pid === web && s.tid !== web;
    // --from nav: every frame since the navigation, not only those since the main page's mount.
    const since = option("from", "main") === "nav" ? log.page.origin : m.main - 100;
    const all = log.frames.filter(([t]) => t >= since && t <= drawn + 50);
    const frames = all.map(([t]) => t);
    console.log(`  frames from the main page's mount (${rel(m.main)}) to drawn: ${frames.length}`);
    console.log(`    (frame: start → next start, length; in the page: rAF → layout done, → update over, → next frame)`);
    for (let i = 0; i + 1 < frames.length; i++) {
      const length = frames[i + 1] - frames[i];
      if (length < longFrame) continue;
      const fontsIn = log.faces.filter((f) => f.done > frames[i] && f.done <= frames[i + 1]).length;
      const [t0, laid, over] = all[i];
      const part = (a, b) => (a && b ? (b - a).toFixed(0) : "?");
      let line = `    frame ${rel(frames[i])} → ${rel(frames[i + 1])}  ${length.toFixed(0).padStart(4)} ms  style+layout ${part(t0, laid)}, rest of update ${part(laid, over)}, between updates ${part(over, frames[i + 1])}  faces loaded ${fontsIn}`;
      if (cores) {
        // The web process's main thread, in samples (≈ ms), in each part of the frame the page could tell apart.
        const parts = laid && over ? [["rAF → layout done", t0, laid], ["→ update over", laid, over], ["→ next frame", over, frames[i + 1]]] : [["whole frame", t0, frames[i + 1]]];
        for (const [what, a, b] of parts) {
          const x = split(a, b, main);
          line += `\n      ${what.padEnd(18)} ${String(x.n).padStart(4)}: ${x.text}`;
        }
        line += `\n      other threads ${split(frames[i], frames[i + 1], other).n} samples`;
      }
      console.log(line);
    }
    if (cores) {
      const whole = split(m.main, drawn, main);
      console.log(`  main thread, mount → drawn: ${whole.n} samples: ${whole.text}\n    kernel: ${whole.kernel}`);
      const all = split(exec, drawn, main);
      console.log(`  main thread, exec → drawn: ${all.n} samples: ${all.text}`);
      figure.busy = all.n;
      const host = split(exec, drawn, (s) => s.comm === "quelt" && s.pid === s.tid);
      console.log(`  host main thread, exec → drawn: ${host.n} samples: ${host.text}`);
    }
  }
  if (preload.length) {
    console.log(`\nmedians of ${figures.as.length} pairs, ${mode}, load after ${readFileSync("/proc/loadavg", "utf8").trim()}`);
    console.log("                                       as it is   faces preloaded   ratio");
    for (const [key, what] of [["exec", "exec → drawn"], ["load", "load event → drawn"], ["mount", "main page mount → drawn"], ["busy", "web main thread busy, exec → drawn"]]) {
      // A figure of -1 was not taken (the busy count without --perf).
      const a = median(figures.as.map((f) => f[key]).filter((x) => x >= 0));
      const b = median(figures.pre.map((f) => f[key]).filter((x) => x >= 0));
      if (Number.isNaN(a)) continue;
      console.log(`  ${what.padEnd(36)} ${a.toFixed(0).padStart(7)} ms ${b.toFixed(0).padStart(10)} ms ${(b / a).toFixed(2).padStart(10)}×`);
    }
  }
} finally {
  await service.stop();
  await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }).catch(() => {});
  await rm(scratch, { recursive: true, force: true }).catch(() => {});
}
