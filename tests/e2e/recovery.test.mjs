// The host on rough ground: a start without any data folder, the address the window opens on, and a page
// process that crashes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import { startApp, startService } from "./lib/app.mjs";
import { waitForPath } from "./lib/window.mjs";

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
}

async function until(check, what, timeout = 15000) {
  const deadline = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// WebKitWebDriver ends its session when the page crashes, so the page is watched from outside: its calls reach
// the stand-in service, and the host says on standard error what it did.
test("a crashed page process reloads the app once; a second crash within 10 s shows a message", async () => {
  const service = await startService();
  const app = await startApp({ serverUrl: service.url });
  const control = (method) =>
    fetch(`${service.url}/__control/log`, { method, headers: { "content-type": "application/json" } }).then((r) => r.json());
  const pageAsked = async () => (await control("GET")).requests.some((r) => r.path === "/api/auth/me");
  // A call the page made just before its process went may still be answered and logged after it: the log is
  // cleared only once it has been still for a while.
  const clearWhenQuiet = async () => {
    let count = -1;
    await until(async () => {
      const now = (await control("GET")).requests.length;
      const still = now === count;
      count = now;
      if (!still) await new Promise((r) => setTimeout(r, 1500));
      return still;
    }, "a quiet log", 30000);
    await control("DELETE");
  };
  try {
    await waitForPath(app.browser, "/login");
    await clearWhenQuiet();
    await crashPage(app);
    await until(() => /ended \(crashed\); reloading the app page\n/.test(app.driverLog()), "the reload line");
    await until(pageAsked, "the reloaded page's call");
    await until(async () => (await webProcessOf(app.dataHome)) !== null, "the new web process");
    await clearWhenQuiet();
    await crashPage(app);
    await until(() => /ended twice within 10 s, showing a message instead\n/.test(app.driverLog()), "the message line");
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(await pageAsked(), false, `the app page loaded again: ${JSON.stringify((await control("GET")).requests)}`);
    assert.equal(app.driverLog().match(/quelt: the page's web process ended/g).length, 2);
    assert.equal(await app.exitCode(), null);
  } finally {
    await app.stop();
    await service.stop();
  }
});

// The reload ends the crashed page's stream and the host closes its connection; a process the web view starts
// meanwhile (the page's new one) must not hold that connection open behind the host's back.
test("a stream of a page whose process crashed is closed at the service within a few seconds", async () => {
  const service = await startService();
  const app = await startApp({ serverUrl: service.url });
  const answering = async () => (await (await fetch(`${service.url}/__control/faults`)).json())[0].answering;
  try {
    await waitForPath(app.browser, "/login");
    await fetch(`${service.url}/__control/fault`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ path: "/api/e2e-crash-stream", times: 1, open: true, everyMs: 50, headers: { "content-type": "text/event-stream" }, body: "data: tick\n\n" }),
    });
    const seen = await app.browser.execute(async () => {
      const ipc = window.__QUELT_IPC__;
      const arrived = new Promise((resolve) => ipc.listen("sse_chunk", () => resolve("sse_chunk")));
      await ipc.invoke("stream_request", { request: { path: "/api/e2e-crash-stream", stream_id: "crashing" } });
      return Promise.race([arrived, new Promise((resolve) => setTimeout(() => resolve("nothing"), 10000))]);
    });
    assert.equal(seen, "sse_chunk");
    assert.equal(await answering(), 1);
    await crashPage(app);
    await until(() => /ended \(crashed\); reloading the app page\n/.test(app.driverLog()), "the reload line");
    await until(async () => (await webProcessOf(app.dataHome)) !== null, "the new web process");
    await until(async () => (await answering()) === 0, "the stream's connection to close at the service", 5000);
    assert.equal(await app.exitCode(), null);
  } finally {
    await app.stop();
    await service.stop();
  }
});
