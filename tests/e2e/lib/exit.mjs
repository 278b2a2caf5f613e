// Waiting for an app's end. The end's writes have no time limit (every open store is saved, an fsync each), so on
// a busy disk an end can outlast any fixed wait: a process seen still writing is waited for, up to a bound, and one
// that does not exit is reported with where its main thread waits, writing or hung (idle in poll, stopped).
import { readFile, readdir } from "node:fs/promises";

/**
 * Time limits (ms): how long a wait goes on while the process is seen writing, how stale that sight may be, and
 * how long a main thread seen busy (running, or waiting on something other than its event loop) is looked at
 * again, so that a wait that gives up names where it stays rather than where it passed.
 */
export const exitLimits = { diskBound: 120000, grace: 2000, settle: 1000, every: 200 };

// The system calls a wait point is told by: /proc's syscall file gives a number.
const SYSCALLS = {
  x64: {
    7: "poll", 23: "select", 26: "msync", 35: "nanosleep", 74: "fsync", 75: "fdatasync", 162: "sync", 202: "futex",
    230: "clock_nanosleep", 232: "epoll_wait", 270: "pselect6", 271: "ppoll", 277: "sync_file_range", 281: "epoll_pwait",
    306: "syncfs", 441: "epoll_pwait2",
  },
  arm64: {
    22: "epoll_pwait", 72: "pselect6", 73: "ppoll", 81: "sync", 82: "fsync", 83: "fdatasync", 84: "sync_file_range",
    98: "futex", 101: "nanosleep", 115: "clock_nanosleep", 227: "msync", 267: "syncfs", 441: "epoll_pwait2",
  },
}[process.arch] ?? {};
const SYNCING = new Set(["fsync", "fdatasync", "sync", "syncfs", "sync_file_range", "msync"]);
const IDLE = new Set(["poll", "ppoll", "select", "pselect6", "epoll_wait", "epoll_pwait", "epoll_pwait2"]);
// The window tests' slow disk (bench/slow_disk.c) names a thread so while its fsync waits.
const SLOW_DISK = "slow-disk";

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

/**
 * Where a thread of a process waits now: { tid, name, state (the letter of /proc's stat), syscall (its name,
 * "running", or null when unreadable), wchan (the kernel function it sleeps in, if any) }; null once it is gone.
 */
export async function waitPoint(pid, tid = pid) {
  const task = `/proc/${pid}/task/${tid}`;
  const stat = await read(`${task}/stat`);
  if (stat === null) return null;
  const state = stat.slice(stat.lastIndexOf(")") + 2)[0];
  const [name, calling, wchan] = await Promise.all(["comm", "syscall", "wchan"].map((f) => read(`${task}/${f}`)));
  const number = calling?.split(" ")[0];
  let syscall = null;
  if (number === "running") syscall = "running";
  else if (number === "-1") syscall = "a fault, outside any system call";
  else if (number) syscall = SYSCALLS[number] ?? `syscall ${number}`;
  return { tid, name, state, syscall, wchan: wchan && wchan !== "0" ? wchan : null };
}

/** What a wait point amounts to: writing, idle (the event loop's poll), stopped, ending, running or waiting. */
export function kindOf(point) {
  if ("ZX".includes(point.state)) return "ending";
  if ("Tt".includes(point.state)) return "stopped";
  if (point.state === "D" || SYNCING.has(point.syscall) || point.name === SLOW_DISK) return "writing";
  if (IDLE.has(point.syscall)) return "idle";
  if (point.state === "R" || point.syscall === "running") return "running";
  return "waiting";
}

/** A wait point in words, its kind first: "is writing: in fsync (state D; wchan …)". */
export function describePoint(point) {
  const call = point.syscall ?? "an unreadable system call";
  let where = "";
  if (point.name === SLOW_DISK) where = `in the slow disk's fsync, sleeping in ${call}`;
  else if (SYNCING.has(point.syscall)) where = `in ${call}`;
  else where = `blocked on the disk in ${call}`;
  const said = {
    ending: "has ended and is not yet reaped",
    stopped: "is stopped (by SIGSTOP or a debugger)",
    writing: `is writing: ${where}`,
    idle: `is idle in ${call}`,
    running: "is running",
    waiting: `waits in ${call}`,
  }[kindOf(point)];
  return `${said} (state ${point.state}${point.wchan ? `; wchan ${point.wchan}` : ""})`;
}

/**
 * The process as a whole: its main thread's wait point and, when the main thread waits for another one (a pool's
 * write at the end), the first thread that is writing. kind: gone, or the main thread's, or "writing" for a main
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
// A process not yet reaped is still ending: it is waited for as one writing is, though it writes nothing.
const PROGRESS = new Set(["writing", "ending"]);
const BUSY = new Set(["running", "waiting"]);

/**
 * Waits until ended() answers something other than null. After `timeout` ms the wait goes on only while look()
 * (a processState, or null when there is no process to look at) has said "writing" (or "ending") within the last
 * `grace` ms, and never past `diskBound` (nor `timeout`, if longer); a main thread busy then is looked at again, up
 * to `settle` ms, so that the last look says where it stays. Resolves { value, waited, writing, wrote }: writing
 * the ms the process was seen writing, wrote the last sight of it writing in words. Once it gives up, value is
 * null, state the last look and hung false for a process still writing at the bound.
 */
export async function untilEnded(ended, look, options) {
  const { timeout } = options;
  const [diskBound, grace, settle, every] = ["diskBound", "grace", "settle", "every"].map((key) => options[key] ?? exitLimits[key]);
  const start = Date.now();
  const seen = { progress: -Infinity, writing: 0, wrote: null };
  let busySince = null;
  for (let last = start; ; ) {
    let value = await ended();
    const now = Date.now();
    const waited = now - start;
    const state = value === null ? await look() : null;
    if (state && PROGRESS.has(state.kind)) seen.progress = now;
    if (state?.kind === "writing") Object.assign(seen, { writing: seen.writing + now - last, wrote: state.text });
    last = now;
    busySince = BUSY.has(state?.kind) ? (busySince ?? now) : null;
    const settled = busySince === null || now - busySince >= settle;
    const over = value === null && waited >= timeout && settled && (now - seen.progress > grace || waited >= Math.max(timeout, diskBound));
    // It may have ended between the two looks.
    if (over) value = await ended();
    if (value !== null) return { value, waited, writing: seen.writing, wrote: seen.wrote };
    if (over) return { value, waited, writing: seen.writing, wrote: seen.wrote, state, hung: now - seen.progress > grace };
    await sleep(every);
  }
}

/** Why a process did not end, in words: hung with its wait point, or still writing at the bound (its last sight writing). */
export function notEndedReport(what, pid, { waited, state, hung, wrote }) {
  const who = pid ? `${what} (pid ${pid})` : what;
  if (!state) return `${who} did not exit within ${seconds(waited)} (its process was not found to say where it waits)`;
  if (state.kind === "gone") return `${who} did not exit within ${seconds(waited)}: its process is gone, but no exit was recorded`;
  if (!hung) return `${who} was still writing after ${seconds(waited)}, the bound for an end held up by the disk: ${wrote ?? state.text}`;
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
