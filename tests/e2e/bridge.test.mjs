// The page bridge through the real window: commands, refusals and their exact texts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { startApp } from "./lib/app.mjs";
import { loadAnew } from "./lib/window.mjs";

let app;
let server;
// Requests for /held wait here until the test answers them: [answer(text)] in the order they came.
const held = [];
before(async () => {
  server = createServer((req, res) => {
    if (req.url === "/held") return held.push((text) => res.writeHead(200, { "content-type": "text/plain" }).end(text));
    res.writeHead(404).end("missing");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  app = await startApp({ serverUrl: `http://127.0.0.1:${server.address().port}` });
});
after(async () => {
  await app?.stop();
  server?.closeAllConnections();
  await new Promise((r) => server?.close(r));
});

test("get_server_url answers with the address in use", async (t) => {
  const r = await app.invoke("get_server_url", {});
  if (!r.ok && /尚未实现/.test(r.error)) return t.skip("the server-address commands are not built yet");
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.match(r.value, /^https?:\/\//);
});

test("refusals reach the page as plain strings with the exact texts", async () => {
  const cases = [
    ["nope", {}, "Command nope not found"],
    ["plugin:window|close", {}, "Command plugin:window|close not allowed by ACL"],
    ["plugin:app|exit", {}, "Command plugin:app|exit not allowed by ACL"],
    ["plugin:store|frobnicate", {}, "Command plugin:store|frobnicate not allowed by ACL"],
    ["plugin:menu|new", {}, "Command new not found"],
    ["read_cache", {}, "invalid args `userId` for command `read_cache`: command read_cache missing required key userId"],
    ["plugin:opener|open_url", { url: "file:///etc/passwd" }, "Not allowed to open url file:///etc/passwd"],
    ["plugin:store|load", { path: "settings.json/" }, "store path must name a file under sessions/ ending .store: settings.json/"],
    ["plugin:store|load", { path: "../outside.json" }, "store path may not leave the application data directory: ../outside.json"],
  ];
  for (const [cmd, args, text] of cases) {
    const r = await app.invoke(cmd, args);
    assert.deepEqual(r, { ok: false, error: text, type: "string" }, cmd);
  }
});

test("the bridge global is frozen and cannot be replaced", async () => {
  const r = await app.browser.execute(() => {
    const before = window.__QUELT_IPC__;
    try {
      window.__QUELT_IPC__ = {};
    } catch {
      // strict-mode assignment throws; sloppy mode ignores it
    }
    return {
      same: window.__QUELT_IPC__ === before,
      frozen: Object.isFrozen(before),
      keys: Object.keys(before).sort(),
    };
  });
  assert.deepEqual(r, { same: true, frozen: true, keys: ["invoke", "listen"] });
});

test("the window serves module scripts and routes of the front end", async () => {
  await app.screenshot("bridge-start");
  const status = await app.browser.execute(() => document.getElementById("status")?.textContent ?? "real front end");
  assert.notEqual(status, "bridge missing");
  await app.browser.url("quelt://localhost/settings");
  const title = await app.browser.getTitle();
  assert.equal(title, "枢砾");
});

test("each call gets its own answer, in the order the host gives them, errors as the host's text", async () => {
  const settled = await app.browser.execute(async () => {
    const ipc = window.__QUELT_IPC__;
    const order = [];
    const calls = [];
    for (let i = 0; i < 30; i++) {
      calls.push(ipc.invoke(i % 3 ? `nope${i}` : "get_server_url", {}).then(
        (value) => order.push([i, "ok", typeof value]),
        (error) => order.push([i, error]),
      ));
    }
    await Promise.all(calls);
    return order;
  });
  // Refusals are given as each call arrives; the address comes from a command task, so it may come later.
  const refusals = settled.filter(([i]) => i % 3);
  assert.deepEqual(refusals, [...Array(30).keys()].filter((i) => i % 3).map((i) => [i, `Command nope${i} not found`]));
  assert.deepEqual(settled.filter(([i]) => !(i % 3)).map(([, ...r]) => r), Array(10).fill(["ok", "string"]));
});

test("a page loaded anew gets none of the answers still owed to the page before it", async () => {
  held.length = 0;
  await app.browser.execute(() => {
    window.__QUELT_IPC__.invoke("http_request", { request: { path: "/held" } });
  });
  await app.browser.waitUntil(async () => held.length === 1, { timeout: 10000, timeoutMsg: "the first call never reached the server" });
  await loadAnew(app.browser, () => location.reload());
  await app.browser.execute(() => {
    window.__answer = window.__QUELT_IPC__.invoke("http_request", { request: { path: "/held" } });
  });
  await app.browser.waitUntil(async () => held.length === 2, { timeout: 10000, timeoutMsg: "the second call never reached the server" });
  held[0]("for the page before");
  held[1]("for this page");
  const r = await app.browser.execute(async () => {
    const answer = await window.__answer;
    return { status: answer.status, body: answer.body, alive: typeof (await window.__QUELT_IPC__.invoke("get_server_url", {})) };
  });
  assert.deepEqual(r, { status: 200, body: "for this page", alive: "string" });
});
