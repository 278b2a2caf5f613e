// The harness itself: an app that never comes up must fail startApp with a clear message within its time limit
// and leave no process behind, so one broken start cannot hang the suite; an app whose inspector port was taken
// is started again; its clicks act as a person's would.
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile, rm, writeFile, chmod } from "node:fs/promises";
import path from "node:path";
import { buildDir, makeDataHome, startApp } from "./lib/app.mjs";
import { click, waitForPath } from "./lib/window.mjs";

/** Pids whose command line mentions `needle`. */
async function processesMentioning(needle) {
  const found = [];
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const cmdline = await readFile(`/proc/${entry}/cmdline`, "utf8").catch(() => "");
    if (cmdline.includes(needle)) found.push(Number(entry));
  }
  return found;
}

/** Pids of processes running with `dataHome` as their XDG_DATA_HOME (an app and its web view's processes). */
async function processesOn(dataHome) {
  const found = [];
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const environ = await readFile(`/proc/${entry}/environ`, "utf8").catch(() => "");
    if (environ.split("\0").includes(`XDG_DATA_HOME=${dataHome}`)) found.push(Number(entry));
  }
  return found;
}

test("an app that never opens its window fails startApp in time and leaves no process running", async () => {
  const scratch = await makeDataHome();
  const stuck = path.join(scratch, "stuck-app");
  // Starts, ignores the polite signal and never talks to the driver.
  await writeFile(stuck, "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 1; done\n");
  await chmod(stuck, 0o755);
  try {
    const started = Date.now();
    await assert.rejects(startApp({ env: { QUELT_BIN: stuck }, limits: { session: 5000 } }), (error) => {
      assert.match(error.message, /did not open a session on the app \(no result within 5 s\)/);
      // No session ever asked it to close: its end is told as it happened, and it is not called hung.
      assert.match(error.message, /^e2e: WebKitWebDriver had no session on the app \(pid \d+\) to close it, so it was sent SIGTERM; it did not end .*, so it was sent SIGKILL$/m);
      assert.doesNotMatch(error.message, /hung/);
      return true;
    });
    assert.ok(Date.now() - started < 40000, `startApp took ${Date.now() - started} ms to give up`);
    assert.deepEqual(await processesMentioning(stuck), []);
  } finally {
    await rm(scratch, { recursive: true, force: true });
  }
});

// The app's remote inspector port taken before it binds it (bench/taken_port.c), in its first `starts` starts.
const takenPort = (starts) => ({ QUELT_APP_PRELOAD: path.join(buildDir, "libtaken-port.so"), QUELT_TAKEN_PORT_STARTS: String(starts) });
const STARTED_AGAIN = /^e2e: the app's remote inspector server did not start on 127\.0\.0\.1:\d+ \(.*Address already in use\); started again \((\d) of 3\)$/gm;

describe("an app whose remote inspector port is taken", () => {
  test("is started again once and gives a working window", async () => {
    const dataHome = await makeDataHome();
    const app = await startApp({ dataHome, env: takenPort(1) });
    try {
      const log = app.driverLog();
      assert.deepEqual([...log.matchAll(STARTED_AGAIN)].map((m) => m[1]), ["2"], log);
      // The first app was ended as one that never had a session.
      assert.match(log, /^e2e: WebKitWebDriver had no session on the app \(pid \d+\) to close it, so it was sent SIGTERM and ended$/m);
      await waitForPath(app.browser, "/login");
    } finally {
      await app.stop();
      await rm(dataHome, { recursive: true, force: true });
    }
  });

  test("on every start fails startApp after three starts, each ended at the app's word, naming the cause", async () => {
    const dataHome = await makeDataHome();
    try {
      // A start whose wait ran on to the session's time limit would fail with "no result within 45 s" instead.
      await assert.rejects(startApp({ dataHome, env: takenPort("all") }), (error) => {
        assert.match(error.message, /^the app's remote inspector server did not start in 3 starts \(the last on 127\.0\.0\.1:\d+: .*Address already in use\), so WebKitWebDriver opened no session on it/);
        assert.deepEqual([...error.message.matchAll(STARTED_AGAIN)].map((m) => m[1]), ["2", "3"]);
        return true;
      });
      assert.deepEqual(await processesOn(dataHome), []);
    } finally {
      await rm(dataHome, { recursive: true, force: true });
    }
  });
});

test("a click that the page moves its target away from is kept from the page and tried again", async () => {
  const app = await startApp();
  try {
    // The pointer's arrival pushes the button down (as a late redraw of the article above it would, after the
    // helper saw it stand still): the press and the click land on what took its place.
    await app.browser.execute(() => {
      const box = document.createElement("div");
      box.style.cssText = "position:fixed;inset:0;z-index:99999;background:#fff";
      const button = document.createElement("button");
      button.id = "moving";
      button.textContent = "再试一次";
      const before = document.createElement("div");
      before.id = "in-its-place";
      before.style.height = "300px";
      window.__hits = { button: 0, inItsPlace: 0 };
      button.addEventListener("click", () => (window.__hits.button += 1));
      before.addEventListener("click", () => (window.__hits.inItsPlace += 1));
      button.addEventListener("pointermove", () => box.prepend(before), { once: true });
      box.append(button);
      document.body.append(box);
    });
    await click(app.browser, "#moving");
    assert.deepEqual(await app.browser.execute(() => window.__hits), { button: 1, inItsPlace: 0 });
  } finally {
    await app.stop();
    await rm(app.dataHome, { recursive: true, force: true });
  }
});

test("an element's click waits until its control is enabled, and fails naming one that stays disabled", async () => {
  const app = await startApp({ limits: { enabled: 3000 } });
  try {
    // A dialog's button that the page enables only once its own work has ended.
    await app.browser.execute(() => {
      window.__pressed = 0;
      for (const id of ["late", "never"]) {
        const button = document.createElement("button");
        button.id = id;
        button.textContent = id;
        button.disabled = true;
        button.style.cssText = "position:fixed;z-index:99999;top:10px;left:" + (id === "late" ? "10px" : "200px");
        button.addEventListener("click", () => (window.__pressed += 1));
        document.body.append(button);
      }
    });
    // The work ends (the button is enabled) only once the click has found the button disabled: the click is then
    // waiting, however slow the machine, and what its limit must cover is one driver command and its next look.
    const foundDisabled = new Promise((resolve) => {
      const seen = ({ command, result }) => {
        if (command !== "isElementEnabled" || result?.value !== false) return;
        app.browser.off("result", seen);
        resolve();
      };
      app.browser.on("result", seen);
    });
    const clicked = (await app.browser.$("#late")).click();
    // A click that never asks clicks at once, and the count below says so.
    await Promise.race([foundDisabled, clicked]);
    await app.browser.execute(() => (document.getElementById("late").disabled = false));
    await clicked;
    assert.equal(await app.browser.execute(() => window.__pressed), 1);
    await assert.rejects((await app.browser.$("#never")).click(), /#never stayed disabled/);
  } finally {
    await app.stop();
    await rm(app.dataHome, { recursive: true, force: true });
  }
});
