// Waiting for an app's end. The end's writes have no time limit (every open store is saved, an fsync each), so on
// a busy disk an end can outlast any fixed wait: a process seen still writing is waited for, up to a bound, and one
// that does not exit is reported with where its main thread waits, writing or hung (idle in poll, stopped).
import { open, readFile, readdir } from "node:fs/promises";

/**
 * Time limits (ms): how long a wait goes on while the process is seen writing, how stale that sight may be, and
 * how long a main thread seen running is looked at again for where it waits before the wait gives up.
 */
export const exitLimits = { diskBound: 120000, grace: 2000, running: 1000, every: 200 };

const SYSCALLS = {
  x64: {
    0: "read", 1: "write", 3: "close", 7: "poll", 23: "select", 26: "msync", 35: "nanosleep", 61: "wait4",
    74: "fsync", 75: "fdatasync", 82: "rename", 162: "sync", 202: "futex", 230: "clock_nanosleep",
    232: "epoll_wait", 257: "openat", 270: "pselect6", 271: "ppoll", 277: "sync_file_range", 281: "epoll_pwait",
    306: "syncfs", 316: "renameat2", 441: "epoll_pwait2",
  },
  arm64: {
    22: "epoll_pwait", 56: "openat", 57: "close", 63: "read", 64: "write", 72: "pselect6", 73: "ppoll",
    81: "sync", 82: "fsync", 83: "fdatasync", 84: "sync_file_range", 98: "futex", 101: "nanosleep",
    115: "clock_nanosleep", 227: "msync", 260: "wait4", 267: "syncfs", 276: "renameat2", 441: "epoll_pwait2",
  },
}[process.arch] ?? {};
const SYNCING = new Set(["fsync", "fdatasync", "sync", "syncfs", "sync_file_range", "msync"]);
const IDLE = new Set(["poll", "ppoll", "select", "pselect6", "epoll_wait", "epoll_pwait", "epoll_pwait2"]);
const SLEEPING = new Set(["nanosleep", "clock_nanosleep"]);
// The window tests' slow disk (bench/slow_disk.c) makes fsync and fdatasync sleep before they sync.
const SLOW_DISK = "/libslow-disk.so";

const read = (file) => readFile(file, "utf8").then((text) => text.trim(), () => null);

/** Every process now: its id, its parent's and its process group's. */
export async function processTable() {
  const table = [];
  for (const entry of await readdir("/proc").catch(() => [])) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await read(`/proc/${entry}/stat`);
    if (stat === null) continue;
    // The name may hold spaces and parentheses: the fields follow the last ")".
    const [, ppid, pgrp] = stat.slice(stat.lastIndexOf(")") + 2).split(" ").map(Number);
    table.push({ pid: Number(entry), ppid, pgrp });
  }
  return table;
}

/** Whether the return address of the call into a sleep lies in the slow disk's fsync: found just above sp. */
async function sleepsForSlowDisk(pid, sp) {
  const code = [];
  for (const line of ((await read(`/proc/${pid}/maps`)) ?? "").split("\n")) {
    const [range, perms, , , , file] = line.split(/\s+/);
    if (!perms?.includes("x") || !file?.endsWith(SLOW_DISK)) continue;
    const [from, to] = range.split("-").map((hex) => BigInt(`0x${hex}`));
    code.push([from, to]);
  }
  if (!code.length || !sp) return false;
  let memory;
  try {
    memory = await open(`/proc/${pid}/mem`, "r");
    // Two frames of the C library's sleep lie between the stack pointer and the return into fsync.
    const words = Buffer.alloc(1024);
    const { bytesRead } = await memory.read(words, 0, words.length, Number(sp));
    for (let at = 0; at + 8 <= bytesRead; at += 8) {
      const word = words.readBigUInt64LE(at);
      if (code.some(([from, to]) => word >= from && word < to)) return true;
    }
    return false;
  } catch {
    // Its memory is not ours to read: a sleep with the slow disk loaded is most likely its fsync.
    return true;
  } finally {
    await memory?.close();
  }
}

/**
 * Where a thread of a process waits now: { tid, name, state (the letter of /proc's stat), wchan, syscall (its name,
 * "running", or null when unreadable), stack (the kernel stack's top frames, when readable), slowDisk }; null once
 * the thread is gone.
 */
export async function waitPoint(pid, tid = pid) {
  const task = `/proc/${pid}/task/${tid}`;
  const stat = await read(`${task}/stat`);
  if (stat === null) return null;
  const state = stat.slice(stat.lastIndexOf(")") + 2)[0];
  const [wchan, calling, stack, name] = await Promise.all(["wchan", "syscall", "stack", "comm"].map((f) => read(`${task}/${f}`)));
  const fields = calling?.split(" ") ?? [];
  let syscall = null;
  if (fields[0] === "running") syscall = "running";
  else if (fields[0] === "-1") syscall = "a fault, outside any system call";
  else if (fields.length >= 7) syscall = SYSCALLS[fields[0]] ?? `syscall ${fields[0]}`;
  const sp = fields.length >= 9 ? BigInt(fields.at(-2)) : null;
  const slowDisk = SLEEPING.has(syscall) && (await sleepsForSlowDisk(pid, sp));
  const frames = stack
    ?.split("\n")
    .map((line) => line.replace(/^\[<[0-9a-f]+>\]\s*/, "").replace(/\+0x.*$/, ""))
    .filter(Boolean)
    .slice(0, 4);
  return { tid, name, state, wchan: wchan && wchan !== "0" ? wchan : null, syscall, stack: frames?.length ? frames : null, slowDisk };
}

/** What a wait point amounts to: writing, idle (the main loop's poll), stopped, ending, running or waiting. */
export function kindOf(point) {
  if ("ZX".includes(point.state)) return "ending";
  if ("Tt".includes(point.state)) return "stopped";
  if (point.state === "D" || SYNCING.has(point.syscall) || point.slowDisk) return "writing";
  if (IDLE.has(point.syscall)) return "idle";
  if (point.state === "R" || point.syscall === "running") return "running";
  return "waiting";
}

/** A wait point in words: "waits in fsync (state D; wchan …; kernel stack a ← b)". */
export function describePoint(point) {
  const call = point.syscall ?? "an unreadable system call";
  const said = {
    ending: "has ended and is not yet reaped",
    stopped: "is stopped (by SIGSTOP or a debugger)",
    writing: point.slowDisk
      ? `waits in the slow disk's fsync/fdatasync (${SLOW_DISK.slice(1)}, sleeping in ${call})`
      : `waits in ${call}${SYNCING.has(point.syscall) ? "" : ", blocked on the disk"}`,
    idle: `is idle in ${call}`,
    running: "is running",
    waiting: `waits in ${call}`,
  }[kindOf(point)];
  const details = [`state ${point.state}`];
  if (point.wchan) details.push(`wchan ${point.wchan}`);
  if (point.stack) details.push(`kernel stack ${point.stack.join(" ← ")}`);
  return `${said} (${details.join("; ")})`;
}

/**
 * The process as a whole: its main thread's wait point and, when the main thread waits for another one (a pool's
 * write at the end), the first thread in a disk wait. kind: gone, or the main thread's, or "writing" for a main
 * thread that waits while another thread writes; an idle or stopped main thread stays a hang.
 */
export async function processState(pid) {
  const main = await waitPoint(pid);
  if (!main) return { kind: "gone", text: "its process is gone" };
  let kind = kindOf(main);
  let text = `its main thread ${describePoint(main)}`;
  if (kind === "waiting" || kind === "running") {
    for (const tid of (await readdir(`/proc/${pid}/task`).catch(() => [])).map(Number)) {
      if (tid === pid) continue;
      const point = await waitPoint(pid, tid);
      if (!point || kindOf(point) !== "writing") continue;
      kind = "writing";
      text += `, while its thread ${point.tid} "${point.name}" ${describePoint(point)}`;
      break;
    }
  }
  return { kind, text };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const seconds = (ms) => `${(ms / 1000).toFixed(1).replace(/\.0$/, "")} s`;
const PROGRESS = new Set(["writing", "ending"]);

/**
 * Waits until ended() answers something other than null. After `timeout` ms the wait goes on only while look()
 * (a processState, or null when there is no process to look at) has said "writing" within the last `grace` ms,
 * and never past `diskBound` (nor `timeout`, if longer); a main thread running then is looked at again, up to
 * `running` ms, so that the last look says where it waits. Resolves { value, waited, writing, wrote }: writing the
 * ms the process was seen writing, wrote the last such sight in words. Once it gives up, value is null, state the
 * last look and hung false for a process still writing at the bound.
 */
export async function untilEnded(ended, look, options) {
  const { timeout } = options;
  const [diskBound, grace, running, every] = ["diskBound", "grace", "running", "every"].map((key) => options[key] ?? exitLimits[key]);
  const start = Date.now();
  const seen = { at: -Infinity, for: 0, text: null };
  let runningSince = null;
  for (let last = start; ; ) {
    let value = await ended();
    const now = Date.now();
    const waited = now - start;
    const state = value === null ? await look() : null;
    if (state && PROGRESS.has(state.kind)) Object.assign(seen, { at: now, for: seen.for + now - last, text: state.text });
    last = now;
    runningSince = state?.kind === "running" ? (runningSince ?? now) : null;
    const looked = runningSince === null || now - runningSince >= running;
    const over = value === null && waited >= timeout && looked && (now - seen.at > grace || waited >= Math.max(timeout, diskBound));
    // It may have ended between the two looks.
    if (over) value = await ended();
    if (value !== null) return { value, waited, writing: seen.for, wrote: seen.text };
    if (over) return { value, waited, writing: seen.for, wrote: seen.text, state, hung: now - seen.at > grace };
    await sleep(every);
  }
}

/** Why a process did not end, in words: hung with its wait point, or still writing at the bound. */
export function notEndedReport(what, pid, { waited, state, hung }) {
  const who = pid ? `${what} (pid ${pid})` : what;
  if (!state) return `${who} did not exit within ${seconds(waited)} (its process was not found to say where it waits)`;
  if (state.kind === "gone") return `${who} did not exit within ${seconds(waited)}: its process is gone, but no exit was recorded`;
  if (!hung) return `${who} was still writing after ${seconds(waited)}, the bound for an end held up by the disk: ${state.text}`;
  return `${who} did not exit within ${seconds(waited)} and is not writing, so it is hung: ${state.text}`;
}

/**
 * The exit code of a process once exitCode() answers it, waited for as untilEnded does; a process that does not
 * end fails the wait with notEndedReport. `said` gets a line for a wait that went past `timeout` because the
 * process was writing.
 */
export async function awaitExit({ exitCode, pid, timeout, diskBound, what = "the app", said = () => {} }) {
  const end = await untilEnded(exitCode, async () => pid && processState(pid), { timeout, diskBound });
  if (end.value === null) throw new Error(notEndedReport(what, pid, end));
  if (end.waited > timeout && end.wrote) {
    said(`${what} (pid ${pid}) exited ${seconds(end.waited)} after the wait began, seen writing for ${seconds(end.writing)} of it: ${end.wrote}`);
  }
  return end.value;
}
