// The harness itself: an app that never comes up must fail startApp with a clear message within its time limit
// and leave no process behind, so one broken start cannot hang the suite; its clicks act as a person's would.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile, rm, writeFile, chmod } from "node:fs/promises";
import path from "node:path";
import { makeDataHome, startApp } from "./lib/app.mjs";
import { click } from "./lib/window.mjs";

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

test("an app that never opens its window fails startApp in time and leaves no process running", async () => {
  const scratch = await makeDataHome();
  const stuck = path.join(scratch, "stuck-app");
  // Starts, ignores the polite signal and never talks to the driver.
  await writeFile(stuck, "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 1; done\n");
  await chmod(stuck, 0o755);
  try {
    const started = Date.now();
    await assert.rejects(
      startApp({ env: { QUELT_BIN: stuck }, limits: { session: 5000 } }),
      /did not open a session on the app \(no result within 5 s\)/,
    );
    assert.ok(Date.now() - started < 40000, `startApp took ${Date.now() - started} ms to give up`);
    assert.deepEqual(await processesMentioning(stuck), []);
  } finally {
    await rm(scratch, { recursive: true, force: true });
  }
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
