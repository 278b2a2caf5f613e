// Starts Quelt under WebKitWebDriver for one test: its own XDG_DATA_HOME, optionally a settings.json seeded
// with a server address, a WebDriver session on the real window, screenshots into $QUELT_TEST_OUTPUT.
// Every wait here is bounded, so a driver that stops answering or an app that never exits fails the test with a
// message instead of hanging the suite.
import { spawn } from "node:child_process";
import { readdirSync, rmSync } from "node:fs";
import { copyFile, mkdtemp, mkdir, readdir, rename, stat, writeFile, readFile, rm } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterEach } from "node:test";
import { fileURLToPath } from "node:url";
import { remote } from "webdriverio";
import { awaitExit, exitLimits, notEndedReport, processState, processTable, untilEnded } from "./exit.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../../..");
export const buildDir = path.resolve(repoRoot, process.env.QUELT_BUILD_DIR || "build");
export const appBinary = path.join(buildDir, "quelt");
export const outputDir = process.env.QUELT_TEST_OUTPUT || path.join(repoRoot, "test-output");
export const appIdentifier = "com.quelt.quelt";

/**
 * The app's environment for a slow disk: every fsync and fdatasync of the app (and of its web view's processes)
 * waits `seconds` first, through the preload library the build makes (bench/slow_disk.c). For startApp's `env`.
 */
export const slowDiskEnv = (seconds) => ({
  QUELT_APP_PRELOAD: path.join(buildDir, "libslow-disk.so"),
  QUELT_SLOW_DISK_SECONDS: String(seconds),
});

/**
 * Time limits (ms). A WebDriver command that gets no answer within `command` fails. An app that has not ended within
 * `exit` (or a step of a stop) is waited for longer while it is seen writing, up to `diskEnd`: its end saves every
 * open store, and a busy disk takes its time.
 */
export const limits = {
  driverStart: 15000,
  session: 45000,
  pageReady: 45000,
  command: 60000,
  settle: 45000,
  stop: 15000,
  enabled: 15000,
  exit: 15000,
  diskEnd: exitLimits.diskBound,
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Resolves with `promise`, or rejects with `message` once `ms` have passed. */
export function within(promise, ms, message) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${message} (no result within ${ms / 1000} s)`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Each driver runs in its own process group with the app it launches, so whatever a test leaves behind can be
// ended by the group's id, also when the test process itself is ending (a timed-out test never reaches stop()).
const liveGroups = new Set();

function signalGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
    return true;
  } catch {
    return false; // the group is gone
  }
}

// Stand-in services still running when the test process ends (a file cut off by its time limit never reaches its
// `after` hook): ended with it.
const liveServices = new Set();

process.once("exit", () => {
  for (const pid of liveGroups) signalGroup(pid, "SIGKILL");
  for (const child of liveServices) child.kill("SIGKILL");
  for (const run of runs) {
    let cores = [];
    try {
      cores = readdirSync(run.dir).filter((name) => CORE.test(name));
    } catch {
      continue; // gone already
    }
    if (cores.length) process.stderr.write(`a core dump of an app is left in ${run.dir}\n`);
    else rmSync(run.dir, { recursive: true, force: true });
  }
});
for (const signal of ["SIGTERM", "SIGINT"]) {
  process.once(signal, () => {
    for (const pid of liveGroups) signalGroup(pid, "SIGKILL");
    process.exit(1);
  });
}

// What each app leaves behind, so that a lost session explains itself: the driver's and the app's output, the
// app's exit code, any core dump (the driver, the app and its web processes work in a folder of their own, with
// core dumps allowed) and what the window showed when the test failed (keepScreen). A test that fails keeps them in
// <outputDir>/failed/; a core is kept whatever the outcome.
const runs = [];
const CORE = /^core(\.\d+)?$/;
const testFile = path.basename(process.argv[1] ?? "window", ".test.mjs");
const slug = (text) => text.replace(/[^\p{L}\p{N}]+/gu, "-").replace(/^-|-$/g, "").slice(0, 80);
let keptCount = 0;

async function keepRun(run, testName, failed) {
  const cores = (await readdir(run.dir).catch(() => [])).filter((name) => CORE.test(name));
  if (!failed && cores.length === 0) return [];
  const folder = path.join(outputDir, "failed");
  await mkdir(folder, { recursive: true });
  const base = path.join(folder, `${testFile}--${slug(testName)}--${++keptCount}`);
  const exitFile = path.join(run.dir, "exit-code");
  const code = (await readFile(exitFile, "utf8").catch(() => "")).trim();
  const exitedAt = code ? (await stat(exitFile)).mtimeMs : 0;
  const { driverEnd: end, stopping } = run;
  const when = (at) => (stopping && at >= stopping ? "while the harness stopped it" : "while the test ran");
  const signal = Number(code) > 128 ? ` (signal ${Number(code) - 128})` : "";
  const ended = run.forced ? `ended by the harness (${run.forced})` : "ended by the harness";
  const app = code ? `exited with ${code}${signal} ${when(exitedAt)}` : run.stopped ? ended : "still running";
  const driver = !end ? "still running" : end.signal ? `ended by ${end.signal} ${when(end.at)}` : `exited with ${end.code} ${when(end.at)}`;
  const head = `test: ${testName}\napp: ${app}\nWebKitWebDriver: ${driver}\n\n`;
  const kept = [`${base}.log`];
  await writeFile(`${base}.log`, head + run.log());
  const screens = failed ? (await readdir(run.dir).catch(() => [])).filter((name) => name.endsWith(".png")) : [];
  for (const file of [...cores, ...screens]) {
    const to = `${base}.${file}`;
    await rename(path.join(run.dir, file), to).catch(() => copyFile(path.join(run.dir, file), to));
    kept.push(to);
  }
  return kept;
}

// Each start of an app taken again (its inspector port was taken) is said in the output of the test it was for, as
// well as in its app's log.
const startedAgain = [];

// Only under the test runner: the benchmarks import this module too.
if (process.env.NODE_TEST_CONTEXT || /\.test\.mjs$/.test(process.argv[1] ?? "")) {
  afterEach(async (t) => {
    for (const line of startedAgain.splice(0)) t.diagnostic(line);
    for (const run of [...runs]) {
      const kept = await keepRun(run, t.name, !t.passed).catch((error) => [`(not kept: ${error.message})`]);
      if (kept.length) t.diagnostic(`kept for ${t.name}: ${kept.join(", ")}`);
      // The host's own account of a lost page ("the page's web process ended (crashed) …") explains a lost session.
      if (!t.passed) for (const line of run.log().match(/^quelt: .*web process.*$/gm) ?? []) t.diagnostic(`the app said: ${line}`);
      // Why the harness had to end an app that did not exit when asked: hung, or still writing at the bound.
      if (!t.passed && run.forced) t.diagnostic(`stopping it: ${run.forced}`);
      // An app started before the tests (and still running) stays listed for the next test.
      if (run.stopped) {
        runs.splice(runs.indexOf(run), 1);
        await rm(run.dir, { recursive: true, force: true }).catch(() => {});
      }
    }
  });
}

/** The processes of a process group, by id, with their parents' ids. */
async function groupMembers(group) {
  return new Map((await processTable()).filter((p) => p.pgrp === group).map((p) => [p.pid, p.ppid]));
}

/** The app WebKitWebDriver launched in the group `group`: the process launch.sh started. */
async function appIn(group) {
  const members = await groupMembers(group);
  const launcher = path.join(here, "launch.sh");
  const runs = async (pid, file) => (await readFile(`/proc/${pid}/cmdline`, "utf8").catch(() => "")).split("\0").includes(file);
  for (const [pid, ppid] of members) if (members.has(ppid) && (await runs(ppid, launcher)) && !(await runs(pid, launcher))) return pid;
  return null;
}

/**
 * How the group stands: the app's processState while it runs; after it, that of the first of its web view's
 * processes still writing (they share its disk), else gone.
 */
async function groupState(group, app) {
  const members = await groupMembers(group);
  if (app && members.has(app)) return processState(app);
  for (const pid of members.keys()) {
    const state = await processState(pid);
    if (state.kind !== "writing") continue;
    const name = (await readFile(`/proc/${pid}/comm`, "utf8").catch(() => "")).trim();
    return { kind: "writing", text: `its process ${pid} "${name}" still writes: ${state.text}` };
  }
  return { kind: "gone", text: "it is gone" };
}

/**
 * Ends the driver's group, the app in it given a chance to end first: each step waits on while the app (pid `app`)
 * or, once it has gone, a process of its web view is seen writing, as waitForExit does, all of them within one
 * `diskEnd`. Without a `session` nothing asks the app to close (the driver closes only the app of a session), so
 * it is sent SIGTERM at once. Answers why the group did not end when asked (hung, or still writing at the bound),
 * how it was ended when it had no session, or null.
 */
async function endGroup(driver, app, lim, session) {
  const pid = driver.pid;
  if (pid === undefined) return null;
  const groupAlive = () => signalGroup(pid, 0);
  let forced = null;
  // One bound for the whole stop: a step after one that waited it out waits its own time only.
  const start = Date.now();
  const waitGone = async (ms, what) => {
    const diskBound = lim.diskEnd - (Date.now() - start);
    const end = await untilEnded(async () => (groupAlive() ? null : true), () => groupState(pid, app), { timeout: ms, diskBound });
    if (what && end.value === null && end.state.kind !== "gone") forced = `when ${what}, ${notEndedReport("the app", app, end)}`;
    return end;
  };
  // The driver alone first: it ends the app it launched the way a closed session would.
  if (driver.exitCode === null && driver.signalCode === null) driver.kill("SIGTERM");
  if (!session) {
    // Nothing asks the app to close: it is not waited for as a close (nor called hung), but sent SIGTERM at once.
    forced = `WebKitWebDriver had no session on ${app ? `the app (pid ${app})` : "the app"} to close it, so it was sent SIGTERM`;
    signalGroup(pid, "SIGTERM");
    const end = await waitGone(lim.stop / 3);
    if (end.value !== null) forced += " and ended";
    else {
      if (end.state.kind === "gone") forced += "; its group did not end";
      else if (end.hung) forced += `; it did not end within ${(end.waited / 1000).toFixed(1)} s: ${end.state.text}`;
      else forced += `; it ${notEndedReport("it", null, end).slice(3)}`;
      forced += ", so it was sent SIGKILL";
      signalGroup(pid, "SIGKILL");
      await waitGone(lim.stop / 3);
    }
  } else if ((await waitGone(lim.stop / 3, "asked to close")).value === null) {
    signalGroup(pid, "SIGTERM");
    if ((await waitGone(lim.stop / 3, "sent SIGTERM")).value === null) {
      signalGroup(pid, "SIGKILL");
      await waitGone(lim.stop / 3, "sent SIGKILL");
    }
  }
  liveGroups.delete(pid);
  return forced;
}

/**
 * A wait whose checks find the session gone (WebKitWebDriver ends it when the page's web process or the app dies)
 * fails at once and says so, with the host's account of it, instead of retrying until its own time-out message.
 */
/**
 * A click on a disabled control does nothing, as a person's would, and a later wait then times out far from the
 * cause. The page may still be finishing what keeps the control disabled (a dialog waiting for its refresh), so an
 * element's click first waits until it is enabled, and fails naming it when it stays disabled.
 */
function clickOnceEnabled(browser, timeout) {
  browser.overwriteCommand(
    "click",
    async function (original, options) {
      // Elements that are gone or not controls answer the driver's question as enabled or with an error; the click
      // itself reports those as before.
      if (!(await this.isEnabled().catch(() => true))) {
        await this.waitForEnabled({ timeout, timeoutMsg: `${this.selector} stayed disabled, so the click would do nothing` });
      }
      return original(options);
    },
    true,
  );
}

/** Whether a WebDriver error says the session is gone. */
export const lostSession = (error) => /invalid session id/i.test(String(error?.message));

function failFastOnLostSession(browser, log) {
  browser.overwriteCommand("waitUntil", async function (original, condition, options) {
    let lost = null;
    const watched = async () => {
      try {
        return await condition();
      } catch (error) {
        if (!lostSession(error)) throw error;
        lost = error;
        return true;
      }
    };
    const result = await original(watched, options);
    if (!lost) return result;
    const said = log().match(/^quelt: .*$/gm)?.slice(-3).join(" / ");
    throw new Error(`the WebDriver session was lost during a wait${said ? ` (the app said: ${said})` : ""}: ${lost.message}`);
  });
}

// Every test file runs its windows on a display of its own: a window opening on a shared display takes the focus,
// and that closes a menu another file's test has open. The display lives as long as the test process.
let displayPromise = null;

/** The X display this test process's apps open their windows on. */
export function appDisplay() {
  displayPromise ??= new Promise((resolve, reject) => {
    const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"], {
      detached: true,
      stdio: ["ignore", "ignore", "pipe", "pipe"],
    });
    if (server.pid !== undefined) liveGroups.add(server.pid);
    server.unref();
    let errors = "";
    server.stdio[2].on("data", (d) => (errors += d));
    server.stdio[2].unref();
    let number = "";
    const fd = server.stdio[3];
    fd.on("data", (d) => {
      number += d;
      if (number.includes("\n")) {
        fd.destroy();
        resolve(`:${number.trim()}`);
      }
    });
    // The pipe keeps the test process alive until the number arrives; the server itself never does.
    server.once("error", reject);
    server.once("exit", (code) => reject(new Error(`Xvfb ended (${code}) before its display was ready: ${errors.slice(-500)}`)));
  });
  return displayPromise;
}

/** A loopback port that was free a moment ago. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForDriver(port, driver) {
  const deadline = Date.now() + limits.driverStart;
  while (Date.now() < deadline) {
    if (driver.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${driver.exitCode}`);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/status`, { signal: AbortSignal.timeout(2000) });
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  throw new Error(`WebKitWebDriver did not answer on port ${port} within ${limits.driverStart / 1000} s`);
}

/**
 * Waits until the window shows what a person would see: layout done, the web fonts it asked for loaded (the
 * faces use font-display: swap, so text is first drawn in a fallback face), finite animations and transitions
 * finished, and two frames presented since, so the compositor holds the result. Only then is a screenshot
 * more than a picture of an earlier frame.
 */
export async function settle(browser) {
  const state = await within(
    browser.execute(async (budget) => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const deadline = performance.now() + budget;
      const running = () =>
        document.getAnimations().filter((a) => {
          if (a.playState !== "running") return false;
          const end = a.effect?.getComputedTiming().endTime;
          return Number.isFinite(end);
        });
      for (;;) {
        void document.body.offsetHeight; // lays out, so the faces the page needs start loading
        await document.fonts.ready;
        const moving = running();
        if (moving.length) {
          const left = Math.max(0, deadline - performance.now());
          await Promise.race([Promise.allSettled(moving.map((a) => a.finished)), new Promise((r) => setTimeout(r, left))]);
        }
        await frame();
        await frame();
        const fonts = document.fonts.status;
        const animations = running().length;
        if ((fonts === "loaded" && animations === 0) || performance.now() >= deadline) return { fonts, animations };
      }
    }, limits.settle - 2000),
    limits.settle,
    "the page never settled for a screenshot",
  );
  if (state.fonts !== "loaded" || state.animations !== 0) {
    throw new Error(`the page never settled: fonts ${state.fonts}, ${state.animations} animation(s) still running`);
  }
}

/**
 * Drawn without compositing (the product's mode on a machine without a GPU), the web view answers a screenshot
 * only once it has drawn again, and a settled page draws nothing. While a screenshot is taken, one pixel in the
 * corner changes between fully transparent and 0.1 % opaque every frame: the view keeps drawing, and the
 * change never reaches a colour value of the picture.
 */
function startDrawing() {
  const speck = document.createElement("div");
  speck.setAttribute("aria-hidden", "true");
  speck.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;background:#000;opacity:0;pointer-events:none;z-index:2147483647";
  document.documentElement.append(speck);
  let on = false;
  const tick = () => {
    on = !on;
    speck.style.opacity = on ? "0.001" : "0";
    window.__queltScreenshotFrame = requestAnimationFrame(tick);
  };
  window.__queltScreenshotSpeck = speck;
  tick();
}

function stopDrawing() {
  cancelAnimationFrame(window.__queltScreenshotFrame);
  window.__queltScreenshotSpeck?.remove();
}

/** A fresh data home; pass it to startApp({ dataHome }) again to start a second run on the same data. */
export async function makeDataHome() {
  return mkdtemp(path.join(tmpdir(), "quelt-e2e-"));
}

export function dataDirOf(dataHome) {
  return path.join(dataHome, appIdentifier);
}

// WebKitWebDriver picks a free port for the app's remote inspector (WEBKIT_INSPECTOR_SERVER) and another process
// may bind it before the app does: the app then says so and the driver never opens a session on it. startApp
// starts such an app again, with a new driver and port, up to this many starts in all.
const INSPECTOR_STARTS = 3;
const INSPECTOR_FAILED = /Failed to start remote inspector server on (\S+?): ([^\n]*)\n/;


/**
 * Starts the app. Options: dataHome (reuse one), serverUrl (seeds settings.json with it), settings (whole
 * settings object to seed), updateEndpoint (the update manifest's address; by default the stand-in's at
 * serverUrl, else a closed loopback port, so no check leaves the machine), binary (the executable to run in
 * place of build/quelt), env (extra environment for the app; its QUELT_APP_PRELOAD is added to one set from
 * outside, as for a whole run), limits (overrides of the time limits below).
 * Returns { browser, dataHome, dataDir, invoke, screenshot, settle, exitCode, waitForExit, openedUrls, notifications, stop, keepScreen,
 * driverLog }. Fails within the limits above, with the driver's output, when the driver or the app does not come up.
 * An app whose remote inspector server did not start is started again (see INSPECTOR_STARTS) on the same data home.
 */
export async function startApp(options = {}) {
  const lim = { ...limits, ...(options.limits || {}) };
  const dataHome = options.dataHome || (await makeDataHome());
  const dataDir = dataDirOf(dataHome);
  const settings = options.settings || (options.serverUrl ? { server_url: options.serverUrl } : null);
  if (settings) {
    await mkdir(dataDir, { recursive: true, mode: 0o700 });
    await writeFile(path.join(dataDir, "settings.json"), JSON.stringify(settings, null, 2));
  }
  const runDir = await mkdtemp(path.join(tmpdir(), "quelt-run-"));
  const exitFile = path.join(runDir, "exit-code");
  const openerLog = path.join(dataHome, "opened-urls.log");
  const notificationLog = path.join(dataHome, "notifications.log");
  const updateEndpoint =
    options.updateEndpoint ??
    (options.serverUrl ? `${options.serverUrl}/releases/latest.json` : `http://127.0.0.1:${await freePort()}/releases/latest.json`);
  const preload = [process.env.QUELT_APP_PRELOAD, options.env?.QUELT_APP_PRELOAD].filter(Boolean).join(":");
  const display = await appDisplay();
  let log = "";
  const run = { dir: runDir, log: () => log, stopped: false, stopping: 0, driverEnd: null, forced: null };
  runs.push(run);
  const logTail = () => (log.trim() ? `\n--- driver and app output (tail) ---\n${log.slice(-4000)}` : "");
  const said = (line) => (log += `e2e: ${line}\n`);

  let driver;
  let port;
  // Rejects once the app of the latest start says its remote inspector server did not start.
  let inspectorFailed;
  /** A new WebKitWebDriver for start number `start` (the app's QUELT_E2E_START). */
  const launch = async (start) => {
    port = await freePort();
    // Through a shell that allows core dumps; exec keeps the driver's pid, the group's id.
    driver = spawn("/bin/sh", ["-c", 'ulimit -c unlimited 2>/dev/null; exec /usr/bin/WebKitWebDriver "$@"', "sh", `--port=${port}`], {
      detached: true,
      cwd: runDir,
      env: {
        ...process.env,
        DISPLAY: display,
        XDG_DATA_HOME: dataHome,
        XDG_CACHE_HOME: path.join(dataHome, "cache"),
        QUELT_BIN: options.binary || appBinary,
        QUELT_UPDATE_ENDPOINT: updateEndpoint,
        QUELT_EXIT_FILE: exitFile,
        QUELT_OPENER_LOG: openerLog,
        QUELT_NOTIFICATION_LOG: notificationLog,
        ...(options.env || {}),
        ...(preload ? { QUELT_APP_PRELOAD: preload } : {}),
        QUELT_E2E_START: String(start),
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    const current = driver;
    if (driver.pid !== undefined) liveGroups.add(driver.pid);
    // Unreferenced, so a test process whose test timed out can still end (its exit handler ends the group).
    driver.unref();
    let fail;
    inspectorFailed = new Promise((_, reject) => (fail = reject));
    inspectorFailed.catch(() => {});
    // Read as it comes: the driver would wait for the inspector until the session's time limit.
    let own = "";
    for (const stream of [driver.stdout, driver.stderr]) {
      stream.on("data", (d) => {
        log += d;
        own += d;
        const failed = fail && own.match(INSPECTOR_FAILED);
        if (!failed) return;
        fail(Object.assign(new Error(`the app's remote inspector server did not start on ${failed[1]} (${failed[2]})`), { inspector: failed }));
        fail = null;
      });
      stream.unref();
    }
    run.driverEnd = null;
    driver.once("exit", (code, signal) => {
      if (driver === current) run.driverEnd = { code, signal, at: Date.now() };
    });
  };

  // The app's process, once found: the waits for its end say where it waits.
  let appProcess = null;
  const findApp = async () => (appProcess ??= driver.pid === undefined ? null : await appIn(driver.pid));
  let browser;
  const endAll = async () => {
    run.forced = await endGroup(driver, await findApp(), lim, browser !== undefined);
    if (run.forced) said(run.forced);
  };

  const abandon = async (error) => {
    run.stopping = Date.now();
    if (browser) await within(browser.deleteSession(), 5000, "deleteSession").catch(() => {});
    await endAll();
    run.stopped = true;
    if (!options.dataHome) await rm(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }).catch(() => {});
    error.message += logTail();
    throw error;
  };
  for (let start = 1; ; start += 1) {
    await launch(start);
    try {
      await waitForDriver(port, driver);
      browser = await within(
        Promise.race([
          remote({
            hostname: "127.0.0.1",
            port,
            logLevel: "error",
            connectionRetryCount: 0,
            connectionRetryTimeout: lim.command,
            capabilities: {
              "webkitgtk:browserOptions": {
                binary: path.join(here, "launch.sh"),
                args: ["--automation"],
              },
            },
          }),
          inspectorFailed,
        ]),
        lim.session,
        "WebKitWebDriver did not open a session on the app",
      );
      failFastOnLostSession(browser, () => log);
      clickOnceEnabled(browser, lim.enabled);
      await browser.waitUntil(
        async () => (await browser.execute(() => typeof window.__QUELT_IPC__ === "object" && document.readyState)) === "complete",
        { timeout: lim.pageReady, timeoutMsg: "the page never became ready" },
      );
      await findApp();
      break;
    } catch (error) {
      if (!error?.inspector) await abandon(error);
      const [, address, reason] = error.inspector;
      if (start === INSPECTOR_STARTS) {
        error.message = `the app's remote inspector server did not start in ${start} starts (the last on ${address}: ${reason}), so WebKitWebDriver opened no session on it`;
        await abandon(error);
      }
      // Only this start's group ends; the data home stays for the next.
      await endAll();
      const line = `${error.message}; started again (${start + 1} of ${INSPECTOR_STARTS})`;
      said(line);
      startedAgain.push(line);
      appProcess = null;
      run.forced = null;
    }
  }

  /** Calls a host command through the page's bridge; resolves { ok, value } or { ok: false, error }. */
  // (A result with an "error" key would read as a WebDriver error, hence "rejection" inside the page.)
  const invoke = async (cmd, args) => {
    const r = await browser.execute(
      (c, a) =>
        window.__QUELT_IPC__.invoke(c, a).then(
          (value) => ({ ok: true, value }),
          (rejection) => ({ ok: false, rejection, type: typeof rejection }),
        ),
      cmd,
      args,
    );
    return r.ok ? r : { ok: false, error: r.rejection, type: r.type };
  };

  /** Saves what the window shows once it has settled (see settle) as <outputDir>/<name>.png. */
  const screenshot = async (name) => {
    await mkdir(outputDir, { recursive: true });
    await settle(browser);
    await browser.execute(startDrawing);
    try {
      await browser.saveScreenshot(path.join(outputDir, `${name}.png`));
    } finally {
      await browser.execute(stopDrawing).catch(() => undefined);
    }
  };

  /** What the window shows now, as it is (no settling), kept with the app's output should the test fail. */
  let screens = 0;
  const keepScreen = () => within(browser.saveScreenshot(path.join(runDir, `screen-${++screens}.png`)), 10000, "a screenshot");

  /** The app's exit code once it has ended (null while it runs). */
  const exitCode = async () => {
    try {
      return Number((await readFile(exitFile, "utf8")).trim());
    } catch {
      return null;
    }
  };

  /**
   * The app's exit code once it has ended. Past `timeout` ms it is waited for only while it is seen writing (up to
   * `diskEnd`); an app that does not end fails the wait, saying where its main thread waits.
   */
  const waitForExit = async (timeout = lim.exit) => {
    try {
      return await awaitExit({ exitCode, pid: await findApp(), timeout, diskBound: lim.diskEnd, said });
    } catch (error) {
      said(error.message);
      throw error;
    }
  };

  /** URLs the link opener handed to the desktop (recorded instead of launched under test). */
  const openedUrls = async () => {
    try {
      return (await readFile(openerLog, "utf8")).split("\n").filter(Boolean);
    } catch {
      return [];
    }
  };

  /** Desktop notifications the app showed ({title, body}, recorded instead of shown under test). */
  const notifications = async () => {
    try {
      return (await readFile(notificationLog, "utf8")).split("\n").filter(Boolean).map((line) => JSON.parse(line));
    } catch {
      return [];
    }
  };

  let stopped = false;
  const stop = async ({ keepData = false } = {}) => {
    if (stopped) return;
    stopped = true;
    run.stopping = Date.now();
    await within(browser.deleteSession(), lim.stop, "WebKitWebDriver did not end the session").catch(() => {});
    await endAll();
    run.stopped = true;
    if (!keepData && !options.dataHome) await rm(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }).catch(() => {});
  };

  return {
    browser,
    dataHome,
    dataDir,
    invoke,
    screenshot,
    settle: () => settle(browser),
    exitCode,
    waitForExit,
    openedUrls,
    notifications,
    stop,
    keepScreen,
    driverLog: () => log,
  };
}

/**
 * One call to the stand-in service from the test itself: JSON in and out, the session cookie carried by hand.
 * Resolves { status, json, cookie } (the cookie the answer set, else the one given).
 */
export async function callService(serviceUrl, method, urlPath, { body, cookie } = {}) {
  const headers = {};
  if (body !== undefined || urlPath.startsWith("/__control/")) headers["content-type"] = "application/json";
  if (cookie) headers.cookie = cookie;
  const res = await fetch(serviceUrl + urlPath, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const setCookie = res.headers.getSetCookie().map((line) => line.split(";")[0]).join("; ");
  return { status: res.status, json: await res.json().catch(() => null), cookie: setCookie || cookie };
}

/**
 * Starts the stand-in service on an ephemeral loopback port; resolves { url, stop }. QUELT_E2E_LATE_MS answers
 * every book's bootstrap record that late (QUELT_E2E_LATE_PATH: another path, as the stand-in's --late-path takes
 * it), so the whole suite runs at a slow service's pace.
 */
export async function startService() {
  const server = path.join(repoRoot, "tests/service/server.mjs");
  const late = process.env.QUELT_E2E_LATE_MS ? ["--late-ms", process.env.QUELT_E2E_LATE_MS] : [];
  if (late.length && process.env.QUELT_E2E_LATE_PATH) late.push("--late-path", process.env.QUELT_E2E_LATE_PATH);
  const child = spawn(process.execPath, [server, "--port", "0", ...late], { stdio: ["ignore", "pipe", "pipe"] });
  liveServices.add(child);
  child.once("exit", () => liveServices.delete(child));
  const url = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`the stand-in service did not start within 10 s: ${out}`));
    }, 10000);
    // Read both streams to the end: a full pipe would stall the service.
    child.stderr.on("data", (d) => (out += d));
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/https?:\/\/127\.0\.0\.1:\d+/);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
    });
    child.once("exit", (code) => reject(new Error(`service exited with ${code}: ${out}`)));
  });
  const exited = new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once("exit", r)));
  return {
    url,
    stop: async () => {
      child.kill("SIGTERM");
      await within(exited, limits.stop, "the stand-in service did not exit").catch(() => {
        child.kill("SIGKILL");
        return exited;
      });
    },
  };
}
