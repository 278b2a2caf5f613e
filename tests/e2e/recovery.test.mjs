// The host on rough ground: a start without any data folder, the address the window opens on, and a page
// process that crashes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import { startApp, startService } from "./lib/app.mjs";
import { serviceCalls } from "./lib/service.mjs";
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

/** The pid of the web process that renders this app's page (it carries the app's XDG_DATA_HOME), other than `except`. */
async function webProcessOf(dataHome, except = null) {
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry) || Number(entry) === except) continue;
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

/** Kills the page's web process (not `except`, one killed before that may not be reaped yet); its pid. */
async function crashPage(app, except = null) {
  const pid = await webProcessOf(app.dataHome, except);
  assert.ok(pid, "the page's web process was not found");
  process.kill(pid, "SIGKILL");
  return pid;
}

async function until(check, what, timeout = 15000) {
  const deadline = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const reloadLine = /ended \(crashed\); reloading the app page\n/;
const messageLine = /ended twice within 10 s, showing a message instead\n/;
const crashLines = (app) => app.driverLog().match(/quelt: the page's web process ended/g)?.length ?? 0;

/** The stand-in's request log, and the number of its newest entry (entries are numbered as they come). */
function serviceLog(service) {
  const requests = serviceCalls(service.url).log;
  return {
    seq: async () => (await requests()).at(-1)?.seq ?? 0,
    /** The app page's start-up calls logged after entry `seq`. */
    pageCallsAfter: async (seq) => (await requests()).filter((r) => r.seq > seq && r.path === "/api/auth/me"),
  };
}

// WebKitWebDriver ends its session when the page crashes, so the page is watched from outside: its calls reach
// the stand-in service, and the host says on standard error what it did.
test("a crashed page process reloads the app once; a second crash within 10 s shows a message", async () => {
  const service = await startService();
  const app = await startApp({ serverUrl: service.url });
  const log = serviceLog(service);
  try {
    await waitForPath(app.browser, "/login");
    const first = await crashPage(app);
    await until(() => reloadLine.test(app.driverLog()), "the reload line");
    // A call the first page made before it died (its sign-in form asks too) went out before the host said what it
    // did; the reloaded page calls only once a process has started for it and its script has run.
    const reloaded = await log.seq();
    await until(async () => (await log.pageCallsAfter(reloaded)).length > 0, "the reloaded page's call");
    // The host counts two crashes within 10 s of each other, so the second follows the reloaded page's first call
    // at once, with no wait for the page or the log to settle. (Not sooner: a web process killed before it has
    // told the web view its pid takes the whole app down with it.)
    const second = await crashPage(app, first);
    await until(() => messageLine.test(app.driverLog()), "the message line");
    // As above: a call the reloaded page made before it died is logged before this mark.
    const shown = await log.seq();
    await until(async () => (await webProcessOf(app.dataHome, second)) !== null, "the message's web process");
    // An absence has no event to wait for: it is watched for a while, which a busy machine can only make miss a
    // wrong load, never fail a right one.
    await new Promise((r) => setTimeout(r, 3000));
    assert.deepEqual(await log.pageCallsAfter(shown), [], "the app page loaded again");
    assert.equal(crashLines(app), 2);
    assert.equal(await app.exitCode(), null);
  } finally {
    await app.stop();
    await service.stop();
  }
});

// The reload ends the crashed page's stream and the host closes its connection; a process the web view starts
// meanwhile (the page's new one) must not hold that connection open behind the host's back.
test("a stream of a page whose process crashed is closed at the service, not held open by the page's new process", async () => {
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
    await until(() => reloadLine.test(app.driverLog()), "the reload line");
    await until(async () => (await webProcessOf(app.dataHome)) !== null, "the new web process");
    // A connection held by a stray descriptor stays open for good: a generous bound still tells the two apart.
    await until(async () => (await answering()) === 0, "the stream's connection to close at the service", 30000);
    assert.equal(await app.exitCode(), null);
  } finally {
    await app.stop();
    await service.stop();
  }
});
