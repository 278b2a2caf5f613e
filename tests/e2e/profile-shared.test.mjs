// Two windows of the app on one data directory (a second click on the app's icon): what one saves stays saved
// when the other, which changed nothing, closes later.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { dataDirOf, makeDataHome, startApp } from "./lib/app.mjs";
import { removeDataHome } from "./lib/window.mjs";

const storePath = "sessions/e2e%40shared.store";

const storeCalls = async (app, steps) =>
  app.browser.execute(async (list) => {
    const out = [];
    for (const [cmd, args] of list) {
      try {
        out.push(await window.__QUELT_IPC__.invoke(cmd, args));
      } catch (rejection) {
        out.push({ rejection });
      }
    }
    return out;
  }, steps);

const readJson = async (file) => JSON.parse(await readFile(file, "utf8"));

test("a window that changed nothing and closes last leaves what the other window saved", async () => {
  const dataHome = await makeDataHome();
  const dataDir = dataDirOf(dataHome);
  // Nothing listens on the discard port: neither window reaches a service.
  const before = { server_url: "http://127.0.0.1:9" };
  await mkdir(path.join(dataDir, "sessions"), { recursive: true, mode: 0o700 });
  await writeFile(path.join(dataDir, storePath), JSON.stringify({ draft: "第一稿", theme: "light" }, null, 2));
  let first;
  let second;
  try {
    first = await startApp({ dataHome, settings: before });
    // The first window reads the store and the settings, and is left alone.
    const [rid] = await storeCalls(first, [["plugin:store|load", { path: storePath }]]);
    assert.deepEqual(await storeCalls(first, [["plugin:store|get", { rid, key: "draft" }]]), [{ value: "第一稿", exists: true }]);

    second = await startApp({ dataHome });
    const [rid2] = await storeCalls(second, [["plugin:store|load", { path: storePath }]]);
    const answers = await storeCalls(second, [
      ["plugin:store|set", { rid: rid2, key: "draft", value: "第二稿" }],
      ["plugin:store|save", { rid: rid2 }],
      ["set_server_url", { url: "http://127.0.0.1:7" }],
    ]);
    assert.deepEqual(answers.slice(0, 2), [null, null]);
    assert.ok(!answers[2]?.rejection, JSON.stringify(answers[2]));
    await second.browser.closeWindow().catch(() => {});
    assert.equal(await second.waitForExit(), 0);
    await second.stop({ keepData: true });
    const saved = { store: await readJson(path.join(dataDir, storePath)), settings: await readJson(path.join(dataDir, "settings.json")) };
    assert.deepEqual(saved.store, { draft: "第二稿", theme: "light" });
    assert.equal(saved.settings.server_url, "http://127.0.0.1:7");

    await first.browser.closeWindow().catch(() => {});
    assert.equal(await first.waitForExit(), 0);
    await first.stop({ keepData: true });
    assert.deepEqual(await readJson(path.join(dataDir, storePath)), saved.store, "the last window put back the store it read");
    assert.deepEqual(await readJson(path.join(dataDir, "settings.json")), saved.settings, "the last window put back the settings it read");
  } finally {
    await second?.stop();
    await first?.stop();
    await removeDataHome(dataHome);
  }
});

test("two windows on two data directories each keep their own saves", async () => {
  const homes = [await makeDataHome(), await makeDataHome()];
  const apps = [];
  try {
    for (const dataHome of homes) apps.push(await startApp({ dataHome }));
    for (const [i, app] of apps.entries()) {
      const [rid] = await storeCalls(app, [["plugin:store|load", { path: storePath }]]);
      await storeCalls(app, [["plugin:store|set", { rid, key: "draft", value: `window ${i}` }]]);
    }
    // Closed in the order they opened: each end writes what its own window changed.
    for (const app of apps) {
      await app.browser.closeWindow().catch(() => {});
      assert.equal(await app.waitForExit(), 0);
      await app.stop({ keepData: true });
    }
    for (const [i, dataHome] of homes.entries())
      assert.deepEqual(await readJson(path.join(dataDirOf(dataHome), storePath)), { draft: `window ${i}` });
  } finally {
    for (const app of apps) await app.stop();
    for (const dataHome of homes) await removeDataHome(dataHome);
  }
});
