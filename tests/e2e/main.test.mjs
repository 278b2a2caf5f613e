// The main page through the real window against the stand-in's shelf: the start and its requests, the top bar
// and the artifact tree, books created, switched and deleted, the user menu with the theme, the password change
// and signing out, and what a restart brings back. Screenshots of the page in both themes at the usual and the
// smallest window size, the account menu, and the create, delete and password dialogs go to the test output.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { makeDataHome } from "./lib/app.mjs";
import { useService } from "./lib/service.mjs";
import {
  chooseTheme,
  loadAnew,
  openThemeMenu,
  openUserMenu,
  pathOf,
  removeDataHome,
  signIn,
  signOut,
  textOf,
  waitForPath,
  waitForText,
  withApp,
  withWriter,
} from "./lib/window.mjs";

const WAIT = 15000;
const service = useService();

const { call, control, reset, clearLog, fault, log: requests } = service;
const count = (log, method, urlPath) => log.filter((r) => r.method === method && r.path === urlPath).length;

/** The writer's books and each one's threads, as the service holds them. */
async function shelfOf(username = "writer", password = "writer-pass") {
  const login = await call("POST", "/api/auth/login", { body: { username, password } });
  const books = (await call("GET", "/api/init", { cookie: login.cookie })).json.workspaces;
  for (const book of books) {
    const boot = await call("GET", `/api/workspaces/${encodeURIComponent(book.workspace_id)}/bootstrap`, { cookie: login.cookie });
    book.threads = boot.json.threads.map((t) => t.thread_id);
  }
  return books;
}

const SIDEBAR = '[aria-label="作品侧栏"]';
const activeBook = (browser) => browser.execute(() => document.querySelector(".sidebar-book.active")?.textContent ?? "");
const waitForActiveBook = (browser, title) =>
  browser.waitUntil(async () => (await activeBook(browser)) === title, { timeout: WAIT, timeoutMsg: `${title} never became the active book` });
const activeArtifact = (browser) => browser.execute(() => document.querySelector(".sidebar-tree-item.active")?.textContent ?? "");
const bookTitles = (browser) => browser.execute(() => [...document.querySelectorAll(".sidebar-book")].map((b) => b.textContent));
const artifactTree = (browser) =>
  browser.execute(() =>
    [...document.querySelectorAll(".sidebar-tree .sidebar-tree-group")].map((g) => [
      g.getAttribute("aria-label"),
      [...g.querySelectorAll(".sidebar-tree-item")].map((b) => b.textContent),
    ]),
  );
const lastSelection = async (dataDir) => {
  const text = await readFile(path.join(dataDir, "sessions", "writer.store"), "utf8").catch(() => "{}");
  return JSON.parse(text).__last__ ?? null;
};
const look = (browser) =>
  browser.execute(() => ({
    theme: document.documentElement.getAttribute("data-theme"),
    stored: localStorage.getItem("writer-theme"),
    size: [innerWidth, innerHeight],
  }));

async function resize(browser, width, height) {
  await browser.setWindowSize(width, height);
  await browser.waitUntil(async () => (await look(browser)).size[0] === width, { timeout: WAIT, timeoutMsg: `the window never became ${width} wide` });
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const isBootstrap = (r) => r.path.endsWith("/bootstrap");

/**
 * The log for exact counts: read once it holds what the step must have asked (a loaded machine spaces requests out
 * beyond any pause), then once no new request has come for a while. Only the "no more than" of a count rests on
 * that quiet while; either wait ends at a bound, and the counts then say what is missing.
 */
async function settledLog(arrived = () => true) {
  let log = await requests();
  for (const until = Date.now() + 30000; !arrived(log) && Date.now() < until; log = await requests()) await pause(100);
  for (const until = Date.now() + 30000; Date.now() < until; ) {
    await pause(1500);
    const next = await requests();
    if (next.length === log.length) break;
    log = next;
  }
  return log;
}

const SEEDED_TREE = [
  ["主题", ["主题"]],
  ["总纲", ["总纲"]],
  ["人物卡", ["主角", "反派", "配角"]],
  ["作品文风", ["文风"]],
  ["卷纲", ["第1卷"]],
  ["章纲", ["第1章", "第2章", "第3章"]],
  ["正文", ["第1章 风起", "第1章"]],
];

test("the shelf: start, tree, artifacts, the look in both themes at two sizes, switching books and a restart", async () => {
  await reset("shelf");
  const shelf = await shelfOf();
  const [first, second] = shelf;
  const dataHome = await makeDataHome();
  try {
    await withApp(
      dataHome,
      async ({ browser, screenshot, dataDir }) => {
        await signIn(browser, "writer", "writer-pass");
        await waitForPath(browser, "/");
        await waitForText(browser, "第1章 风起", SIDEBAR);
        const brand = await browser.execute(() => ({
          name: document.querySelector(".dashboard-topbar .brand strong")?.textContent,
          subtitle: document.querySelector(".dashboard-topbar .brand small")?.textContent,
          mark: document.querySelector(".dashboard-topbar .brand-mark")?.getAttribute("src"),
        }));
        assert.deepEqual(brand, { name: "枢砾", subtitle: "AI writing workspace", mark: "/favicon-256.png" });
        assert.deepEqual(await bookTitles(browser), ["雾港来信", "长夜行舟", "青石镇", "北境手记", "纸上城"]);
        await waitForText(browser, "展开其余 2 本", SIDEBAR);
        assert.deepEqual(await artifactTree(browser), SEEDED_TREE);
        assert.equal(await activeBook(browser), "雾港来信");
        assert.ok(await (await browser.$('aside.work-rail[aria-label="作品"]')).isDisplayed());

        // An artifact opens in the artifacts panel; 对话 brings the conversation back.
        await (await browser.$('[aria-label="总纲"] .sidebar-tree-item')).click();
        await waitForText(browser, "总纲", '[aria-label="作品产物"] [role="tab"][aria-selected="true"]');
        await waitForText(browser, "第一卷", '[aria-label="作品产物"]');
        assert.equal(await activeArtifact(browser), "总纲");
        await (await browser.$(".sidebar-item")).click();
        await (await browser.$('[aria-label="创作对话"]')).waitForDisplayed({ timeout: WAIT });
        assert.equal(await activeArtifact(browser), "");

        assert.deepEqual(await look(browser), { theme: "light", stored: "light", size: [1440, 900] });
        await screenshot("main-light");
        await resize(browser, 1024, 700);
        await screenshot("main-light-min");
        await chooseTheme(browser, "深色");
        assert.deepEqual(await look(browser), { theme: "dark", stored: "dark", size: [1024, 700] });
        await screenshot("main-dark-min");
        await resize(browser, 1440, 900);
        await screenshot("main-dark");
        await openThemeMenu(browser);
        await screenshot("account-menu-theme");
        await browser.keys("Escape");
        await browser.keys("Escape");

        // Another book: its one thread comes with it and is remembered.
        await (await browser.$(`button.sidebar-book[title="${second.title}"]`)).click();
        await waitForActiveBook(browser, second.title);
        await browser.waitUntil(async () => JSON.stringify(await artifactTree(browser)) === JSON.stringify([["主题", ["主题"]], ["人物卡", []], ["作品文风", ["文风"]]]), {
          timeout: WAIT,
          timeoutMsg: "the second book's tree never showed",
        });
        await browser.waitUntil(async () => (await lastSelection(dataDir))?.workspaceId === second.workspace_id, {
          timeout: WAIT,
          timeoutMsg: "the second book was not remembered",
        });
        assert.deepEqual(await lastSelection(dataDir), { workspaceId: second.workspace_id, threadId: second.threads[0] });
        assert.notEqual(first.workspace_id, second.workspace_id);
      },
      { serverUrl: service.url },
    );

    await clearLog();
    await withApp(dataHome, async ({ browser, dataDir }) => {
      await waitForActiveBook(browser, second.title);
      assert.equal((await look(browser)).theme, "dark");
      const log = await settledLog((l) => count(l, "GET", "/api/auth/me") >= 2 && count(l, "GET", "/api/init") >= 1 && l.some(isBootstrap));
      assert.equal(count(log, "GET", "/api/auth/me"), 2);
      assert.equal(count(log, "GET", "/api/init"), 1);
      const bootstraps = log.filter(isBootstrap).map((r) => r.path);
      assert.deepEqual(bootstraps, [`/api/workspaces/${second.workspace_id}/bootstrap`]);
      assert.deepEqual(await lastSelection(dataDir), { workspaceId: second.workspace_id, threadId: second.threads[0] });
    });
  } finally {
    await removeDataHome(dataHome);
  }
});

test("creating and deleting books: refused and granted, with the confirmation's cancel", async () => {
  await withWriter(service, "shelf", async ({ browser, screenshot }) => {
    await waitForText(browser, "第1章 风起", SIDEBAR);
    // The start's requests are all in before the counted steps below clear the log.
    await settledLog((l) => count(l, "GET", "/api/init") >= 1 && l.some((r) => isBootstrap(r) && r.status !== null));

    await fault({ method: "POST", path: "/api/workspaces", status: 500, body: { detail: "作品库暂时不可写" }, times: 1 });
    await (await browser.$('[aria-label="新建作品"]')).click();
    const dialog = await browser.$('[role="dialog"][aria-labelledby="workspace-create-title"]');
    await dialog.waitForDisplayed({ timeout: WAIT });
    await waitForText(browser, "新建工作目录", '[role="dialog"]');
    const input = await browser.$('input[placeholder="请输入新剧本名"]');
    assert.equal(await input.getValue(), "失忆编剧大纲");
    await screenshot("create-dialog");
    const createButton = await browser.$('[role="dialog"] button[type="submit"]');
    await input.clearValue();
    await input.setValue("   ");
    assert.equal(await createButton.isEnabled(), false);
    await input.clearValue();
    await input.setValue("书B");
    await createButton.click();
    await waitForText(browser, "作品库暂时不可写");
    assert.equal(await input.getValue(), "书B");
    assert.equal(await activeBook(browser), "雾港来信");
    assert.deepEqual(await artifactTree(browser), SEEDED_TREE);

    await clearLog();
    await input.clearValue();
    await input.setValue("书A");
    await createButton.click();
    await dialog.waitForDisplayed({ reverse: true, timeout: WAIT });
    await waitForActiveBook(browser, "书A");
    assert.equal((await bookTitles(browser))[0], "书A");
    let log = await settledLog((l) => l.some((r) => r.method === "POST" && r.path === "/api/workspaces" && r.status !== null));
    assert.equal(count(log, "POST", "/api/workspaces"), 1);
    assert.equal(log.filter(isBootstrap).length, 0, "no bootstrap for the new book");

    // The delete button shows on hover.
    const row = await browser.$("li.sidebar-book-row.active");
    const deleteButton = await row.$(".sidebar-book-delete");
    const opacity = () => browser.execute((el) => getComputedStyle(el).opacity, deleteButton);
    await (await browser.$(".dashboard-topbar")).moveTo();
    await browser.waitUntil(async () => (await opacity()) === "0", { timeout: WAIT, timeoutMsg: "the delete button shows without hover" });
    await row.moveTo();
    await browser.waitUntil(async () => (await opacity()) === "1", { timeout: WAIT, timeoutMsg: "the delete button never showed on hover" });
    await deleteButton.click();
    const confirm = await browser.$('[role="dialog"][aria-labelledby="confirm-dialog-title"]');
    await confirm.waitForDisplayed({ timeout: WAIT });
    assert.equal(await textOf(browser, "#confirm-dialog-title"), "删除工作目录「书A」？");
    await screenshot("delete-confirm");
    await (await confirm.$("button=取消")).click();
    await confirm.waitForDisplayed({ reverse: true, timeout: WAIT });
    assert.equal((await bookTitles(browser))[0], "书A");

    await fault({ method: "DELETE", path: "/api/workspaces/", status: 500, body: { detail: "删除暂不可用" }, times: 1 });
    await row.moveTo();
    await deleteButton.click();
    await confirm.waitForDisplayed({ timeout: WAIT });
    await (await confirm.$("button=删除工作目录")).click();
    await waitForText(browser, "删除暂不可用");
    assert.ok(await confirm.isDisplayed(), "the confirmation stays after a refusal");
    assert.equal(await activeBook(browser), "书A");

    await clearLog();
    await (await confirm.$("button=删除工作目录")).click();
    await confirm.waitForDisplayed({ reverse: true, timeout: WAIT });
    await waitForActiveBook(browser, "雾港来信");
    await waitForText(browser, "第1章 风起", SIDEBAR);
    log = await settledLog((l) => l.some((r) => r.method === "DELETE" && r.status === 200) && l.some(isBootstrap));
    assert.equal(log.filter((r) => r.method === "DELETE" && r.status === 200).length, 1);
    assert.equal(log.filter(isBootstrap).length, 1);
    assert.ok(!(await bookTitles(browser)).includes("书A"));
  });
});

test("the user menu: the last book deleted, the password changed, signing out, and a restart on the sign-in page", async () => {
  await reset("default");
  const dataHome = await makeDataHome();
  try {
    await withApp(
      dataHome,
      async ({ browser, screenshot }) => {
        await signIn(browser, "writer", "writer-pass");
        await waitForPath(browser, "/");
        await waitForActiveBook(browser, "示例作品");
        assert.equal(await textOf(browser, ".sidebar-account-trigger .user-menu-avatar"), "W");
        assert.equal(await textOf(browser, ".sidebar-account-trigger .user-menu-name"), "writer");

        // Deleting the last book leaves no rail.
        await (await browser.$("li.sidebar-book-row")).moveTo();
        await (await browser.$(".sidebar-book-delete")).click();
        await (await browser.$("button=删除工作目录")).click();
        await waitForText(browser, "还没有作品，点「新书」开一本。", SIDEBAR);
        assert.equal((await browser.$$(".work-rail")).length, 0);

        // A wrong current password, then the right one.
        await openUserMenu(browser);
        await (await browser.$('[role="menuitem"]=修改密码')).click();
        const dialog = await browser.$(".change-password-dialog");
        await dialog.waitForDisplayed({ timeout: WAIT });
        const field = (name) => browser.$(`.change-password-dialog input[name="${name}"]`);
        await (await field("current_password")).setValue("not-my-pass");
        await (await field("new_password")).setValue("fresh-pass-1");
        await (await field("confirm_password")).setValue("fresh-pass-1");
        await (await browser.$("button=确认修改")).click();
        await waitForText(browser, "当前密码错误", ".change-password-error");
        await screenshot("password-error");
        await (await field("current_password")).clearValue();
        await (await field("current_password")).setValue("writer-pass");
        await (await browser.$("button=确认修改")).click();
        await waitForText(browser, "密码已修改，其他设备需重新登录", ".change-password-success");
        await screenshot("password-success");
        await (await browser.$("button=完成")).click();
        await dialog.waitForDisplayed({ reverse: true, timeout: WAIT });
        await browser.waitUntil(async () => (await browser.execute(() => document.activeElement?.getAttribute("aria-label"))) === "用户菜单", {
          timeout: WAIT,
          timeoutMsg: "the focus did not return to the account button",
        });
        assert.equal((await call("POST", "/api/auth/login", { body: { username: "writer", password: "writer-pass" } })).status, 401);
        await loadAnew(browser, () => location.reload());
        await waitForText(browser, "writer", ".sidebar-account-trigger");
        assert.equal(await pathOf(browser), "/");

        await clearLog();
        await signOut(browser);
        // The sign-in page shows before the sign-out's request has reached the stand-in.
        const log = await settledLog((l) => count(l, "POST", "/api/auth/logout") >= 1);
        assert.equal(count(log, "POST", "/api/auth/logout"), 1);
      },
      { serverUrl: service.url },
    );
    await withApp(dataHome, async ({ browser }) => {
      await waitForPath(browser, "/login");
      await waitForText(browser, "枢砾", ".auth-title");
    });
  } finally {
    await removeDataHome(dataHome);
  }
});

test("a stalled sign-out: the sign-in page shows while it is held, and signing in again waits for it", async () => {
  await withWriter(service, "default", async ({ browser }) => {
    await waitForText(browser, "writer", ".sidebar-account-trigger");
    await clearLog();
    // Held until the test lets it go: the sign-in page and the second sign-in meet it still out on any machine.
    const logout = await service.hold({ method: "POST", path: "/api/auth/logout" });
    await signOut(browser);
    await waitForText(browser, "枢砾", ".auth-title");
    // The page may be left before its request reaches the stand-in.
    await browser.waitUntil(logout.holding, {
      timeout: WAIT,
      timeoutMsg: "the sign-out was never held",
    });
    const held = (await requests()).filter((r) => r.path === "/api/auth/logout");
    assert.equal(held.length, 1);
    assert.equal(held[0].status, null, "the sign-in page waited for the sign-out's answer");
    // That answer expires the session cookie: a sign-in sent before it would have its new cookie expired, and the
    // reload below would land on the sign-in page.
    await signIn(browser, "writer", "writer-pass");
    await waitForText(browser, "登录中…", "button.auth-button");
    assert.equal(count(await requests(), "POST", "/api/auth/login"), 0, "the sign-in went out before the sign-out's answer");
    await logout.release();
    await browser.waitUntil(async () => (await pathOf(browser)) === "/", {
      timeout: WAIT,
      timeoutMsg: "signing in again never reached the main page",
    });
    await loadAnew(browser, () => location.reload());
    await waitForText(browser, "writer", ".sidebar-account-trigger");
    assert.equal(await pathOf(browser), "/");
    const auth = (await requests()).filter((r) => r.path.startsWith("/api/auth/log")).map((r) => `${r.method} ${r.path} ${r.status}`);
    assert.deepEqual(auth, ["POST /api/auth/logout 200", "POST /api/auth/login 200"]);
  });
});
