// What the conversation tests share: the stand-in's controls and request log, bounded waits on the page, the
// composer, and screenshots in both themes.
import { readFile } from "node:fs/promises";
import path from "node:path";
import { lostSession } from "./app.mjs";
import { serviceCalls } from "./service.mjs";
import { click, waitForActiveWorkspace, withWriter } from "./window.mjs";

export const GENERATE = "/api/screenplay/generate/stream";
const WAIT = 30000;

/** The stand-in's test controls for one service; `where` as for serviceCalls. */
export function serviceControls(where) {
  const calls = serviceCalls(where);
  const { control, requests } = calls;
  return {
    ...calls,
    /** The next run(s): a script and its knobs ({script, hold_after, pace_ms, times, …}). */
    nextRun: (body) => control("stream", body),
    release: (threadId) => control("stream/release", { thread_id: threadId }),
    billing: (body) => control("billing", body),
    streamRequests: async () => (await requests()).filter((r) => r.method === "POST" && r.path === GENERATE),
    /** The number of the newest request logged; with streamRequestsAfter, what was sent since (the log drops its
     *  oldest entries once full, so counting what it holds stops telling). */
    lastLogged: async () => (await requests()).at(-1)?.seq ?? 0,
    streamRequestsAfter: async (seq) => (await requests()).filter((r) => r.seq > seq && r.method === "POST" && r.path === GENERATE),
  };
}

/** A fresh app on the `conversation` seed, signed in as the writer, whose new book opens. */
export async function withConversation(service, fn) {
  await withWriter(service, "conversation", async (app) => {
    await waitForActiveWorkspace(app.browser, "新书");
    await fn(app);
  });
}

/** Polls check until it answers something truthy. */
// The writer's per-user store file as it is on disk now ({} while there is none).
export const storeOf = async (dataDir) =>
  JSON.parse(await readFile(path.join(dataDir, "sessions", "writer.store"), "utf8").catch(() => "{}"));

export async function waitFor(check, message, ms = WAIT) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await check().catch((error) => {
      if (lostSession(error)) throw error;
      return null;
    });
    if (value) return value;
    if (Date.now() > until) throw new Error(message);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Waits for an element of the page; returns it. */
export async function element(browser, selector, ms = WAIT) {
  const found = await browser.$(selector);
  await found.waitForExist({ timeout: ms, timeoutMsg: `no ${selector}` });
  return found;
}

const composerArea = "textarea.chat-input";

/** The composer's text. */
export const promptText = (browser) => browser.execute((s) => document.querySelector(s)?.value ?? null, composerArea);

/**
 * Adds text to the composer as one input event, the caret left at its end. (The driver's typing drops the second
 * of two equal characters in a row, so whole texts do not go through it.) With `pointer: false` the composer is
 * focused from the page, so the pointer stays where it is.
 */
export async function typePrompt(browser, text, { pointer = true } = {}) {
  const area = await element(browser, composerArea);
  await area.waitForEnabled({ timeout: WAIT });
  if (pointer) await click(browser, area);
  await browser.execute(
    (s, added) => {
      const input = document.querySelector(s);
      input.focus();
      const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
      setValue.call(input, input.value + added);
      input.setSelectionRange(input.value.length, input.value.length);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    },
    composerArea,
    text,
  );
}

/**
 * Types a prompt and sends it with Enter, once the composer shows the text: the text area shows the page's prompt,
 * so a text the page did not take (or cleared again) fails here by name, not later as a run that never came.
 */
export async function sendPrompt(browser, text) {
  await typePrompt(browser, text);
  await waitFor(async () => (await promptText(browser))?.endsWith(text), `the composer did not keep the typed "${text.slice(0, 40)}"`, 5000);
  await browser.keys("Enter");
}

/** Empties the composer. */
export async function clearPrompt(browser) {
  await typePrompt(browser, "");
  await browser.execute((s) => document.querySelector(s).select(), composerArea);
  await browser.keys("Backspace");
  await waitFor(async () => (await promptText(browser)) === "", "the composer did not empty");
}

/** The text of the last assistant reply. */
export const lastReplyText = (browser) =>
  browser.execute(() => [...document.querySelectorAll("article.message.assistant")].at(-1)?.innerText ?? "");

export async function waitForReply(browser, text, ms = WAIT) {
  return waitFor(async () => (await lastReplyText(browser)).includes(text), `the last reply never showed "${text}"`, ms);
}

/** Screenshots name in the light and the dark theme (the message list at its end), back to light afterwards. */
export async function themeShots(app, name) {
  await app.browser.execute(() => {
    const list = document.querySelector(".message-list");
    if (list) list.scrollTop = list.scrollHeight;
  });
  for (const theme of ["light", "dark"]) {
    await app.browser.execute((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await app.screenshot(`${name}-${theme}`);
  }
  await app.browser.execute(() => document.documentElement.setAttribute("data-theme", "light"));
}

/** Whether the message list sits at its bottom. */
export const listAtBottom = (browser) =>
  browser.execute(() => {
    const list = document.querySelector(".message-list");
    return !!list && list.scrollTop + list.clientHeight >= list.scrollHeight - 2;
  });
