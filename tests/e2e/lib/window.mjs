// What the window tests do with a running app: wait for a path or a text, navigate to a fresh page, sign in and
// out, and run an app on a data home that outlives it.
import assert from "node:assert/strict";
import { rm } from "node:fs/promises";
import { makeDataHome, startApp } from "./app.mjs";

const WAIT = 15000;

export const pathOf = (browser) => browser.execute(() => location.pathname);

/** The visible text of the first element matching selector ("" when there is none). */
export const textOf = (browser, selector = "body") =>
  browser.execute((s) => document.querySelector(s)?.innerText ?? "", selector);

// A page being left cannot answer a script (WebDriver fails the call): such a poll counts as "not yet".
const whileLoading = (read, fallback) => read.catch(() => fallback);

export async function waitForPath(browser, wanted) {
  let seen = "";
  try {
    await browser.waitUntil(async () => (seen = await whileLoading(pathOf(browser), seen)) === wanted, {
      timeout: WAIT,
    });
  } catch {
    throw new Error(`the window never reached ${wanted} (at ${seen})`);
  }
}

export async function waitForText(browser, text, selector = "body") {
  await browser.waitUntil(async () => (await whileLoading(textOf(browser, selector), "")).includes(text), {
    timeout: WAIT,
    timeoutMsg: `no ${selector} with "${text}"`,
  });
}

/**
 * Runs action in the page (a navigation or reload) and waits until a fresh document has loaded, so that what the
 * test checks next cannot be read from the page being left.
 */
export async function loadAnew(browser, action) {
  await browser.execute(() => {
    window.__leaving = true;
  });
  await browser.execute(action);
  await browser.waitUntil(
    async () => browser.execute(() => window.__leaving !== true && document.readyState === "complete"),
    { timeout: WAIT, timeoutMsg: "the window never loaded a fresh page" },
  );
}

/** Types value into the input with this placeholder once it is enabled. */
export async function typeInto(browser, placeholder, value) {
  const input = await browser.$(`input[placeholder="${placeholder}"]`);
  await input.waitForEnabled({ timeout: WAIT });
  await input.setValue(value);
}

/** Fills in and sends the sign-in form; what follows is the caller's to wait for. */
export async function signIn(browser, username, password) {
  await waitForPath(browser, "/login");
  await typeInto(browser, "用户名", username);
  await typeInto(browser, "密码", password);
  await (await browser.$("button.auth-button")).click();
}

/** Opens the account menu in the sidebar's footer. */
export async function openUserMenu(browser) {
  await (await browser.$('[aria-label="用户菜单"]')).click();
  await (await browser.$('[role="menu"]')).waitForDisplayed({ timeout: WAIT });
}

/** Signs out through the account menu and waits for the sign-in page. */
export async function signOut(browser) {
  await openUserMenu(browser);
  await (await browser.$('[role="menuitem"]=退出登录')).click();
  await waitForPath(browser, "/login");
}

/** Opens the account menu's theme submenu; the menu stays open for a screenshot or a choice. */
export async function openThemeMenu(browser) {
  await openUserMenu(browser);
  await (await browser.$('[role="menuitem"].sidebar-theme-trigger')).click();
  await (await browser.$('[role="menuitemradio"]')).waitForDisplayed({ timeout: WAIT });
}

/** Chooses "浅色" or "深色" in the account menu's theme submenu. */
export async function chooseTheme(browser, label) {
  // Windows of tests running beside this one share the display: one that opens takes the focus, which closes an
  // open menu. Such a menu is opened again from the start.
  for (let attempt = 1; ; attempt++) {
    try {
      await openThemeMenu(browser);
      await (await browser.$(`[role="menuitemradio"]=${label}`)).click();
      break;
    } catch (error) {
      if (attempt === 3) throw error;
      await browser.keys("Escape").catch(() => {});
      await browser.keys("Escape").catch(() => {});
    }
  }
  await browser.waitUntil(async () => (await browser.$$('[role="menu"]')).length === 0, {
    timeout: WAIT,
    timeoutMsg: "the account menu did not close",
  });
}

/** The settings page through the sidebar footer's link. */
export async function openSettings(browser) {
  await (await browser.$('a[aria-label="设置与积分账单"]')).click();
  await waitForPath(browser, "/settings");
}

/** The web view's helper processes may still be writing their caches for a moment after the app ends. */
export const removeDataHome = (dataHome) =>
  rm(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });

/**
 * Runs fn with an app on dataHome, always stopping it and keeping the data for the next run. Only with serverUrl
 * is settings.json seeded (which wipes its cookies): a restart must find the file as the last run left it.
 */
export async function withApp(dataHome, fn, { serverUrl } = {}) {
  const app = await startApp(serverUrl ? { dataHome, serverUrl } : { dataHome });
  try {
    return await fn(app);
  } finally {
    await app.stop({ keepData: true });
  }
}

/** Runs fn(app, dataHome) with an app on a data home of its own, seeded with serverUrl and removed afterwards. */
export async function withFreshApp(serverUrl, fn) {
  const dataHome = await makeDataHome();
  try {
    return await withApp(dataHome, (app) => fn(app, dataHome), { serverUrl });
  } finally {
    await removeDataHome(dataHome);
  }
}

// Where the main page shows the books. Only these lines know the page's markup, so a new main page re-points
// them here.
const WORKSPACES = "ul.sidebar-books button.sidebar-book";
const CURRENT = '[aria-current="true"]';

/** The titles of the books in the order shown, and the active one ("" when none). */
export const workspaceList = (browser) =>
  browser.execute(
    (all, current) => ({
      titles: [...document.querySelectorAll(all)].map((b) => b.innerText.trim()),
      active: [...document.querySelectorAll(all)].find((b) => b.matches(current))?.innerText.trim() ?? "",
    }),
    WORKSPACES,
    CURRENT,
  );

/** Chooses the book with this title. */
export async function chooseWorkspace(browser, title) {
  const index = (await workspaceList(browser)).titles.indexOf(title);
  if (index < 0) throw new Error(`no book "${title}" in the list`);
  await (await browser.$$(WORKSPACES))[index].click();
}

/** Waits until the page shows this book as the active one. */
export async function waitForActiveWorkspace(browser, workspace) {
  await browser.waitUntil(async () => (await whileLoading(workspaceList(browser), {})).active === workspace, {
    timeout: WAIT,
    timeoutMsg: `"${workspace}" never became the active book`,
  });
}

/** Samples the page until `own` shows; no sample on the way may hold anything of the other account. */
export async function expectOnlyOwn(browser, own, foreign) {
  const seen = [];
  await browser.waitUntil(
    async () => {
      const text = await textOf(browser);
      seen.push(text);
      return text.includes(own);
    },
    { timeout: WAIT, interval: 30, timeoutMsg: `"${own}" never showed` },
  );
  for (const text of seen) for (const word of foreign) assert.ok(!text.includes(word), `"${word}" showed after the change of account`);
}
