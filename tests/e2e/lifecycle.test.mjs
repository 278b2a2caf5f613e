// Store files across runs, the exit code when the window closes, cookies a stream set before a close, the same end
// for a signal and what a lost display still writes, links and notifications in the real window.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { startApp, startService, makeDataHome } from "./lib/app.mjs";
import { processTable } from "./lib/exit.mjs";
import { appPid, removeDataHome, requestClose, waitForPath } from "./lib/window.mjs";

let service;
before(async () => {
  service = await startService();
});
after(async () => {
  await service?.stop();
});

const storeCalls = async (app, steps) =>
  app.browser.execute(async (list) => {
    const ipc = window.__QUELT_IPC__;
    const out = [];
    for (const [cmd, args] of list) {
      try {
        out.push(await ipc.invoke(`plugin:store|${cmd}`, args));
      } catch (rejection) {
        out.push({ rejection });
      }
    }
    return out;
  }, steps);

test("a store written in one run is read back in the next, and closing the window exits 0 and saves it", async () => {
  const dataHome = await makeDataHome();
  try {
    const first = await startApp({ dataHome });
    const [rid] = await storeCalls(first, [["load", { path: "sessions/e2e%40user.store", options: { defaults: { theme: "light" } } }]]);
    assert.equal(typeof rid, "number");
    const answers = await storeCalls(first, [
      ["get", { rid, key: "theme" }],
      ["set", { rid, key: "__last__", value: { ws: "w1", thread: "t1" } }],
      ["set", { rid, key: "gone", value: 1 }],
      ["delete", { rid, key: "gone" }],
      ["get", { rid, key: "gone" }],
      ["entries", { rid }],
    ]);
    assert.deepEqual(answers, [
      { value: "light", exists: true },
      null,
      null,
      true,
      { value: null, exists: false },
      [["theme", "light"], ["__last__", { ws: "w1", thread: "t1" }]],
    ]);
    // Nothing saved yet: the exit saves it.
    await first.browser.closeWindow().catch(() => {});
    assert.equal(await first.waitForExit(), 0);
    await first.stop({ keepData: true });
    const file = JSON.parse(await readFile(path.join(first.dataDir, "sessions/e2e%40user.store"), "utf8"));
    assert.deepEqual(file, { theme: "light", __last__: { ws: "w1", thread: "t1" } });

    const second = await startApp({ dataHome });
    try {
      const [rid2] = await storeCalls(second, [["load", { path: "sessions/e2e%40user.store", options: { defaults: { theme: "dark" } } }]]);
      const back = await storeCalls(second, [["get", { rid: rid2, key: "__last__" }], ["get", { rid: rid2, key: "theme" }]]);
      assert.deepEqual(back, [
        { value: { ws: "w1", thread: "t1" }, exists: true },
        { value: "light", exists: true },
      ]);
    } finally {
      await second.stop();
    }
  } finally {
    await removeDataHome(dataHome);
  }
});

test("a close request lets the page hand over what it writes as it goes away, then exits 0", async () => {
  const dataHome = await makeDataHome();
  try {
    const app = await startApp({ dataHome });
    const [rid] = await storeCalls(app, [["load", { path: "sessions/e2e%40close.store" }]]);
    // As the message cache does with the writes it holds back: one made in the handler, one handed over later (once
    // a call to the host has come back, not after a time a busy machine stretches), and a page that never settles
    // what it handed over (the close must not wait for it).
    await app.browser.execute((rid) => {
      const ipc = window.__QUELT_IPC__;
      const set = (key) => ipc.invoke("plugin:store|set", { rid, key, value: `${key} as the page went away` });
      window.addEventListener("pagehide", (event) => {
        set("at once");
        event.waitUntil?.(ipc.invoke("get_server_url", {}).then(() => set("handed over")));
        event.waitUntil?.(new Promise(() => {}));
      });
    }, rid);
    await requestClose(dataHome);
    assert.equal(await app.waitForExit(), 0);
    await app.stop({ keepData: true });
    const file = JSON.parse(await readFile(path.join(app.dataDir, "sessions/e2e%40close.store"), "utf8"));
    assert.deepEqual(file, { "at once": "at once as the page went away", "handed over": "handed over as the page went away" });
  } finally {
    await removeDataHome(dataHome);
  }
});

const serviceLog = async () => (await (await fetch(`${service.url}/__control/log`)).json()).requests;
// Until the stand-in has had no request for a second.
async function quietService() {
  let count = -1;
  for (const until = Date.now() + 20000; Date.now() < until; ) {
    const now = (await serviceLog()).length;
    if (now === count) return;
    count = now;
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
  throw new Error("the page kept calling the stand-in");
}

// The stand-in answers the stream through its fault hook: a Set-Cookie in the head, then its pieces.
async function renewingStream(cookie, fault) {
  await fetch(`${service.url}/__control/fault`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({
      path: "/api/e2e-renewing-stream",
      times: 1,
      headers: { "content-type": "text/event-stream", "set-cookie": `${cookie}; Path=/; Max-Age=3600` },
      body: "data: tick\n\n",
      ...fault,
    }),
  });
}

for (const { name, value, fault, waitFor } of [
  { name: "a stream that ended before the close", value: "ended", fault: { status: 200 }, waitFor: "sse_end" },
  { name: "a stream still sending every 50 ms", value: "sending", fault: { open: true, everyMs: 50 }, waitFor: "sse_chunk" },
  { name: "a stream quiet after its first piece", value: "quiet", fault: { open: true }, waitFor: "sse_chunk" },
]) {
  test(`the cookie ${name} set is in settings.json after a close request`, async () => {
    const dataHome = await makeDataHome();
    const cookie = `renewed=${value}`;
    await renewingStream(cookie, fault);
    try {
      const app = await startApp({ dataHome, serverUrl: service.url });
      // Once the page has settled: any request answered after the stream's head would save the jar for it.
      await waitForPath(app.browser, "/login");
      await quietService();
      const seen = await app.browser.execute(async (waitFor) => {
        const ipc = window.__QUELT_IPC__;
        const arrived = new Promise((resolve) => ipc.listen(waitFor, () => resolve(waitFor)));
        await ipc.invoke("stream_request", { request: { path: "/api/e2e-renewing-stream", stream_id: "renewing" } });
        return Promise.race([arrived, new Promise((resolve) => setTimeout(() => resolve("nothing"), 10000))]);
      }, waitFor);
      assert.equal(seen, waitFor);
      await requestClose(dataHome);
      assert.equal(await app.waitForExit(), 0);
      await app.stop({ keepData: true });
      assert.equal((await serviceLog()).at(-1).path, "/api/e2e-renewing-stream", "no request came after the stream");
      const settings = JSON.parse(await readFile(path.join(app.dataDir, "settings.json"), "utf8"));
      assert.match(settings.cookie_jar ?? "", new RegExp(`renewed.*${value}`), "the renewed cookie was lost");
    } finally {
      await fetch(`${service.url}/__control/fault`, { method: "DELETE" });
      await removeDataHome(dataHome);
    }
  });
}

test("what a stream makes the page write while it hands over at a close is all in the file", async () => {
  const dataHome = await makeDataHome();
  await fetch(`${service.url}/__control/fault`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ path: "/api/e2e-feeding-stream", times: 1, open: true, everyMs: 50, headers: { "content-type": "text/event-stream" }, body: "data: tick\n\n" }),
  });
  try {
    const app = await startApp({ dataHome, serverUrl: service.url });
    const [rid] = await storeCalls(app, [["load", { path: "sessions/e2e%40feeding.store" }]]);
    await app.browser.execute(async (rid) => {
      const ipc = window.__QUELT_IPC__;
      const set = (key, value) => ipc.invoke("plugin:store|set", { rid, key, value });
      let chunks = 0;
      let fed = null; // told of each piece once the page hands over
      await ipc.listen("sse_chunk", () => {
        set("last", ++chunks);
        fed?.();
      });
      // The hand-over lasts until the stream has fed the page a few more pieces, not for a time a busy machine
      // stretches past the host's limit.
      window.addEventListener("pagehide", (event) => {
        const at = chunks;
        set("at pagehide", at);
        const more = new Promise((resolve) => (fed = () => chunks >= at + 3 && resolve()));
        event.waitUntil?.(more.then(() => set("handed over", chunks)));
      });
      await ipc.invoke("stream_request", { request: { path: "/api/e2e-feeding-stream", stream_id: "feeding" } });
      while (chunks < 3) await new Promise((resolve) => setTimeout(resolve, 20));
    }, rid);
    await requestClose(dataHome);
    assert.equal(await app.waitForExit(), 0);
    await app.stop({ keepData: true });
    const file = JSON.parse(await readFile(path.join(app.dataDir, "sessions/e2e%40feeding.store"), "utf8"));
    assert.ok(file["handed over"] > file["at pagehide"], `the stream fed the page during its hand-over: ${JSON.stringify(file)}`);
    assert.ok(file.last >= file["handed over"], `a write made during the hand-over was lost: ${JSON.stringify(file)}`);
  } finally {
    await fetch(`${service.url}/__control/fault`, { method: "DELETE" });
    await removeDataHome(dataHome);
  }
});

// An app holding what its end must keep: a stream still sending whose head renewed `cookie`, a store value the
// host keeps until the end writes it, and a page that hands over writes as it goes away (one at once, one once a call
// to the host has come back, and one promise that never settles).
async function appHoldingWrites({ dataHome, cookie, env }) {
  await renewingStream(cookie, { open: true, everyMs: 50 });
  const app = await startApp({ dataHome, serverUrl: service.url, env });
  await waitForPath(app.browser, "/login");
  await quietService();
  const [rid] = await storeCalls(app, [["load", { path: "sessions/e2e%40end.store" }]]);
  await storeCalls(app, [["set", { rid, key: "held", value: "kept by the host" }]]);
  const seen = await app.browser.execute(async (rid) => {
    const ipc = window.__QUELT_IPC__;
    const set = (key) => ipc.invoke("plugin:store|set", { rid, key, value: `${key} as the page went away` });
    window.addEventListener("pagehide", (event) => {
      set("at once");
      event.waitUntil?.(ipc.invoke("get_server_url", {}).then(() => set("handed over")));
      event.waitUntil?.(new Promise(() => {}));
    });
    const arrived = new Promise((resolve) => ipc.listen("sse_chunk", () => resolve("sse_chunk")));
    await ipc.invoke("stream_request", { request: { path: "/api/e2e-renewing-stream", stream_id: "renewing" } });
    return Promise.race([arrived, new Promise((resolve) => setTimeout(() => resolve("nothing"), 10000))]);
  }, rid);
  assert.equal(seen, "sse_chunk");
  return app;
}

const endStore = async (app) => JSON.parse(await readFile(path.join(app.dataDir, "sessions/e2e%40end.store"), "utf8"));
const savedJar = async (app) => JSON.parse(await readFile(path.join(app.dataDir, "settings.json"), "utf8")).cookie_jar ?? "";

/** The app exited 0 with the stream's cookie, the host's store value and the page's hand-over written. */
async function endedInOrder(app, value) {
  assert.equal(await app.waitForExit(), 0);
  await app.stop({ keepData: true });
  assert.match(await savedJar(app), new RegExp(`renewed.*${value}`), "the renewed cookie was lost");
  assert.deepEqual(await endStore(app), {
    held: "kept by the host",
    "at once": "at once as the page went away",
    "handed over": "handed over as the page went away",
  });
}

// The processes the app started (the web view's own), by their parent.
async function childrenOf(pid) {
  return (await processTable()).filter((p) => p.ppid === pid).map((p) => p.pid);
}

// A session's logout, a shutdown, a service manager's stop or Ctrl-C: the same end as a close request. The later
// signals come while the page still hands over (it holds one promise for good, so its part lasts its full limit).
// A logout or a service manager signals every process of the app at once, the web view's too.
for (const { signals, every } of [
  { signals: ["SIGTERM"] },
  { signals: ["SIGINT"] },
  { signals: ["SIGHUP", "SIGTERM", "SIGINT"] },
  { signals: ["SIGTERM"], every: true },
  { signals: ["SIGINT"], every: true },
]) {
  const more = signals.length > 1 ? `, with ${signals.slice(1).join(" and ")} during the end,` : "";
  const to = every ? " to every process of the app" : "";
  test(`${signals[0]}${to}${more} ends the process as a close request does: exit 0, the stream's cookie, the stores and the page's hand-over written`, async () => {
    const dataHome = await makeDataHome();
    const value = `${signals.join("-").toLowerCase()}${every ? "-every" : ""}`;
    try {
      const app = await appHoldingWrites({ dataHome, cookie: `renewed=${value}` });
      const pid = await appPid(dataHome);
      const targets = every ? [pid, ...(await childrenOf(pid))] : [pid];
      if (every) assert.ok(targets.length > 1, "the web view's processes");
      const first = Date.now();
      for (const [i, signal] of signals.entries()) {
        if (i) await new Promise((resolve) => setTimeout(resolve, 150));
        try {
          for (const target of targets) process.kill(target, signal);
        } catch (error) {
          if (error.code !== "ESRCH") throw error;
          // The page holds its hand-over for the host's full limit: an end over before then did not wait for it.
          const exit = await app.exitCode();
          const store = await endStore(app).catch(() => "(none)");
          throw new Error(`the app had ended (exit ${exit}) before ${signal}, ${Date.now() - first} ms after ${signals[0]}; its store: ${JSON.stringify(store)}`);
        }
      }
      await endedInOrder(app, value);
      assert.equal((await serviceLog()).at(-1).path, "/api/e2e-renewing-stream", "no request came after the stream");
    } finally {
      await fetch(`${service.url}/__control/fault`, { method: "DELETE" });
      await removeDataHome(dataHome);
    }
  });
}

const taskStatus = async (pid) => {
  const threads = [];
  for (const task of await readdir(`/proc/${pid}/task`)) {
    const status = await readFile(`/proc/${pid}/task/${task}/status`, "utf8").catch(() => "");
    if (status) threads.push(BigInt(`0x${status.match(/^SigBlk:\s*([0-9a-f]+)/m)[1]}`));
  }
  return threads;
};
const signalBits = { SIGHUP: 1n << 0n, SIGINT: 1n << 1n, SIGTERM: 1n << 14n };

// `nohup` starts a program with SIGHUP ignored so that it outlives its terminal; a script's background job starts
// with SIGINT ignored. Such a signal leaves the app running; the others still end it in order.
for (const [ignored, signal] of [
  ["HUP", "SIGHUP"],
  ["INT", "SIGINT"],
]) {
  test(`an app started with ${signal} ignored keeps running after it, and SIGTERM still ends it in order`, async () => {
    const dataHome = await makeDataHome();
    const value = `ignored-${ignored.toLowerCase()}`;
    try {
      const app = await appHoldingWrites({ dataHome, cookie: `renewed=${value}`, env: { QUELT_IGNORED_SIGNALS: ignored } });
      const pid = await appPid(dataHome);
      // Every thread but the one that takes them holds the stop signals back, those a library started as it loaded too.
      const every = signalBits.SIGHUP | signalBits.SIGINT | signalBits.SIGTERM;
      assert.equal((await taskStatus(pid)).filter((mask) => (mask & every) !== every).length, 1, "threads taking the stop signals");
      process.kill(pid, signal);
      await new Promise((resolve) => setTimeout(resolve, 3000));
      assert.doesNotThrow(() => process.kill(pid, 0), `the app ended on ${signal}`);
      assert.equal(await app.browser.execute(() => window.__QUELT_IPC__.invoke("plugin:store|load", { path: "sessions/e2e%40end.store" }).then(() => "answered")), "answered");
      process.kill(pid, "SIGTERM");
      await endedInOrder(app, value);
    } finally {
      await fetch(`${service.url}/__control/fault`, { method: "DELETE" });
      await removeDataHome(dataHome);
    }
  });
}

// A display of this test's own, so that ending it leaves the file's other windows alone.
function ownDisplay() {
  return new Promise((resolve, reject) => {
    const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    });
    let number = "";
    server.stdio[3].on("data", (d) => {
      number += d;
      if (!number.includes("\n")) return;
      server.stdio[3].destroy();
      resolve({ name: `:${number.trim()}`, server });
    });
    server.once("error", reject);
    server.once("exit", (code) => reject(new Error(`Xvfb ended (${code}) before its display was ready`)));
  });
}

test("a lost display ends the process with 1 once the work, the jar and the stores are written; the page goes with its window", async () => {
  const dataHome = await makeDataHome();
  const display = await ownDisplay();
  try {
    const app = await appHoldingWrites({ dataHome, cookie: "renewed=lost-display", env: { DISPLAY: display.name } });
    display.server.kill("SIGKILL");
    assert.equal(await app.waitForExit(), 1);
    await app.stop({ keepData: true });
    assert.equal((await serviceLog()).at(-1).path, "/api/e2e-renewing-stream", "no request came after the stream");
    assert.match(await savedJar(app), /renewed.*lost-display/, "the renewed cookie was lost");
    // The page cannot hand over without its window: only what the host held is written.
    assert.deepEqual(await endStore(app), { held: "kept by the host" });
  } finally {
    display.server.kill("SIGKILL");
    await fetch(`${service.url}/__control/fault`, { method: "DELETE" });
    await removeDataHome(dataHome);
  }
});

test("clicks on outside links leave the page where it is and hand http(s) targets to the opener", async () => {
  // The stand-in answers the sign-in check, so the front end routes to /login and stays there: the address the
  // clicks must leave alone is known, however long the check takes.
  const app = await startApp({ serverUrl: service.url });
  try {
    await waitForPath(app.browser, "/login");
    const start = await app.browser.getUrl();
    await app.browser.execute(() => {
      for (const [id, target, href] of [
        ["e2e-plain", "", "https://example.com/plain"],
        ["e2e-blank", "_blank", "https://example.com/blank"],
        ["e2e-js", "_blank", "javascript:void(0)"],
        ["e2e-after", "_blank", "https://example.com/after"],
      ]) {
        const a = document.createElement("a");
        a.id = id;
        a.href = href;
        if (target) a.target = target;
        a.textContent = id;
        a.style.cssText = "position:fixed;z-index:99999;left:20px;font-size:20px;background:#fff";
        a.style.top = `${20 + 40 * document.querySelectorAll("a[id^=e2e-]").length}px`;
        document.body.appendChild(a);
      }
    });
    for (const id of ["e2e-plain", "e2e-blank", "e2e-js", "e2e-after"]) await (await app.browser.$(`#${id}`)).click();
    // The plain click's navigation is refused by the window and handed over as well. The last link is clicked after
    // the javascript: one, so once its target is handed over the one before it has been decided too.
    const wanted = ["https://example.com/plain", "https://example.com/blank", "https://example.com/after"];
    let opened = [];
    const handedOver = async () => {
      opened = await app.openedUrls();
      return wanted.every((u) => opened.includes(u));
    };
    await app.browser.waitUntil(handedOver, { timeout: 30000 }).catch(() => {});
    assert.deepEqual(wanted.filter((u) => !opened.includes(u)), [], `handed to the opener: ${opened.join(",")}`);
    assert.equal(await app.browser.getUrl(), start);
    assert.equal((await app.browser.getWindowHandles()).length, 1);
    assert.ok(!opened.some((u) => u.startsWith("javascript:")), opened.join(","));
    await app.screenshot("lifecycle-links");
  } finally {
    await app.stop();
  }
});

test("the page's Notification reads granted after load and its permission is read-only", async () => {
  const app = await startApp();
  try {
    const r = await app.browser.execute(async () => {
      let thrown = null;
      try {
        Notification.permission = "denied";
      } catch (e) {
        thrown = e.message;
      }
      new Notification("阶段完成", { body: "总纲已生成" });
      const granted = await window.__QUELT_IPC__.invoke("plugin:notification|is_permission_granted", {});
      return { permission: Notification.permission, thrown, granted };
    });
    assert.deepEqual(r, { permission: "granted", thrown: "Readonly property", granted: true });
  } finally {
    await app.stop();
  }
});
