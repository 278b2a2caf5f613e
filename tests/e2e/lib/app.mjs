// Starts Quelt under WebKitWebDriver for one test: its own XDG_DATA_HOME, optionally a settings.json seeded
// with a server address, a WebDriver session on the real window, screenshots into $QUELT_TEST_OUTPUT.
import { spawn } from "node:child_process";
import { mkdtemp, mkdir, writeFile, readFile, rm } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { remote } from "webdriverio";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../../..");
export const buildDir = path.resolve(repoRoot, process.env.QUELT_BUILD_DIR || "build");
export const appBinary = path.join(buildDir, "quelt");
export const outputDir = process.env.QUELT_TEST_OUTPUT || path.join(repoRoot, "test-output");
export const appIdentifier = "com.quelt.quelt";

function freePort() {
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
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    if (driver.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${driver.exitCode}`);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/status`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("WebKitWebDriver did not start");
}

/** A fresh data home; pass it to startApp({ dataHome }) again to start a second run on the same data. */
export async function makeDataHome() {
  return mkdtemp(path.join(tmpdir(), "quelt-e2e-"));
}

export function dataDirOf(dataHome) {
  return path.join(dataHome, appIdentifier);
}

/**
 * Starts the app. Options: dataHome (reuse one), serverUrl (seeds settings.json with it), settings (whole
 * settings object to seed), env (extra environment for the app).
 * Returns { browser, dataHome, dataDir, invoke, listenLog, screenshot, closeWindow, exitCode, stop }.
 */
export async function startApp(options = {}) {
  const dataHome = options.dataHome || (await makeDataHome());
  const dataDir = dataDirOf(dataHome);
  const settings = options.settings || (options.serverUrl ? { server_url: options.serverUrl } : null);
  if (settings) {
    await mkdir(dataDir, { recursive: true, mode: 0o700 });
    await writeFile(path.join(dataDir, "settings.json"), JSON.stringify(settings, null, 2));
  }
  const exitFile = path.join(dataHome, `exit-${Date.now()}-${Math.random().toString(16).slice(2)}`);
  const openerLog = path.join(dataHome, "opened-urls.log");
  const port = await freePort();
  const driver = spawn("/usr/bin/WebKitWebDriver", [`--port=${port}`], {
    env: {
      ...process.env,
      XDG_DATA_HOME: dataHome,
      XDG_CACHE_HOME: path.join(dataHome, "cache"),
      QUELT_BIN: appBinary,
      QUELT_EXIT_FILE: exitFile,
      QUELT_OPENER_LOG: openerLog,
      ...(options.env || {}),
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  driver.stdout.on("data", (d) => (log += d));
  driver.stderr.on("data", (d) => (log += d));
  await waitForDriver(port, driver);

  const browser = await remote({
    hostname: "127.0.0.1",
    port,
    logLevel: "error",
    connectionRetryCount: 0,
    capabilities: {
      "webkitgtk:browserOptions": {
        binary: path.join(here, "launch.sh"),
        args: ["--automation"],
      },
    },
  });
  await browser.waitUntil(
    async () => (await browser.execute(() => typeof window.__QUELT_IPC__ === "object" && document.readyState)) === "complete",
    { timeout: 15000, timeoutMsg: "the page never became ready" },
  );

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

  const screenshot = async (name) => {
    await mkdir(outputDir, { recursive: true });
    await browser.saveScreenshot(path.join(outputDir, `${name}.png`));
  };

  /** The app's exit code once it has ended (null while it runs). */
  const exitCode = async () => {
    try {
      return Number((await readFile(exitFile, "utf8")).trim());
    } catch {
      return null;
    }
  };

  const waitForExit = async (timeout = 15000) => {
    const deadline = Date.now() + timeout;
    while (Date.now() < deadline) {
      const code = await exitCode();
      if (code !== null) return code;
      await new Promise((r) => setTimeout(r, 100));
    }
    return null;
  };

  /** URLs the link opener handed to the desktop (recorded instead of launched under test). */
  const openedUrls = async () => {
    try {
      return (await readFile(openerLog, "utf8")).split("\n").filter(Boolean);
    } catch {
      return [];
    }
  };

  let stopped = false;
  const stop = async ({ keepData = false } = {}) => {
    if (stopped) return;
    stopped = true;
    await browser.deleteSession().catch(() => {});
    driver.kill("SIGTERM");
    await new Promise((r) => (driver.exitCode !== null ? r() : driver.once("exit", r)));
    if (!keepData && !options.dataHome) await rm(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }).catch(() => {});
  };

  return { browser, dataHome, dataDir, invoke, screenshot, exitCode, waitForExit, openedUrls, stop, driverLog: () => log };
}

/** Starts the stand-in service on an ephemeral loopback port; resolves { url, stop }. */
export async function startService() {
  const server = path.join(repoRoot, "tests/service/server.mjs");
  const child = spawn(process.execPath, [server, "--port", "0"], { stdio: ["ignore", "pipe", "pipe"] });
  const url = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`service did not start: ${out}`)), 10000);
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
  return {
    url,
    stop: () =>
      new Promise((r) => {
        if (child.exitCode !== null) return r();
        child.once("exit", r);
        child.kill("SIGTERM");
      }),
  };
}
