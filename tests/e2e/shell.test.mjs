// The front end's frame through the real window: where it opens, the sign-in guard, the start page on reload,
// and the look (theme, interface font size) surviving a restart.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makeDataHome } from "./lib/app.mjs";
import { useService } from "./lib/service.mjs";
import { chooseTheme, loadAnew, pathOf, removeDataHome, signIn, waitForPath, waitForText, withApp, withFreshApp } from "./lib/window.mjs";

const USER = "writer";
const PASSWORD = "writer-pass";

const service = useService();

async function signInAsWriter(browser) {
  await signIn(browser, USER, PASSWORD);
  await waitForPath(browser, "/");
  await waitForText(browser, USER);
  // The seeded book's record is the last to load (its stages show in the chat's stage bar); until then the sidebar
  // still grows under a click.
  await waitForText(browser, "主题", ".stage-bar");
}

test("without a session the app opens on /login, and a screenshot of each theme is kept", async () => {
  const dataHome = await makeDataHome();
  try {
    await withApp(dataHome, async ({ browser, screenshot }) => {
      await waitForPath(browser, "/login");
      await waitForText(browser, "枢砾", ".auth-title");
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
      await waitForText(browser, "枢砾", ".auth-title");
      assert.equal(await browser.execute(() => document.documentElement.getAttribute("data-theme")), "dark");
      const background = await browser.execute(() => getComputedStyle(document.querySelector(".auth-card")).backgroundColor);
      assert.equal(background, "rgb(22, 30, 51)");
      await screenshot("sign-in-dark");
    }, { serverUrl: service.url });
  } finally {
    await removeDataHome(dataHome);
  }
});

test("a valid session cookie opens the main page, also after a restart; /settings reloads from the start page", async () => {
  const dataHome = await makeDataHome();
  try {
    await withApp(dataHome, ({ browser }) => signInAsWriter(browser), { serverUrl: service.url });
    const secondRun = async ({ browser }) => {
      await waitForText(browser, USER);
      assert.equal(await pathOf(browser), "/");
      await browser.execute(() => location.assign("/settings"));
      await waitForPath(browser, "/settings");
      await loadAnew(browser, () => location.reload());
      await waitForText(browser, "界面字号");
      assert.equal(await pathOf(browser), "/settings");
      assert.equal(await browser.execute(() => document.title), "枢砾");
      assert.equal(await browser.execute(() => document.querySelectorAll("body > #root").length), 1);
    };
    await withApp(dataHome, secondRun);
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
      await signInAsWriter(browser);
      assert.deepEqual(await look(browser), { theme: "light", size: "13px", bodySize: "13px" });
      await chooseTheme(browser, "深色");
      // The page's own effect may still be applying the first theme when the click lands; it settles on dark.
      await browser.waitUntil(async () => (await look(browser)).theme === "dark", {
        timeout: 10000,
        timeoutMsg: "the dark theme was not applied",
      });
      // The settings page applies no theme of its own; the font size changes there at once.
      await browser.execute(() => location.assign("/settings"));
      await waitForText(browser, "界面字号");
      await (await (await browser.$('[aria-label="界面字号"]')).$("button=大")).click();
      const { size, bodySize } = await look(browser);
      assert.deepEqual({ size, bodySize }, { size: "16px", bodySize: "16px" });
    };
    await withApp(dataHome, firstRun, { serverUrl: service.url });
    const secondRun = async ({ browser, screenshot }) => {
      await waitForText(browser, USER);
      assert.deepEqual(await look(browser), { theme: "dark", size: "16px", bodySize: "16px" });
      await screenshot("main-dark-large");
    };
    await withApp(dataHome, secondRun);
  } finally {
    await removeDataHome(dataHome);
  }
});

test("a who-is-signed-in answer that names nobody shows the sign-in form, from the start page and from /settings", async () => {
  // Answered 200 with a record of no user: the pages must read it as nobody signed in, and ask no more.
  await service.fault({ method: "GET", path: "/api/auth/me", status: 200, body: { user: null } });
  const asked = async () => (await service.requests()).filter((r) => r.path === "/api/auth/me").length;
  const settled = async (browser) => {
    await waitForPath(browser, "/login");
    await waitForText(browser, "登录到你的创作工作区", ".auth-subtitle");
    const shown = await asked();
    await new Promise((resolve) => setTimeout(resolve, 3000));
    assert.equal(await pathOf(browser), "/login");
    assert.equal(await asked(), shown, "the page went on asking who is signed in");
    return shown;
  };
  try {
    await service.clearLog();
    await withFreshApp(service.url, async ({ browser }) => {
      // The main page and its start-up load ask, then the sign-in page once.
      assert.ok((await settled(browser)) <= 3);
      await service.clearLog();
      await loadAnew(browser, () => location.assign("/settings"));
      assert.ok((await settled(browser)) <= 2);
    });
  } finally {
    await service.clearFaults();
  }
});
