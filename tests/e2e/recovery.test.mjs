// The host on rough ground: a start without any data folder, the address the window opens on, and a page
// process that crashes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import { startApp } from "./lib/app.mjs";
import { textOf } from "./lib/window.mjs";

const startAddress = (browser) => browser.execute(() => performance.getEntriesByType("navigation")[0]?.name ?? "");

test("without XDG_DATA_HOME and HOME the window still opens on / with the default address and in-memory data", async () => {
  const app = await startApp({ env: { XDG_DATA_HOME: "", HOME: "" } });
  try {
    assert.equal(await startAddress(app.browser), "quelt://localhost/");
    const address = await app.invoke("get_server_url", {});
    assert.equal(address.ok, true, JSON.stringify(address));
    assert.match(address.value, /^https:\/\//);
    const store = await app.invoke("plugin:store|load", { path: "sessions/a.store" });
    assert.equal(store.ok, false);
    assert.match(store.error, /no home directory/);
    // The page's own storage still works for the run.
    assert.equal(await app.browser.execute(() => (localStorage.setItem("k", "v"), localStorage.getItem("k"))), "v");
    assert.match(app.driverLog(), /quelt: no home directory.*kept in memory only/);
    await app.browser.closeWindow().catch(() => {});
    assert.equal(await app.waitForExit(), 0);
  } finally {
    await app.stop();
  }
});

/** The pid of the web process that renders this app's page (it carries the app's XDG_DATA_HOME). */
async function webProcessOf(dataHome) {
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const comm = (await readFile(`/proc/${entry}/comm`, "utf8")).trim();
      if (!comm.startsWith("WebKitWebProces")) continue;
      const env = (await readFile(`/proc/${entry}/environ`, "utf8")).split("\0");
      if (env.includes(`XDG_DATA_HOME=${dataHome}`)) return Number(entry);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return null;
}

async function crashPage(app) {
  const pid = await webProcessOf(app.dataHome);
  assert.ok(pid, "the page's web process was not found");
  process.kill(pid, "SIGKILL");
  await app.browser.waitUntil(async () => (await webProcessOf(app.dataHome)) !== pid, {
    timeout: 15000,
    timeoutMsg: "the web process did not go",
  });
}

test("a crashed page process reloads the app once; a second crash within 10 s shows a message", async () => {
  const app = await startApp();
  try {
    await app.browser.execute(() => {
      window.__before = true;
    });
    await crashPage(app);
    await app.browser.waitUntil(
      async () =>
        app.browser
          .execute(() => typeof window.__QUELT_IPC__ === "object" && window.__before !== true && document.readyState === "complete")
          .catch(() => false),
      { timeout: 15000, timeoutMsg: "the app page did not come back" },
    );
    assert.match(app.driverLog(), /quelt: the page's web process ended \(crashed\); reloading the app page\n/);

    await crashPage(app);
    await app.browser.waitUntil(async () => (await textOf(app.browser).catch(() => "")).includes("页面意外停止运行"), {
      timeout: 15000,
      timeoutMsg: "the message never showed",
    });
    await app.screenshot("page-crashed-twice");
    assert.match(app.driverLog(), /ended twice within 10 s, showing a message instead/);
    assert.equal(await app.exitCode(), null);
  } finally {
    await app.stop();
  }
});
