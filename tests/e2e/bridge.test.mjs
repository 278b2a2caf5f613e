// The page bridge through the real window: commands, refusals and their exact texts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startApp } from "./lib/app.mjs";

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.stop();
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
