// What the timed window benchmarks share: the app of this build started under WebKitWebDriver in a process group
// of its own, on this process's display, through a wrapper that puts the wall-clock time just before it executes
// the app into the app's environment; a watch in the page that notes the page's clock when what it waits for is
// drawn; a signed-in data folder with cached threads.
import { spawn } from "node:child_process";
import { mkdir, readFile, rename, writeFile } from "node:fs/promises";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { appBinary, callService, dataDirOf, freePort, repoRoot, within } from "../../tests/e2e/lib/app.mjs";
import { hostPid, processStats } from "./app_session.mjs";

// The window tests' WebDriver client, from their own folder.
const { remote } = await import(pathToFileURL(path.join(repoRoot, "tests/e2e/node_modules/webdriverio/build/node.js")).href);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The thread the signed-in start opens: replies in Markdown, long enough that it is many screens tall. */
export function benchThread(count, tag = "start") {
  return Array.from({ length: count }, (_, i) =>
    i % 2
      ? {
          role: "assistant",
          content: `## 第 ${i} 段\n\n- 线索：左手的字迹\n- 嫌疑：场记\n\n${"雨夜的片场只剩一盏灯，他把剧本塞进外套。".repeat(30)}`,
          contentFormat: "markdown",
          status: "completed",
        }
      : { role: "user", content: `第 ${i} 条提问`, messageId: `u-${tag}-${i}` },
  );
}

/** The stand-in reset to a plain account, and the writer's first book and its thread. */
export async function writerBook(serviceUrl) {
  await callService(serviceUrl, "POST", "/__control/reset", { body: { seed: "billing-off" } });
  const { cookie } = await callService(serviceUrl, "POST", "/api/auth/login", { body: { username: "writer", password: "writer-pass" } });
  const ws = (await callService(serviceUrl, "GET", "/api/init", { cookie })).json.workspaces[0].workspace_id;
  const [thread] = (await callService(serviceUrl, "GET", `/api/workspaces/${encodeURIComponent(ws)}/bootstrap`, { cookie })).json.threads;
  return { ws, thread: thread.thread_id };
}

/** The store entries of a book's thread chosen last, its messages cached. */
export const cachedThread = ({ ws, thread }, messages) => ({
  __last__: { workspaceId: ws, threadId: thread },
  [`msg:${ws}:${thread}`]: { messages, savedAt: new Date().toISOString() },
});

/** The per-user store of a data folder, written whole (temporary file, then rename). */
export async function writeStore(dataHome, entries) {
  const dir = path.join(dataDirOf(dataHome), "sessions");
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, "writer.store");
  await writeFile(`${file}.tmp`, JSON.stringify(entries));
  await rename(`${file}.tmp`, file);
}

/**
 * One app under WebKitWebDriver in a process group of its own. `mark` runs in the page as soon as the page is
 * the app's; it answers whether what it waits for was already there (then the start was not seen).
 */
export async function launch(dataHome, { serverUrl, mode = "uncomposited" } = {}) {
  const dataDir = dataDirOf(dataHome);
  if (serverUrl) {
    await mkdir(dataDir, { recursive: true, mode: 0o700 });
    await writeFile(path.join(dataDir, "settings.json"), JSON.stringify({ server_url: serverUrl }, null, 2));
  }
  const port = await freePort();
  const driver = spawn("/usr/bin/WebKitWebDriver", [`--port=${port}`], {
    detached: true,
    env: {
      ...process.env,
      XDG_DATA_HOME: dataHome,
      XDG_CACHE_HOME: path.join(dataHome, "cache"),
      QUELT_DRAWING_MODE: mode,
      QUELT_APP: appBinary,
      // No update check leaves the machine.
      QUELT_UPDATE_ENDPOINT: `http://127.0.0.1:${await freePort()}/releases/latest.json`,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let log = "";
  driver.stderr.on("data", (d) => (log = (log + d).slice(-4000)));
  const end = async () => {
    try {
      process.kill(-driver.pid, "SIGTERM");
    } catch {
      return;
    }
    for (let i = 0; i < 50; i++) {
      try {
        process.kill(-driver.pid, 0);
      } catch {
        return;
      }
      await sleep(100);
    }
    try {
      process.kill(-driver.pid, "SIGKILL");
    } catch {
      // gone
    }
  };
  try {
    for (let until = Date.now() + 15_000; ; ) {
      const up = await fetch(`http://127.0.0.1:${port}/status`, { signal: AbortSignal.timeout(2000) }).then((r) => r.ok, () => false);
      if (up) break;
      if (Date.now() > until) throw new Error("WebKitWebDriver did not start");
      await sleep(50);
    }
    const browser = await within(
      remote({
        hostname: "127.0.0.1",
        port,
        logLevel: "error",
        connectionRetryCount: 0,
        capabilities: {
          "webkitgtk:browserOptions": { binary: path.join(repoRoot, "bench/lib/stamp_exec.sh"), args: ["--automation"] },
        },
      }),
      45_000,
      "no WebDriver session on the app",
    );
    // A page drawing seconds per frame (compositing on the CPU) needs longer than WebDriver's 30 s for a script.
    await browser.setTimeout({ script: 180_000 });
    const stop = async () => {
      await within(browser.deleteSession(), 15_000, "the session did not end").catch(() => {});
      await end();
    };
    return { browser, stop, log: () => log };
  } catch (error) {
    await end();
    error.message += `\n${log}`;
    throw error;
  }
}

/**
 * Installs, as soon as the page is the app's, a watch that notes Date.now() in the second animation frame after
 * `condition` (a function's source, run on every change of the DOM) first holds. Answers false when it held
 * already at installation: that start was not seen from its beginning.
 */
export async function watchFor(browser, condition) {
  for (let until = Date.now() + 45_000; ; ) {
    const installed = await browser
      .execute((source) => {
        if (!window.__QUELT_IPC__ || document.readyState === "uninitialized") return null;
        if (window.__startWatch) return window.__startWatch.late ? "late" : "ok";
        // eslint-disable-next-line no-new-func
        const holds = new Function(`return (${source})();`);
        const watch = { late: holds(), at: 0 };
        window.__startWatch = watch;
        if (watch.late) return "late";
        const observer = new MutationObserver(() => {
          if (!holds()) return;
          observer.disconnect();
          requestAnimationFrame(() => requestAnimationFrame(() => (watch.at = Date.now())));
        });
        observer.observe(document, { childList: true, subtree: true, attributes: true });
        return "ok";
      }, condition.toString())
      .catch(() => null);
    if (installed === "ok") return true;
    if (installed === "late") return false;
    if (Date.now() > until) throw new Error("the page never became the app's");
    await sleep(5);
  }
}

export async function watchedAt(browser, what) {
  for (let until = Date.now() + 60_000; ; ) {
    const at = await browser.execute(() => window.__startWatch?.at ?? 0).catch(() => 0);
    if (at) return at;
    if (Date.now() > until) throw new Error(`${what} never showed`);
    await sleep(50);
  }
}


/** When the wrapper started the app on this data home (ms, wall clock), from the app's own environment. */
export async function execAt(dataHome) {
  const pid = await hostPid(dataHome);
  if (pid === null) throw new Error("the app's process was not found");
  const environ = (await readFile(`/proc/${pid}/environ`, "latin1")).split("\0");
  const stamp = environ.find((entry) => entry.startsWith("QUELT_EXEC_AT="));
  if (!stamp) throw new Error("the app was not started through the wrapper");
  return Number(stamp.slice("QUELT_EXEC_AT=".length)) * 1000;
}

export async function treePss(dataHome) {
  const pid = await hostPid(dataHome);
  if (pid === null) throw new Error("the app's process was not found");
  return (await processStats(pid)).pss;
}

export async function signInThroughPage(browser) {
  const fill = async (placeholder, value) => {
    const input = await browser.$(`input[placeholder="${placeholder}"]`);
    await input.waitForEnabled({ timeout: 30_000 });
    await input.setValue(value);
  };
  await fill("用户名", "writer");
  await fill("密码", "writer-pass");
  await (await browser.$("button.auth-button")).click();
}

/** From the sign-in page, signs in through the page and waits until the cached thread's last message is drawn. */
export async function signInToThread(browser, count = 500) {
  await waitIn(browser, () => location.pathname === "/login" && document.querySelector("button.auth-button") !== null, "the sign-in page");
  await signInThroughPage(browser);
  await waitIn(browser, (n) => document.querySelector(`article.message[aria-posinset="${n}"]`) !== null, "the thread", count);
}

/**
 * Makes `dataHome` a signed-in start on the writer's book with a cached thread of 500 messages: the store is
 * written, and one start signs in through the page and reaches the thread. Later starts are then signed in.
 */
export async function prepareSignedInStart(dataHome, serviceUrl, mode) {
  await writeStore(dataHome, cachedThread(await writerBook(serviceUrl), benchThread(500)));
  const first = await launch(dataHome, { serverUrl: serviceUrl, mode });
  try {
    await signInToThread(first.browser);
  } finally {
    await first.stop();
  }
}

export async function waitIn(browser, check, what, arg) {
  await browser.waitUntil(async () => (await browser.execute(check, arg).catch(() => false)) === true, { timeout: 60_000, interval: 50, timeoutMsg: `${what} never showed` });
}

