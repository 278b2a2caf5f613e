// The real app's side of bench_startup, which starts this script and talks to it one line at a time:
//   "signed-in"  starts build/quelt on a signed-in data folder whose book opens a thread of 500 cached messages;
//                answers "signed-in <ms> <pss KiB> <ms>": exec of the app to the page's second animation frame after
//                the thread's last message is in the DOM, the process tree's PSS 2 s later, and exec to the page's
//                navigation start ("signed-in late" when the page had drawn it before the watch was in place).
//   "memory"     starts the app signed out; answers "memory <sign-in page PSS> <PSS after signing in, opening the
//                500-message thread and scrolling through it>" (KiB, each 2 s after the page got there).
// Before the first line it prints "ready" (the stand-in runs and the signed-in folder is prepared). The apps draw
// in the drawing mode given by --mode. Run by bench_startup, not by hand.
import { rm } from "node:fs/promises";
import readline from "node:readline";
import { makeDataHome, startService, within } from "../tests/e2e/lib/app.mjs";
import { option } from "./lib/app_session.mjs";
import { benchThread, cachedThread, writerBook, execAt, launch, signInThroughPage, treePss, waitIn, watchedAt, watchFor, writeStore } from "./lib/timed_app.mjs";

const mode = option("mode", "uncomposited");
const COUNT = 500;
const SETTLE_MS = 2000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const threadDrawn = () => location.pathname === "/" && document.querySelector('article.message[aria-posinset="500"]') !== null;
const signInDrawn = () => location.pathname === "/login" && document.querySelector("button.auth-button") !== null;

// --- The stand-in and the data folders ------------------------------------------------------------------------

const service = await startService();
const homes = [];
let book = null;

async function freshHome() {
  const home = await makeDataHome();
  homes.push(home);
  await writeStore(home, cachedThread(book, benchThread(COUNT)));
  return home;
}

async function prepare() {
  book = await writerBook(service.url);
  // The signed-in folder: signed in once through the page, so its settings hold the session's cookie.
  const home = await freshHome();
  const app = await launch(home, { serverUrl: service.url, mode });
  try {
    await waitIn(app.browser, signInDrawn, "the sign-in page");
    await signInThroughPage(app.browser);
    await waitIn(app.browser, threadDrawn, "the thread's last message");
  } finally {
    await app.stop();
  }
  return home;
}

async function signedInStart(home) {
  const app = await launch(home, { mode });
  try {
    const seen = await watchFor(app.browser, threadDrawn);
    if (!seen) return "signed-in late";
    const drawn = await watchedAt(app.browser, "the thread's last message");
    const exec = await execAt(home);
    const origin = await app.browser.execute(() => performance.timeOrigin);
    await sleep(SETTLE_MS);
    return `signed-in ${(drawn - exec).toFixed(1)} ${await treePss(home)} ${(origin - exec).toFixed(1)}`;
  } finally {
    await app.stop();
  }
}

async function memory() {
  const home = await freshHome();
  const app = await launch(home, { serverUrl: service.url, mode });
  try {
    await waitIn(app.browser, signInDrawn, "the sign-in page");
    await sleep(SETTLE_MS);
    const signInPss = await treePss(home);
    await signInThroughPage(app.browser);
    await waitIn(app.browser, threadDrawn, "the thread's last message");
    // Through the whole thread, top to bottom, a screen at a time, each step drawn.
    await within(
      app.browser.execute(async (count) => {
        const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
        const list = document.querySelector(".message-list");
        list.scrollTop = 0;
        for (let i = 0; i < 20 && !document.querySelector('article.message[aria-posinset="1"]'); i++) await frame();
        for (let steps = 0; steps < 5000; steps++) {
          list.scrollTop += list.clientHeight;
          await frame();
          await frame();
          const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 2;
          if (atEnd && document.querySelector(`article.message[aria-posinset="${count}"]`)) return;
        }
      }, COUNT),
      120_000,
      "scrolling through the thread",
    );
    await sleep(SETTLE_MS);
    return `memory ${signInPss} ${await treePss(home)}`;
  } finally {
    await app.stop();
  }
}

try {
  const signedHome = await prepare();
  console.log("ready");
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    if (line === "signed-in") console.log(await signedInStart(signedHome));
    else if (line === "memory") console.log(await memory());
    else console.log(`unknown ${line}`);
  }
} catch (error) {
  console.log(`error ${String(error.message).split("\n")[0]}`);
  process.stderr.write(`${error.stack}\n`);
  process.exitCode = 1;
} finally {
  await service.stop();
  for (const home of homes) await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }).catch(() => {});
}
