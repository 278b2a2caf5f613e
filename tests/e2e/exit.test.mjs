// How the window tests wait for an app's end. The end saves every open store, an fsync each, with no time limit:
// on a busy disk it outlasts a fixed wait, so a process seen writing is waited for (up to a bound), and one that
// does not exit is reported with where its main thread waits: writing, or hung (idle in poll, stopped).
import { test, describe, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { buildDir, slowDiskEnv, startApp } from "./lib/app.mjs";
import { awaitExit, notEndedReport, processState, untilEnded } from "./lib/exit.mjs";
import { appPid, removeDataHome, requestClose } from "./lib/window.mjs";

// The slow disk of slowDiskEnv for a process of our own (launch.sh preloads it for the app alone).
const slowDisk = (seconds) => ({ LD_PRELOAD: path.join(buildDir, "libslow-disk.so"), QUELT_SLOW_DISK_SECONDS: String(seconds) });
const synced = (conv) => path.join(tmpdir(), `quelt-e2e-${process.pid}-${conv}`);
// One byte written, then synced with fsync or fdatasync (dd's conv=).
const sync = (conv) => ["dd", "if=/dev/zero", `of=${synced(conv)}`, "bs=1", "count=1", `conv=${conv}`];
// It says when it has reached its event loop: a node process starts running for a while, longer on a loaded machine.
const idle = [process.execPath, "-e", "setInterval(() => {}, 1e6); console.log('idle')"];
const spin = [process.execPath, "-e", "for (;;);"];

const children = [];
afterEach(() => {
  for (const child of children.splice(0)) child.kill("SIGKILL");
});
after(() => Promise.all(["fsync", "fdatasync"].map((conv) => rm(synced(conv), { force: true }))));

/** A child process of this test; `code()` is its exit code, null while it runs. */
function child([file, ...args], env = {}) {
  const proc = spawn(file, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "ignore"] });
  children.push(proc);
  let code = null;
  proc.once("exit", (status, signal) => (code = status ?? signal));
  // Once it has printed something (or ended).
  const said = new Promise((resolve) => {
    proc.stdout.once("data", resolve);
    proc.once("exit", resolve);
  });
  return { pid: proc.pid, kill: (signal) => proc.kill(signal), code: async () => code, said };
}

/** A child running `run`, once an idle one has reached its event loop; stopped by SIGSTOP after that with `stop`. */
async function childAt(run, { env, stop } = {}) {
  const proc = child(run, env);
  if (run === idle) await proc.said;
  if (stop) proc.kill("SIGSTOP");
  return proc;
}

/** The processState of a process once it is of `kind`, or the last one seen after 20 s. */
async function stateOnceIn(pid, kind) {
  let state;
  for (const until = Date.now() + 20000; Date.now() < until; await new Promise((r) => setTimeout(r, 50))) {
    state = await processState(pid);
    if (state.kind === kind) break;
  }
  return state;
}

/**
 * The child's processState once it has settled: the same for a second of looks (a process just started passes
 * through loading and its first calls, and its sight then is a matter of timing); the last one seen after 20 s.
 */
async function settledState(pid) {
  let state;
  let since = Date.now();
  for (const until = Date.now() + 20000; Date.now() < until; await new Promise((r) => setTimeout(r, 100))) {
    const now = await processState(pid);
    if (now.text !== state?.text) [state, since] = [now, Date.now()];
    else if (Date.now() - since >= 1000) break;
  }
  return state;
}

// Another process's system call is readable only where the ptrace rules let this one look (at its own children,
// mostly): elsewhere the cases that read them are skipped.
const probe = spawn("sleep", ["5"], { stdio: "ignore" });
const unreadable = (await readFile(`/proc/${probe.pid}/syscall`, "utf8").catch(() => null)) === null;
probe.kill("SIGKILL");
const CANNOT_LOOK = "this process may not read its children's system calls";

describe("a process's wait point", () => {
  for (const { name, run, env, stop, kind, said } of [
    {
      name: "syncing through fsync on the slow disk",
      run: sync("fsync"),
      env: slowDisk(30),
      kind: "writing",
      said: /^its main thread is writing: in the slow disk's fsync, sleeping in clock_nanosleep \(state S/,
    },
    { name: "syncing through fdatasync on the slow disk", run: sync("fdatasync"), env: slowDisk(30), kind: "writing", said: /^its main thread is writing: in the slow disk's fsync/ },
    // Its sleep is not the slow disk's, though the library is loaded.
    { name: "sleeping with the slow disk loaded", run: ["sleep", "30"], env: slowDisk(30), kind: "waiting", said: /^its main thread waits in (clock_)?nanosleep \(state S/ },
    { name: "idle in its event loop", run: idle, kind: "idle", said: /^its main thread is idle in (epoll_p?wait|poll)/ },
    { name: "stopped by SIGSTOP", run: ["sleep", "30"], stop: true, kind: "stopped", said: /^its main thread is stopped .*state T/ },
  ]) {
    test(`a process ${name} reads as ${kind}, its main thread's wait point in words`, async (t) => {
      if (unreadable) return t.skip(CANNOT_LOOK);
      const proc = await childAt(run, { env, stop });
      const state = await settledState(proc.pid);
      assert.equal(state.kind, kind, state.text);
      assert.match(state.text, said);
    });
  }
});

describe("waiting for a process's exit", () => {
  // Each waits until the child has reached its wait (its start is a matter of timing), then gives it half a second.
  test("a process still writing when the time is up is waited for, and the wait says it was writing", async (t) => {
    if (unreadable) return t.skip(CANNOT_LOOK);
    const proc = child(sync("fsync"), slowDisk(4));
    assert.equal((await settledState(proc.pid)).kind, "writing");
    const lines = [];
    assert.equal(await awaitExit({ exitCode: proc.code, pid: proc.pid, timeout: 500, what: "dd", said: (line) => lines.push(line) }), 0);
    assert.equal(lines.length, 1);
    assert.match(lines[0], /^dd \(pid \d+\) exited [\d.]+ s after the wait began, seen writing for [\d.]+ s of it: its main thread is writing: /);
  });

  test("a process writing past the bound fails the wait at the bound, saying it was still writing and where", async (t) => {
    if (unreadable) return t.skip(CANNOT_LOOK);
    const proc = child(sync("fsync"), slowDisk(60));
    assert.equal((await settledState(proc.pid)).kind, "writing");
    await assert.rejects(
      awaitExit({ exitCode: proc.code, pid: proc.pid, timeout: 500, diskBound: 2000, what: "dd" }),
      /^Error: dd \(pid \d+\) was still writing after [\d.]+ s, the bound for an end held up by the disk: its main thread is writing: in the slow disk's fsync/,
    );
    // Given up at the bound, not at the end of its minute's write.
    assert.equal(await proc.code(), null);
  });

  for (const { name, run = idle, stop, said } of [
    { name: "idle", said: /hung: its main thread is idle in (epoll_p?wait|poll)/ },
    { name: "stopped", stop: true, said: /hung: its main thread is stopped/ },
    { name: "spinning", run: spin, said: /hung: its main thread is running \(state R\)/ },
  ]) {
    test(`a process ${name} and not exiting fails the wait soon after the time is up, as hung with its wait point`, async (t) => {
      if (unreadable) return t.skip(CANNOT_LOOK);
      const proc = await childAt(run, { stop });
      await settledState(proc.pid);
      const started = Date.now();
      const diskBound = 30000;
      await assert.rejects(awaitExit({ exitCode: proc.code, pid: proc.pid, timeout: 1000, diskBound, what: "node" }), (error) => {
        assert.match(error.message, /^node \(pid \d+\) did not exit within [\d.]+ s and is not writing, so it is hung/);
        assert.match(error.message, said);
        return true;
      });
      // A hang is not waited for as a write is: it fails well before the bound for one.
      assert.ok(Date.now() - started < diskBound / 2, `the wait took ${Date.now() - started} ms`);
    });
  }
});

// The wait's rules on scripted looks, one a step (the last one repeats): which look a report names is the rule's, not
// the timing's.
describe("what a wait says, from the looks it took", () => {
  const look = (kind, text = kind) => ({ kind, text });
  const scripted = (looks, ends) => {
    let at = 0;
    return [async () => (ends && at >= looks.length ? 0 : null), async () => looks[Math.min(at++, looks.length - 1)]];
  };
  const quick = { timeout: 0, grace: 60000, settle: 60000, every: 1 };
  for (const { name, looks, ends, options, said } of [
    {
      name: "an end seen writing, then ended and not yet reaped, names the writing",
      looks: [look("writing", "in fsync"), look("ending", "not yet reaped")],
      ends: true,
      said: (end) => assert.equal(end.wrote, "in fsync"),
    },
    {
      name: "a process still writing at the bound names its last writing sight, not a busy look after it",
      looks: [look("writing", "in fsync"), look("running")],
      options: { diskBound: 20, settle: 0 },
      said: (end) => assert.match(notEndedReport("dd", 1, end), /still writing after .*: in fsync$/),
    },
    {
      name: "a main thread passing through a lock is looked at again: the hang is named where it stays",
      looks: [look("waiting", "waits in futex"), look("idle", "is idle in poll")],
      options: { grace: 0, settle: 60000 },
      said: (end) => assert.match(notEndedReport("node", 1, end), /so it is hung: is idle in poll$/),
    },
  ]) {
    test(name, async () => {
      const [ended, looked] = scripted(looks, ends);
      said(await untilEnded(ended, looked, { ...quick, ...options }));
    });
  }
});

const storePath = "sessions/e2e%40slow-disk.store";
const storeFile = (app) => path.join(app.dataDir, storePath);
async function holdValue(app) {
  const rid = (await app.invoke("plugin:store|load", { path: storePath })).value;
  assert.deepEqual(await app.invoke("plugin:store|set", { rid, key: "last", value: "written at the end" }), { ok: true, value: null });
}

// Each fsync takes 2 s: the end (each file written and its folder synced) takes several times the 2 s these waits
// are given, and a stop's steps here (1 s each) are shorter than the end too.
describe("the window's end on a slow disk", () => {
  test("a close whose end waits on the disk is waited for past the time given, and the wait says it was writing", async (t) => {
    if (unreadable) return t.skip(CANNOT_LOOK);
    const app = await startApp({ env: slowDiskEnv(2), limits: { stop: 3000 } });
    try {
      await holdValue(app);
      const pid = await appPid(app.dataHome);
      await requestClose(app.dataHome);
      const writing = await stateOnceIn(pid, "writing");
      assert.equal(writing.kind, "writing", writing.text);
      assert.equal(await app.waitForExit(2000), 0);
      assert.match(app.driverLog(), /^e2e: the app \(pid \d+\) exited [\d.]+ s after the wait began, seen writing for [\d.]+ s of it: its main thread .*is writing: /m);
      assert.deepEqual(JSON.parse(await readFile(storeFile(app), "utf8")), { last: "written at the end" });
    } finally {
      await app.stop();
    }
  });

  test("a stop lets an app writing at its end finish, so what it wrote is there", async (t) => {
    if (unreadable) return t.skip(CANNOT_LOOK);
    const app = await startApp({ env: slowDiskEnv(2), limits: { stop: 3000 } });
    try {
      await holdValue(app);
      await app.stop({ keepData: true });
      assert.equal(await app.exitCode(), 0);
      assert.deepEqual(JSON.parse(await readFile(storeFile(app), "utf8")), { last: "written at the end" });
    } finally {
      await app.stop();
      await removeDataHome(app.dataHome);
    }
  });
});

test("an app that does not exit fails the wait as hung, with its main thread idle in poll or stopped", async (t) => {
  if (unreadable) return t.skip(CANNOT_LOOK);
  const app = await startApp();
  try {
    const pid = await appPid(app.dataHome);
    await assert.rejects(app.waitForExit(1000), /^Error: the app \(pid \d+\) did not exit within .* hung: its main thread is idle in poll/);
    process.kill(pid, "SIGSTOP");
    try {
      await assert.rejects(app.waitForExit(1000), /hung: its main thread is stopped/);
    } finally {
      process.kill(pid, "SIGCONT");
    }
    assert.match(app.driverLog(), /^e2e: the app .* hung: its main thread is stopped/m);
  } finally {
    await app.stop();
  }
});
