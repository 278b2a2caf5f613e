// Updates and the work cache through the real window against the stand-in: the banner for an offered version
// (screenshot "update-banner", notes open), the settings page's check with nothing offered and no cookie sent to
// the update endpoint, the cache commands from the page, and an install from a copy of the app that hands over
// to the signed stub (after a package with one changed byte was refused): the page's last writes are kept, and
// the old process writes nothing once the stub runs, not even the jar of a request answered meanwhile, and an app
// started with SIGHUP and SIGCHLD ignored (as `nohup` and some launchers start it) starts the stub with SIGHUP
// ignored, SIGCHLD at its default and only its standard streams open; a stub that cannot start is put back and the
// app goes on and says so, SIGCHLD ignored at its start or not.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { copyFile, mkdir, readFile, stat } from "node:fs/promises";
import { existsSync } from "node:fs";
import path from "node:path";
import { buildDir, dataDirOf, makeDataHome, startApp, startService } from "./lib/app.mjs";
import { loadAnew, removeDataHome, signIn, textOf, waitForPath, waitForText } from "./lib/window.mjs";
import { makeKeys, offerUpdate, requestsTo } from "./lib/updates.mjs";

let service;
let keys;
before(async () => {
  service = await startService();
  keys = makeKeys();
});
after(async () => {
  await service?.stop();
  keys?.remove();
});

async function control(urlPath, body) {
  const res = await fetch(service.url + urlPath, {
    method: body === undefined ? "DELETE" : "POST",
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.ok(res.ok, `${urlPath}: ${res.status}`);
}

const bannerButton = (browser) => browser.$(".update-banner-btn");

/** A data home with a copy of the app in it to be replaced, the copy's bytes and the signed stub's. */
async function appCopy() {
  const dataHome = await makeDataHome();
  const copy = path.join(dataHome, "bin", "quelt");
  await mkdir(path.dirname(copy), { recursive: true });
  await copyFile(path.join(buildDir, "quelt"), copy);
  const original = await readFile(copy);
  const stub = await readFile(path.join(buildDir, "tests", "quelt_update_stub"));
  return { dataHome, copy, original, stub };
}

/** 立即更新 pressed and its confirmation accepted. */
async function installConfirmed(browser) {
  await (await bannerButton(browser)).waitForClickable({ timeout: 15000 });
  await (await bannerButton(browser)).click();
  await browser.waitUntil(
    async () => {
      try {
        assert.equal(await browser.getAlertText(), "确认现在下载并安装更新？安装完成后应用将自动重启。");
        await browser.acceptAlert();
        return true;
      } catch (error) {
        if (error instanceof assert.AssertionError) throw error;
        return false;
      }
    },
    { timeout: 10000, timeoutMsg: "the confirmation never showed" },
  );
}

test("the banner offers v0.2.0 with its notes; the settings check and the cache commands work signed in", async () => {
  await control("/__control/reset", { seed: "default" });
  await offerUpdate(service.url, { version: "v0.2.0", notes: "修复\n\n新增", pubDate: "2024-05-06T07:08:09Z" });
  const app = await startApp({ serverUrl: service.url });
  const { browser, invoke, dataDir } = app;
  try {
    await waitForText(browser, "✨ 发现新版本 v0.2.0（当前 v0.1.68）", ".update-banner-text");
    await (await browser.$("button=更新内容 ▾")).click();
    await browser.waitUntil(async () => (await browser.$$(".update-banner-changelog li")).length === 2, {
      timeout: 5000,
      timeoutMsg: "the notes never opened",
    });
    assert.deepEqual(await browser.execute(() => [...document.querySelectorAll(".update-banner-changelog li")].map((li) => li.textContent)), [
      "修复",
      "新增",
    ]);
    await app.screenshot("update-banner");

    // Nothing offered now: the settings page's check says so.
    await control("/__control/updates", { status: 204 });
    await signIn(browser, "writer", "writer-pass");
    await waitForPath(browser, "/");
    await loadAnew(browser, () => location.assign("/settings"));
    await (await browser.$("button=检查更新")).click();
    await waitForText(browser, "已是最新版本（v0.1.68）");
    const manifestRequests = await requestsTo(service.url, "/releases/latest.json");
    assert.ok(manifestRequests.length >= 2, "the start-up check and the page's checks reached the stand-in");
    for (const r of manifestRequests) {
      assert.equal(r.has_cookie, false, "no cookie goes to the update endpoint");
      assert.equal(r.accept, "application/json");
      assert.equal(r.user_agent, "quelt-updater/0.1.68");
    }

    // The cache commands, called from the page.
    const settingsBefore = await readFile(path.join(dataDir, "settings.json"), "utf8");
    assert.deepEqual(await invoke("refresh_cache", { request: { user_id: "writer" } }), { ok: true, value: null });
    const file = await readFile(path.join(dataDir, "cache", "writer.json"), "utf8");
    assert.match(file, /^\{\n {2}"user_id": "writer",\n {2}"fetched_at": "unix:\d+",\n {2}"workspaces": \[\n/);
    assert.ok(file.endsWith("\n}"), "two-space form without a final line break");
    const read = await invoke("read_cache", { userId: "writer" });
    assert.equal(read.ok, true);
    const listed = await invoke("http_request", { request: { path: "/api/workspaces", method: "GET", stream: false } });
    const workspaces = JSON.parse(listed.value.body);
    assert.deepEqual(read.value.workspaces, workspaces);
    assert.deepEqual(Object.keys(read.value.novels).sort(), workspaces.map((w) => w.workspace_id).sort());

    assert.deepEqual(await invoke("refresh_cache", { request: { user_id: "../settings" } }), { ok: true, value: null });
    assert.ok(existsSync(path.join(dataDir, "cache", "..%2Fsettings.json")));
    assert.equal(await readFile(path.join(dataDir, "settings.json"), "utf8"), settingsBefore);
    assert.deepEqual(await invoke("clear_cache", { userId: "writer" }), { ok: true, value: null });
    assert.deepEqual(await invoke("read_cache", { userId: "writer" }), { ok: true, value: null });
  } finally {
    await app.stop();
  }
});

test("install: a changed byte is refused and changes nothing; the signed stub replaces the copy and is started", async () => {
  await control("/__control/reset", { seed: "default" });
  const { dataHome, copy, original, stub } = await appCopy();
  const marker = path.join(dataHome, "marker.json");
  const argsFile = path.join(dataHome, "args.txt");
  const storeFile = path.join(dataDirOf(dataHome), "sessions", "e2e%40update.store");
  const settingsFile = path.join(dataDirOf(dataHome), "settings.json");
  const watched = path.join(dataHome, "watched.txt");
  const ignored = path.join(dataHome, "ignored.txt");
  const descriptors = path.join(dataHome, "descriptors.txt");

  const changed = Buffer.from(stub);
  changed[changed.length >> 1] ^= 1;
  await offerUpdate(service.url, { version: "0.2.0", bytes: changed, signature: keys.sign(stub) });
  const app = await startApp({
    dataHome,
    serverUrl: service.url,
    binary: copy,
    env: {
      QUELT_UPDATE_PUBKEY: keys.publicKey,
      QUELT_UPDATE_MARKER: marker,
      QUELT_ARGS_FILE: argsFile,
      QUELT_UPDATE_WATCH: `${storeFile}:${settingsFile}`,
      QUELT_UPDATE_WATCH_RESULT: watched,
      QUELT_IGNORED_SIGNALS: "HUP CHLD",
      QUELT_UPDATE_IGNORED: ignored,
      QUELT_UPDATE_FDS: descriptors,
    },
  });
  const { browser } = app;
  try {
    await installConfirmed(browser);
    await waitForText(browser, "更新安装失败");
    await waitForText(browser, "立即更新", ".update-banner-btn");
    assert.deepEqual(await readFile(copy), original, "the refused package left the copy as it was");
    assert.equal(existsSync(marker), false);

    // A page that keeps writing and saving a store, and writes once more as it goes away.
    await browser.execute(async () => {
      const ipc = window.__QUELT_IPC__;
      const rid = await ipc.invoke("plugin:store|load", { path: "sessions/e2e%40update.store" });
      let tick = 0;
      setInterval(() => {
        ipc.invoke("plugin:store|set", { rid, key: "tick", value: ++tick });
        ipc.invoke("plugin:store|save", { rid });
      }, 20);
      window.addEventListener("pagehide", () => ipc.invoke("plugin:store|set", { rid, key: "last", value: "as the page went away" }));
    });
    // A request whose answer renews a cookie, held until the stub runs: the old process must not save the jar then.
    const { id: held } = await (
      await fetch(`${service.url}/__control/fault`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ path: "/api/e2e-held", hold: true, times: 1, status: 200, body: "{}", headers: { "set-cookie": "late=old-process; Path=/; Max-Age=3600" } }),
      })
    ).json();
    await browser.execute(() => {
      window.__QUELT_IPC__.invoke("http_request", { request: { path: "/api/e2e-held", method: "GET", stream: false } });
    });
    await browser.waitUntil(async () => (await (await fetch(`${service.url}/__control/faults`)).json()).some((f) => f.id === held && f.held === 1), {
      timeout: 10000,
      timeoutMsg: "the request never reached the stand-in",
    });
    await offerUpdate(service.url, { version: "0.2.0", bytes: stub, signature: keys.sign(stub, { legacy: true }) });
    await installConfirmed(browser);
    const watching = Date.now() + 30000;
    while (!existsSync(watched) && Date.now() < watching) await new Promise((r) => setTimeout(r, 10));
    await control("/__control/fault/release", { id: held });
    assert.equal(await app.waitForExit(30000), 0, "the app exits 0 after the hand-over");
    assert.deepEqual(await readFile(copy), stub, "the copy is the signed stub byte for byte");
    assert.equal((await stat(copy)).mode & 0o777, (await stat(path.join(buildDir, "quelt"))).mode & 0o777);
    const deadline = Date.now() + 10000;
    while (!existsSync(marker) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    const given = (await readFile(argsFile, "utf8")).split("\n").slice(0, -1);
    assert.deepEqual(JSON.parse(await readFile(marker, "utf8")), given, "the stub got the app's own arguments");
    assert.ok(given.includes("--automation"));
    assert.equal(JSON.parse(await readFile(storeFile, "utf8")).last, "as the page went away");
    assert.equal(await readFile(watched, "utf8"), "same", "the old process wrote a file while the new version ran");
    assert.equal(await readFile(ignored, "utf8"), "HUP", "the signals the new version was started with ignored");
    // The old process's connections to the stand-in, its window's and its files stay with it.
    const open = (await readFile(descriptors, "utf8")).split(" ").map(Number);
    assert.ok(open.every((fd) => fd <= 2), `the new version was started holding descriptors ${open.join(" ")}`);
    assert.doesNotMatch(JSON.parse(await readFile(settingsFile, "utf8")).cookie_jar ?? "", /old-process/);
  } finally {
    await control("/__control/fault", undefined);
    await app.stop({ keepData: true });
    await removeDataHome(dataHome);
  }
});

// A launcher that ignores SIGCHLD passes that on: the system then reaps the app's children by itself.
for (const { name, env } of [
  { name: "", env: {} },
  { name: " (the app started with SIGCHLD ignored)", env: { QUELT_IGNORED_SIGNALS: "CHLD" } },
]) {
  test(`install: a new version that does not start is put back, and the app goes on and says the update failed${name}`, async () => {
    await control("/__control/reset", { seed: "default" });
    const { dataHome, copy, original, stub } = await appCopy();
    await offerUpdate(service.url, { version: "0.2.0", bytes: stub, signature: keys.sign(stub) });
    // Without its marker the stub ends at once with status 2.
    const app = await startApp({ dataHome, serverUrl: service.url, binary: copy, env: { QUELT_UPDATE_PUBKEY: keys.publicKey, ...env } });
    const { browser, invoke } = app;
    try {
      await installConfirmed(browser);
      await waitForText(browser, "更新安装失败");
      assert.equal(await app.exitCode(), null, "the app still runs");
      assert.deepEqual(await readFile(copy), original, "the previous version is back");
      assert.equal(existsSync(path.join(path.dirname(copy), ".quelt.previous")), false);
      // It writes again: a store saved now reaches its file.
      const rid = (await invoke("plugin:store|load", { path: "sessions/e2e%40after.store" })).value;
      assert.deepEqual(await invoke("plugin:store|set", { rid, key: "after", value: "the failed update" }), { ok: true, value: null });
      assert.deepEqual(await invoke("plugin:store|save", { rid }), { ok: true, value: null });
      assert.deepEqual(JSON.parse(await readFile(path.join(dataDirOf(dataHome), "sessions", "e2e%40after.store"), "utf8")), { after: "the failed update" });
    } finally {
      await app.stop({ keepData: true });
      await removeDataHome(dataHome);
    }
  });
}
