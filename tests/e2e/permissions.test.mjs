// The permission tables through the real window: every command of the fourteen tables called from the page,
// calls that skip the bridge, navigations off the app's origin, and the window "main" as the entry sets it up.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile, readdir, readlink } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { appDisplay, repoRoot, startApp, startService } from "./lib/app.mjs";

const execOn = promisify(execFile);
// X tools look at the display the app's windows are on.
const run = async (file, args) => execOn(file, args, { env: { ...process.env, DISPLAY: await appDisplay() } });
const dataDir = path.join(repoRoot, "configuration/permissions");

/** Every table file: its name, default set and entries. */
async function readTables() {
  const tables = new Map();
  for (const file of (await readdir(dataDir)).filter((f) => f.endsWith(".json") && f !== "resolved.json")) {
    const t = JSON.parse(await readFile(path.join(dataDir, file), "utf8"));
    tables.set(t.table, t);
  }
  return tables;
}

/** The call keys granting the sets gives: members followed across tables ("core:path:default"). */
function grantedKeys(tables, sets) {
  const keys = new Set();
  const seen = new Set();
  const grant = (table, id) => {
    if (seen.has(`${table}\0${id}`)) return;
    seen.add(`${table}\0${id}`);
    const t = tables.get(table);
    if (id === "default") {
      for (const member of t.default) {
        const colon = member.lastIndexOf(":");
        if (colon < 0) grant(table, member);
        else grant(member.slice(0, colon), member.slice(colon + 1));
      }
      return;
    }
    const entry = t.permissions.find((e) => e.id === id);
    for (const command of entry.allow) keys.add(`plugin:${table.replace(/^core:/, "")}|${command}`);
  };
  for (const set of sets) grant(set.slice(0, set.lastIndexOf(":")), "default");
  return keys;
}

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.stop();
});

test("every command of the tables answers by the default sets: granted ones pass the check, others are refused", async () => {
  const tables = await readTables();
  assert.equal(tables.size, 14);
  const granted = grantedKeys(tables, ["core:default", "notification:default", "opener:default", "store:default", "updater:default"]);
  const names = [];
  for (const [table, t] of tables) {
    for (const e of t.permissions) {
      for (const command of e.allow) names.push(`plugin:${table.replace(/^core:/, "")}|${command}`);
    }
  }
  assert.equal(names.length, 203);
  assert.equal(granted.size, 129);
  // One page-side loop; empty arguments, so no granted command acts.
  const answers = await app.browser.execute(async (calls) => {
    const out = {};
    for (const name of calls) {
      out[name] = await window.__QUELT_IPC__.invoke(name, {}).then(
        (value) => ({ ok: true, value }),
        (rejection) => ({ ok: false, rejection }),
      );
    }
    return out;
  }, names);
  for (const name of names) {
    const answer = answers[name];
    const refusal = `Command ${name} not allowed by ACL`;
    if (granted.has(name)) {
      assert.ok(answer.ok || (typeof answer.rejection === "string" && answer.rejection !== refusal), `${name}: ${JSON.stringify(answer)}`);
    } else {
      assert.deepEqual(answer, { ok: false, rejection: refusal }, name);
    }
  }
});

test("a frame's own posts to the message handler are refused and its store write never lands", async () => {
  const load = await app.invoke("plugin:store|load", { path: "sessions/framed.store" });
  assert.equal(load.ok, true, JSON.stringify(load));
  const rid = load.value;
  const r = await app.browser.execute(async (rid) => {
    // A frame of the app's own origin (about:blank inherits it); the window refuses every other frame source.
    const frame = document.createElement("iframe");
    document.body.appendChild(frame);
    const w = frame.contentWindow;
    const handler = w.webkit?.messageHandlers?.quelt;
    const replies = [];
    const late = () => new Promise((resolve) => setTimeout(() => resolve("no reply within 5 s"), 5000));
    if (handler) {
      // As the bridge sends them (the call's id, a line feed, the call) and bare.
      for (const [id, message] of [
        ["f.1", { cmd: "plugin:store|set", args: { rid, key: "framed", value: 1 } }],
        ["f.2", { token: "guess", cmd: "plugin:store|set", args: { rid, key: "framed", value: 2 } }],
        ["f.3", { cmd: "get_server_url", args: {} }],
        ["", { cmd: "plugin:store|set", args: { rid, key: "framed", value: 3 } }],
      ]) {
        const text = JSON.stringify(message);
        replies.push(await Promise.race([handler.postMessage(id ? `${id}\n${text}` : text), late()]));
      }
    }
    frame.remove();
    return { bridge: typeof w.__QUELT_IPC__, handler: Boolean(handler), replies };
  }, rid);
  assert.equal(r.bridge, "undefined", "the bridge lives in the top frame only");
  assert.equal(r.handler, true, "the frame reaches the handler, so the refusal below is what protects the host");
  // The host only acknowledges a message; answers go to the top frame's bridge by id, which knows none of these.
  assert.deepEqual(r.replies, [null, null, null, null]);
  const read = await app.invoke("plugin:store|get", { rid, key: "framed" });
  assert.deepEqual(read, { ok: true, value: { value: null, exists: false } });
});

test("neither the window nor a frame navigates to the stand-in's address", async () => {
  const service = await startService();
  try {
    const start = await app.browser.getUrl();
    await app.browser.execute((url) => {
      const frame = document.createElement("iframe");
      frame.id = "e2e-off-origin";
      document.body.appendChild(frame);
      frame.src = `${url}/from-frame`;
      location.href = `${url}/from-window`;
    }, service.url);
    await app.browser.pause(1000);
    assert.equal(await app.browser.getUrl(), start);
    const log = await (await fetch(`${service.url}/__control/log`)).json();
    assert.deepEqual(log.requests, [], "no request left the window for the stand-in");
    assert.deepEqual(await app.openedUrls(), [], "no click: nothing handed to the opener");
  } finally {
    await service.stop();
  }
});

/** The X window of the app running on `dataHome`: its title, size and icon size as the display has them. */
async function appWindow(dataHome) {
  let pid = null;
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (path.basename(await readlink(`/proc/${entry}/exe`)) !== "quelt") continue;
      const env = await readFile(`/proc/${entry}/environ`, "utf8");
      if (env.split("\0").includes(`XDG_DATA_HOME=${dataHome}`)) pid = Number(entry);
    } catch {
      // gone, or not ours to read
    }
  }
  assert.ok(pid, "the app's process");
  const { stdout: tree } = await run("xwininfo", ["-root", "-children"]);
  for (const [, id] of tree.matchAll(/^\s+(0x[0-9a-f]+) /gm)) {
    const { stdout } = await run("xprop", ["-id", id, "_NET_WM_PID", "_NET_WM_NAME"]).catch(() => ({ stdout: "" }));
    if (!stdout.includes(`_NET_WM_PID(CARDINAL) = ${pid}\n`)) continue;
    const title = JSON.parse(stdout.match(/_NET_WM_NAME\(UTF8_STRING\) = (".*")/)?.[1] ?? "null");
    if (title === null) continue;
    const { stdout: info } = await run("xwininfo", ["-id", id]);
    const { stdout: icon } = await run("xprop", ["-id", id, "_NET_WM_ICON"]);
    return {
      title,
      width: Number(info.match(/Width: (\d+)/)[1]),
      height: Number(info.match(/Height: (\d+)/)[1]),
      icon: icon.match(/Icon \((\d+ x \d+)\)/)?.[1] ?? "none",
    };
  }
  throw new Error(`no titled window of process ${pid}`);
}

test("the window opens at 1440 × 900 titled 枢砾 with its icon, and a request for 800 × 600 leaves it at its minimum or more", async () => {
  assert.deepEqual(await appWindow(app.dataHome), { title: "枢砾", width: 1440, height: 900, icon: "32 x 32" });
  const rect = await app.browser.getWindowRect();
  assert.deepEqual([rect.width, rect.height], [1440, 900]);
  await app.browser.setWindowRect(null, null, 800, 600).catch(() => {});
  await app.browser.pause(500);
  const after = await app.browser.getWindowRect();
  assert.ok(after.width >= 1024 && after.height >= 700, JSON.stringify(after));
  const x = await appWindow(app.dataHome);
  assert.ok(x.width >= 1024 && x.height >= 700, JSON.stringify(x));
});
