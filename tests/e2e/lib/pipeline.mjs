// Helpers of the pipeline's window tests: the stand-in's `stages` seed, the composer, the work rail and the
// request log. Only these lines know the conversation's and the rail's markup.
import { serviceCalls } from "./service.mjs";
import { chooseTheme, chooseWorkspace, click, waitForActiveWorkspace, withWriter } from "./window.mjs";

export const WAIT = 30000;
export const BOOKS = { theme: "起笔之书", outline: "定纲之书", legacy: "旧版之书", none: "无流程之书" };
export const CONTENT = ["storyline", "characters", "objects", "worldview", "outline"];

/** The stand-in's calls, bound to its address (or as for serviceCalls), with the writer's shelf. */
export function serviceOf(where) {
  const calls = serviceCalls(where);
  const { call } = calls;
  return {
    ...calls,
    /** The writer's books by title: {id, threads}. */
    async books() {
      const login = await call("POST", "/api/auth/login", { body: { username: "writer", password: "writer-pass" } });
      const shelf = {};
      for (const book of (await call("GET", "/api/init", { cookie: login.cookie })).json.workspaces) {
        const boot = await call("GET", `/api/workspaces/${encodeURIComponent(book.workspace_id)}/bootstrap`, { cookie: login.cookie });
        shelf[book.title] = { id: book.workspace_id, threads: boot.json.threads, outline: boot.json.outline };
      }
      return shelf;
    },
  };
}

/**
 * A fresh app on the `stages` seed, signed in as the writer and on the book with this title; fn(app, book) gets the
 * book as the seed holds it ({id, threads, outline}).
 */
export async function withBook(service, title, fn) {
  const open = async (app, shelf) => {
    await openBook(app.browser, title);
    return fn(app, shelf[title]);
  };
  return withWriter(service, "stages", open, { beforeStart: () => serviceOf(service).books() });
}

/** Opens the book once the shelf shows, and waits for it. */
export async function openBook(browser, title) {
  await browser.waitUntil(async () => (await browser.$$("ul.sidebar-books button.sidebar-book")).length > 0, { timeout: WAIT });
  await chooseWorkspace(browser, title);
  await waitForActiveWorkspace(browser, title);
}

export async function switchBook(browser, title) {
  await chooseWorkspace(browser, title);
  await waitForActiveWorkspace(browser, title);
}

/** Types a prompt into the composer and sends it. */
export async function send(browser, text) {
  const input = await browser.$("textarea.chat-input");
  await input.waitForEnabled({ timeout: WAIT });
  await input.setValue(text);
  const button = await browser.$("button.send-button");
  await button.waitForEnabled({ timeout: WAIT });
  await click(browser, button);
}

export const running = (browser) => browser.execute(() => !!document.querySelector("button.stop-button"));

export async function waitForRunStart(browser) {
  await browser.waitUntil(() => running(browser), { timeout: WAIT, timeoutMsg: "the run never started" });
}

export async function waitForRunEnd(browser, timeout = 60000) {
  await browser.waitUntil(async () => !(await running(browser)), { timeout, timeoutMsg: "the run never ended" });
}

/** The text of the first element matching selector ("" when none). */
export const textAt = (browser, selector) => browser.execute((s) => document.querySelector(s)?.textContent ?? "", selector);

export async function waitFor(browser, check, message, timeout = WAIT) {
  await browser.waitUntil(check, { timeout, timeoutMsg: message });
}

export const railForm = (browser) =>
  browser.execute(() => {
    if (document.querySelector(".work-rail-fab")) return "closed";
    const rail = document.querySelector("aside.work-rail");
    if (!rail) return "none";
    return rail.classList.contains("mini") ? "mini" : "expanded";
  });

export async function waitForRail(browser, form) {
  await waitFor(browser, async () => (await railForm(browser)) === form, `the rail never became ${form}`);
}

/** Expands the mini card once the window is wide enough for it to be enabled. */
export async function expandRail(browser) {
  const card = await browser.$("button.work-rail-mini-card");
  await card.waitForEnabled({ timeout: WAIT });
  await click(browser, card);
  await waitForRail(browser, "expanded");
}

export async function resize(browser, width, height) {
  await browser.setWindowSize(width, height);
  await waitFor(browser, async () => (await browser.execute(() => innerWidth)) === width, `the window never became ${width} wide`);
}

/** Saves a screenshot in each theme, ending in the light one. */
export async function bothThemes(browser, screenshot, name) {
  await chooseTheme(browser, "深色");
  await screenshot(`${name}-dark`);
  await chooseTheme(browser, "浅色");
  await screenshot(`${name}-light`);
}

/** The content reads of one book in the log, in order: [{member, at}]. */
export function contentReads(log, workspaceId) {
  const prefix = `/api/workspaces/${encodeURIComponent(workspaceId)}/`;
  return log
    .filter((r) => r.method === "GET" && r.path.startsWith(prefix) && CONTENT.includes(r.path.slice(prefix.length)))
    .map((r) => ({ member: r.path.slice(prefix.length), at: Date.parse(r.at) }));
}

/** Types into the manuscript's text area as input events do, so the page sees each change. */
export const fillManuscript = (browser, text) =>
  browser.execute((value) => {
    const area = document.querySelector(".manuscript-textarea");
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(area, value);
    area.dispatchEvent(new Event("input", { bubbles: true }));
  }, text);
