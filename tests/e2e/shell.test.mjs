// The front end's frame through the real window: where it opens, the sign-in guard, the start page on reload,
// and the look (theme, interface font size) surviving a restart.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { rm } from "node:fs/promises";
import { makeDataHome, startApp, startService } from "./lib/app.mjs";

const USER = "writer";
const PASSWORD = "writer-pass";

let service;
before(async () => {
  service = await startService();
});
after(async () => {
  await service?.stop();
});

async function pathOf(browser) {
  return browser.execute(() => location.pathname);
}

async function waitForPath(browser, path) {
  await browser.waitUntil(async () => (await pathOf(browser)) === path, {
    timeout: 15000,
    timeoutMsg: `the window never reached ${path} (at ${await pathOf(browser)})`,
  });
}

async function waitForText(browser, selector, text) {
  await browser.waitUntil(
    async () => (await browser.execute((s) => document.querySelector(s)?.textContent ?? "", selector)).includes(text),
    { timeout: 15000, timeoutMsg: `no ${selector} with "${text}"` },
  );
}

/**
 * Runs action in the page (a navigation or reload) and waits until a fresh document has loaded, so that what the
 * test checks next cannot be read from the page being left.
 */
async function loadAnew(browser, action) {
  await browser.execute(() => {
    window.__leaving = true;
  });
  await browser.execute(action);
  await browser.waitUntil(
    async () => browser.execute(() => window.__leaving !== true && document.readyState === "complete"),
    { timeout: 15000, timeoutMsg: "the window never loaded a fresh page" },
  );
}

async function signIn(browser) {
  await waitForPath(browser, "/login");
  await (await browser.$('input[placeholder="用户名"]')).setValue(USER);
  await (await browser.$('input[placeholder="密码"]')).setValue(PASSWORD);
  await (await browser.$("button.auth-button")).click();
  await waitForPath(browser, "/");
  await waitForText(browser, "body", USER);
}

/** The web view's helper processes may still be writing their caches for a moment after the app ends. */
function removeDataHome(dataHome) {
  return rm(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

/**
 * Runs fn with an app on dataHome, always stopping it and keeping the data for the next run. Only a first run
 * seeds settings.json with the service's address: a restart must find the file (and its cookies) as left.
 */
async function withApp(dataHome, fn, { restart = false } = {}) {
  const app = await startApp(restart ? { dataHome } : { dataHome, serverUrl: service.url });
  try {
    return await fn(app);
  } finally {
    await app.stop({ keepData: true });
  }
}

test("without a session the app opens on /login, and a screenshot of each theme is kept", async () => {
  const dataHome = await makeDataHome();
  try {
    await withApp(dataHome, async ({ browser, screenshot }) => {
      await waitForPath(browser, "/login");
      await waitForText(browser, ".auth-title", "枢砾");
      // Opening the app went to "/" first; the guard replaced that entry, so going back does not return to it.
      assert.equal(await browser.execute(() => history.length), 1);
      assert.equal(await browser.execute(() => document.documentElement.getAttribute("data-theme")), "light");
      await screenshot("sign-in-light");
      // The main page applies the stored theme before the sign-in check sends the user here.
      await loadAnew(browser, () => {
        localStorage.setItem("writer-theme", "dark");
        location.assign("/");
      });
      await waitForPath(browser, "/login");
      await waitForText(browser, ".auth-title", "枢砾");
      assert.equal(await browser.execute(() => document.documentElement.getAttribute("data-theme")), "dark");
      const background = await browser.execute(() => getComputedStyle(document.querySelector(".auth-card")).backgroundColor);
      assert.equal(background, "rgb(22, 30, 51)");
      await screenshot("sign-in-dark");
    });
  } finally {
    await removeDataHome(dataHome);
  }
});

test("a valid session cookie opens the main page, also after a restart; /settings reloads from the start page", async () => {
  const dataHome = await makeDataHome();
  try {
    await withApp(dataHome, ({ browser }) => signIn(browser));
    const secondRun = async ({ browser }) => {
      await waitForText(browser, "body", USER);
      assert.equal(await pathOf(browser), "/");
      await browser.execute(() => location.assign("/settings"));
      await waitForPath(browser, "/settings");
      await loadAnew(browser, () => location.reload());
      await waitForText(browser, "body", "界面字号");
      assert.equal(await pathOf(browser), "/settings");
      assert.equal(await browser.execute(() => document.title), "枢砾");
      assert.equal(await browser.execute(() => document.querySelectorAll("body > #root").length), 1);
    };
    await withApp(dataHome, secondRun, { restart: true });
  } finally {
    await removeDataHome(dataHome);
  }
});

test("theme and interface font size change and survive a restart", async () => {
  const dataHome = await makeDataHome();
  const look = (browser) =>
    browser.execute(() => ({
      theme: document.documentElement.getAttribute("data-theme"),
      size: getComputedStyle(document.documentElement).getPropertyValue("--ui-font-size").trim(),
      bodySize: getComputedStyle(document.body).fontSize,
    }));
  try {
    const firstRun = async ({ browser }) => {
      await signIn(browser);
      assert.deepEqual(await look(browser), { theme: "light", size: "13px", bodySize: "13px" });
      await (await browser.$("button=深色")).click();
      // The page's own effect may still be applying the first theme when the click lands; it settles on dark.
      await browser.waitUntil(async () => (await look(browser)).theme === "dark", {
        timeout: 10000,
        timeoutMsg: "the dark theme was not applied",
      });
      // The settings page applies no theme of its own; the font size changes there at once.
      await browser.execute(() => location.assign("/settings"));
      await waitForText(browser, "body", "界面字号");
      await (await (await browser.$('[aria-label="界面字号"]')).$("button=大")).click();
      const { size, bodySize } = await look(browser);
      assert.deepEqual({ size, bodySize }, { size: "16px", bodySize: "16px" });
    };
    await withApp(dataHome, firstRun);
    const secondRun = async ({ browser, screenshot }) => {
      await waitForText(browser, "body", USER);
      assert.deepEqual(await look(browser), { theme: "dark", size: "16px", bodySize: "16px" });
      await screenshot("main-dark-large");
    };
    await withApp(dataHome, secondRun, { restart: true });
  } finally {
    await removeDataHome(dataHome);
  }
});
