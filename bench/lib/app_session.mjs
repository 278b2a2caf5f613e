// What the failure scripts share: the app's host process (found by its data folder), its resources, the files it
// keeps, and what the window shows. The scripts drive the real window through the window tests' own helpers.
import { readFile, readdir, readlink } from "node:fs/promises";
import path from "node:path";
import { appBinary, startService, within } from "../../tests/e2e/lib/app.mjs";
import { sendPrompt } from "../../tests/e2e/lib/conversation.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** A small seeded generator (mulberry32), so a run can be repeated from its printed seed. */
export function seeded(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { next, int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)), pick: (list) => list[Math.floor(next() * list.length)] };
}

/** The option `--name value` (or `--name=value`) from the command line, as a number when it reads as one. */
/** The median of `values` (the mean of the middle two for an even count); NaN for none. */
export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const n = sorted.length;
  return n === 0 ? NaN : n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

export function option(name, fallback) {
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i++) {
    const [key, inline] = argv[i].split("=", 2);
    if (key !== `--${name}`) continue;
    const value = inline ?? argv[i + 1];
    return Number.isFinite(Number(value)) ? Number(value) : value;
  }
  return fallback;
}

/** The pid of the app's own process that runs on this data home (not the web view's helpers), or null. */
export async function hostPid(dataHome) {
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      // A build that replaced the executable meanwhile leaves the running one as "… (deleted)".
      if ((await readlink(`/proc/${entry}/exe`)).replace(/ \(deleted\)$/, "") !== appBinary) continue;
      const environ = (await readFile(`/proc/${entry}/environ`, "latin1")).split("\0");
      if (environ.includes(`XDG_DATA_HOME=${dataHome}`)) return Number(entry);
    } catch {
      // gone, or not ours to read
    }
  }
  return null;
}

/** Every process of the app's tree: the host and the web view's processes it started. */
async function treeOf(pid) {
  const children = new Map();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, "latin1");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // gone
    }
  }
  const tree = [];
  const walk = (p) => {
    tree.push(p);
    for (const c of children.get(p) ?? []) walk(c);
  };
  walk(pid);
  return tree;
}

/**
 * The app's process tree: PSS (KiB), also by process name, USS (its private pages), anonymous memory, also by
 * process name (what the processes allocated themselves: PSS and USS also count library pages, whose share moves
 * as other programs map or unmap the same libraries, a page becoming private when the last other process mapping
 * it ends), and the host's open descriptors and threads.
 */
export async function processStats(pid) {
  let pss = 0;
  let uss = 0;
  let anon = 0;
  const byName = {};
  const anonByName = {};
  const field = (rollup, name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(rollup)?.[1] ?? 0);
  for (const p of await treeOf(pid)) {
    try {
      const rollup = await readFile(`/proc/${p}/smaps_rollup`, "latin1");
      const name = (await readFile(`/proc/${p}/comm`, "latin1")).trim();
      const own = field(rollup, "Pss");
      const ownAnon = field(rollup, "Anonymous");
      pss += own;
      uss += field(rollup, "Private_Clean") + field(rollup, "Private_Dirty");
      anon += ownAnon;
      byName[name] = (byName[name] ?? 0) + own;
      anonByName[name] = (anonByName[name] ?? 0) + ownAnon;
    } catch {
      // gone
    }
  }
  const fds = (await readdir(`/proc/${pid}/fd`)).length;
  const threads = (await readdir(`/proc/${pid}/task`)).length;
  return { pss, uss, anon, byName, anonByName, fds, threads };
}

/** Ends the host at once, as a crash or a power cut would: no save, no clean-up. */
export async function killHost(dataHome) {
  const pid = await hostPid(dataHome);
  if (pid === null) throw new Error("the app's process was not found");
  process.kill(pid, "SIGKILL");
  return pid;
}

/** The files the app keeps under its data folder that must always parse: settings, per-user stores, caches. */
export async function checkDataFiles(dataDir) {
  const files = [path.join(dataDir, "settings.json")];
  for (const folder of ["sessions", "cache"]) {
    try {
      for (const name of await readdir(path.join(dataDir, folder))) {
        if (name.endsWith(".store") || name.endsWith(".json")) files.push(path.join(dataDir, folder, name));
      }
    } catch {
      // not written yet
    }
  }
  const torn = [];
  let checked = 0;
  for (const file of files) {
    let text;
    try {
      text = await readFile(file, "utf8");
    } catch (error) {
      if (error.code === "ENOENT") continue;
      throw error;
    }
    checked += 1;
    try {
      JSON.parse(text);
    } catch {
      torn.push(path.relative(dataDir, file));
    }
  }
  return { checked, torn };
}

/** The per-user store as it is on disk now ({} when absent or unreadable). */
export async function readStore(dataDir, username = "writer") {
  try {
    return JSON.parse(await readFile(path.join(dataDir, "sessions", `${encodeURIComponent(username)}.store`), "utf8"));
  } catch {
    return {};
  }
}

/** The cached messages of every thread in a store: [[key, messages]]. */
export function cachedThreads(store) {
  return Object.entries(store)
    .filter(([key]) => key.startsWith("msg:"))
    .map(([key, value]) => [key, Array.isArray(value) ? value : Array.isArray(value?.messages) ? value.messages : []]);
}

/**
 * Starts recording every gap between animation frames in the page. `frameGaps` answers the longest gap since
 * the recording began (and the gaps over 200 ms).
 */
export const recordFrames = (browser) =>
  browser.execute(() => {
    const rec = { gaps: [], last: performance.now(), on: true };
    window.__frameRecord = rec;
    const frame = (now) => {
      rec.gaps.push(now - rec.last);
      rec.last = now;
      if (rec.on) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });

export const frameGaps = (browser) =>
  browser.execute(() => {
    const rec = window.__frameRecord;
    if (!rec) return { longest: 0, over200: 0 };
    // The frame that has not come yet counts too: a page stuck now shows as one long gap.
    const gaps = [...rec.gaps, performance.now() - rec.last];
    rec.on = false;
    return { longest: Math.max(0, ...gaps), over200: gaps.filter((g) => g > 200).length };
  });

/**
 * What a person sees that says the window works: not blank (some text and the composer), and no control left
 * disabled once nothing runs (the composer and its send button, the sidebar's books).
 */
export const windowState = (browser) =>
  browser.execute(() => {
    // textContent, not innerText: a 10 MB reply would be laid out again for the probe alone.
    const root = document.querySelector("#root");
    const text = (root?.textContent ?? "").slice(0, 1000).trim();
    const composer = document.querySelector("textarea.chat-input");
    const running = !!document.querySelector("button.stop-button");
    const stuck = [];
    if (composer && composer.disabled && !running) stuck.push("composer");
    for (const b of document.querySelectorAll("ul.sidebar-books button.sidebar-book")) if (b.disabled) stuck.push(`book ${b.textContent}`);
    const alerts = [...document.querySelectorAll('[role="alert"], [data-sonner-toast]')].map((e) => e.textContent.trim().slice(0, 200));
    return { blank: text.length === 0 || !root?.children.length, composer: !!composer, running, stuck, alerts };
  });

/** Milliseconds as a short figure. */
export const ms = (v) => `${Math.round(v).toLocaleString("en")} ms`;

/**
 * Sends a prompt and waits until the service has received its call and the window shows no run any more
 * (false when it still shows one after `ms`). Waiting for the call first means a run that has not yet begun is
 * never taken for one that ended.
 */
export async function promptAndWait(browser, svc, text, ms) {
  const before = await svc.lastLogged();
  await sendPrompt(browser, text);
  const until = Date.now() + ms;
  const sent = async () => (await svc.streamRequestsAfter(before)).length > 0;
  while (Date.now() < until && !(await sent().catch(() => false))) await sleep(100);
  return runEndsWithin(browser, Math.max(0, until - Date.now()));
}

/** Waits until the window shows no run; false when it still shows one after `ms` (or stops answering). */
export async function runEndsWithin(browser, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const running = await within(
      browser.execute(() => !!document.querySelector("button.stop-button")),
      30_000,
      "the page did not answer",
    ).catch(() => null);
    if (running === false) return true;
    await sleep(200);
  }
  return false;
}

/** The stand-in, started again (up to three times) when a busy machine keeps it from answering in time. */
export async function startStandIn() {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startService();
    } catch (error) {
      if (attempt === 3) throw error;
    }
  }
}
