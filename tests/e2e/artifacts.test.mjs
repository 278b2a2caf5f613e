// The artifacts panel through the real window on the stand-in's artifacts book: tabs, cards and gaps, the
// manuscript editor with a refused and a granted save and its draft across tabs, books, a restart and a close,
// delete-and-redo with the trash, and batch deletion. Each flow starts from a fresh seed; screenshots of the panel
// in both themes, the manuscript reading and editing, a confirmation, the batch bar and the trash go to the output.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { callService, makeDataHome, startApp, startService } from "./lib/app.mjs";
import {
  chooseTheme,
  chooseWorkspace,
  closeRequester,
  loadAnew,
  removeDataHome,
  signIn,
  waitForActiveWorkspace,
  waitForPath,
  waitForText,
} from "./lib/window.mjs";
import { fillManuscript } from "./lib/pipeline.mjs";

const WAIT = 15000;
const BOOK = "雾岛归航";
const PANEL = '[aria-label="作品产物"]';
const SIDEBAR = '[aria-label="作品侧栏"]';

let service;
let dataHome;
let app;
before(async () => {
  service = await startService();
  dataHome = await makeDataHome();
  app = await startApp({ dataHome, serverUrl: service.url });
});
after(async () => {
  await app?.stop({ keepData: true });
  await removeDataHome(dataHome);
  await service?.stop();
});

const call = (method, urlPath, options) => callService(service.url, method, urlPath, options);
const control = (urlPath, body) => call("POST", `/__control/${urlPath}`, { body });
const clearLog = () => call("DELETE", "/__control/log");

/** The book as the stand-in holds it now: {rel: markdown}. */
async function bookFiles() {
  const { cookie } = await call("POST", "/api/auth/login", { body: { username: "writer", password: "writer-pass" } });
  const [book] = (await call("GET", "/api/init", { cookie })).json.workspaces;
  const outline = (await call("GET", `/api/workspaces/${encodeURIComponent(book.workspace_id)}/outline`, { cookie })).json;
  return Object.fromEntries(outline.files.map((f) => [f.rel, f.markdown]));
}

/** A fresh artifacts seed, signed in again (the reset ended the session), on the book's page. */
async function freshBook(browser) {
  await control("reset", { seed: "artifacts" });
  await loadAnew(browser, () => location.reload());
  await signIn(browser, "writer", "writer-pass");
  await waitForPath(browser, "/");
  await waitForActiveWorkspace(browser, BOOK);
  await waitForText(browser, "第1章 雾起", SIDEBAR);
}

const el = (browser, xpath) => browser.$(xpath);
const tab = (browser, label) => el(browser, `//button[@role="tab" and normalize-space()="${label}"]`);
const buttonNamed = (browser, label, scope = "") => el(browser, `${scope}//button[normalize-space()="${label}"]`);
const tabNames = (browser, list) =>
  browser.execute((name) => [...document.querySelectorAll(`[role="tablist"][aria-label="${name}"] [role="tab"]`)].map((t) => t.textContent), list);

async function openFromSidebar(browser, group, entry) {
  await (await el(browser, `//*[@aria-label="${group}"]//*[contains(@class,"sidebar-tree-item") and normalize-space()="${entry}"]`)).click();
  await waitForText(browser, "作品产物", PANEL);
}

// The work rail floats over the top right of the main area and may cover a heading button or the end of a tab
// row; the panel's own controls are pressed where they are, as a keyboard user would.
async function press(element) {
  await element.waitForEnabled({ timeout: WAIT });
  await element.execute((e) => e.click());
}

const clickTab = async (browser, label) => press(await tab(browser, label));
const pressButton = async (browser, label, scope) => press(await buttonNamed(browser, label, scope));

/**
 * Waits until the tabs show what a change left (the log cleared just before it). The panel's forced content refresh
 * brings it; while that refresh reads nothing (it comes with the pipeline's polling), leaving the book and coming
 * back reloads it.
 */
async function waitForTabs(browser, wanted, message) {
  // An empty list is the book still loading, not a list without the file.
  const holds = async () => {
    const tabs = await tabNames(browser, "产物文件");
    return tabs.length > 0 && wanted(tabs);
  };
  try {
    await browser.waitUntil(holds, { timeout: 4000 });
    return;
  } catch {
    // Not shown yet. The log has a read as it arrives, not as it is answered: a read logged may still be on its
    // way to the page, which the wait below gives its time. Only where no read was made is the book left and
    // opened again.
  }
  const refreshed = (await call("GET", "/__control/log")).json.requests.some((r) => r.method === "GET" && r.path.endsWith("/outline"));
  if (!refreshed) {
    await chooseWorkspace(browser, "空白的书");
    await waitForActiveWorkspace(browser, "空白的书");
    await chooseWorkspace(browser, BOOK);
    await waitForActiveWorkspace(browser, BOOK);
  }
  await browser.waitUntil(holds, { timeout: WAIT, timeoutMsg: message });
}

const manuscriptText = (browser) => browser.execute(() => document.querySelector(".manuscript-textarea")?.value ?? null);

async function waitGone(browser, selector) {
  await browser.waitUntil(async () => (await browser.$$(selector)).length === 0, { timeout: WAIT, timeoutMsg: `${selector} stayed` });
}

test("1. from the sidebar: tabs, cards, the gap hint, a blocked volume, the panel in both themes", async () => {
  const { browser, screenshot } = app;
  await freshBook(browser);
  await openFromSidebar(browser, "总纲", "总纲");
  assert.equal(await (await tab(browser, "总纲")).getAttribute("aria-selected"), "true");
  assert.deepEqual(await tabNames(browser, "产物文件"), [
    "主题", "总纲", "文风", "卷纲/第1卷", "卷纲/第2卷", "章纲/第1章", "章纲/第3章", "章纲/第4章", "正文/第1章 雾起", "正文/第3章 归航",
  ]);
  assert.deepEqual(await tabNames(browser, "人物卡"), ["主角", "阿澈", "林秋"]);
  await waitForText(browser, "章纲缺第 2 章；正文缺第 2 章——删除重做留下的空档，生成时会按缺号补写", PANEL);
  await waitForText(browser, "沈潮，十年后回到雾岛的邮差", PANEL);
  await screenshot("artifacts-light");

  await clickTab(browser, "卷纲/第2卷");
  const redo = await buttonNamed(browser, "删除重做");
  assert.equal(await redo.isEnabled(), false);
  assert.equal(await redo.getAttribute("title"), "该卷范围内仍有章纲（第 4-4 章），先删除重做这些章纲");

  await chooseTheme(browser, "深色");
  await clickTab(browser, "总纲");
  await screenshot("artifacts-dark");
  await chooseTheme(browser, "浅色");
});

test("2. a chapter manuscript: edit, read back, a refused save, a granted one, then finalise", async () => {
  const { browser, screenshot } = app;
  await freshBook(browser);
  await openFromSidebar(browser, "正文", "第1章 雾起");
  await waitForText(browser, "初稿待修", PANEL);
  await waitForText(browser, "渡轮靠岸的时候", ".manuscript-reading");
  await screenshot("manuscript-reading");

  await pressButton(browser, "编辑");
  const edit = "# 第1章 雾起\n\n雾还没散，沈潮已经站在码头上。\n\n他认出了那盏灯。";
  await fillManuscript(browser, edit);
  await screenshot("manuscript-editing");
  await pressButton(browser, "回阅读");
  await waitForText(browser, "渡轮靠岸的时候", ".manuscript-reading");
  assert.ok(!(await browser.$(".manuscript-reading").getText()).includes("他认出了那盏灯"));
  await pressButton(browser, "编辑");
  assert.equal(await manuscriptText(browser), edit);

  await control("fault", { method: "PUT", path: "/api/workspaces/", status: 500, body: { detail: "写盘失败" }, times: 1 });
  await pressButton(browser, "保存");
  await waitForText(browser, "保存失败");
  assert.equal(await manuscriptText(browser), edit);
  await pressButton(browser, "保存");
  await waitForText(browser, "已保存");
  assert.equal((await bookFiles())["正文/第1章 雾起.md"], edit);

  await pressButton(browser, "人修定稿");
  await waitForText(browser, "已人修定稿", PANEL);
  await pressButton(browser, "回阅读");
  const editButton = await buttonNamed(browser, "编辑");
  assert.equal(await editButton.isEnabled(), false);
  assert.equal(await editButton.getAttribute("title"), "已定稿章节不可再编辑；要改先划词标注或回对话让陪练处理");
});

test("3. an unsaved edit survives another tab, another book, a restart and a window closed just after typing", async () => {
  let { browser } = app;
  const restartAndOpenChapter = async () => {
    await app.stop({ keepData: true });
    app = await startApp({ dataHome });
    browser = app.browser;
    await waitForPath(browser, "/");
    await waitForActiveWorkspace(browser, BOOK);
    await openFromSidebar(browser, "正文", "第1章 雾起");
  };
  await freshBook(browser);
  await openFromSidebar(browser, "正文", "第1章 雾起");
  await pressButton(browser, "编辑");
  const edit = "# 第1章 雾起\n\n这一句还没保存。";
  await fillManuscript(browser, edit);
  await clickTab(browser, "总纲");
  await clickTab(browser, "正文/第1章 雾起");
  await pressButton(browser, "编辑");
  assert.equal(await manuscriptText(browser), edit);

  await chooseWorkspace(browser, "空白的书");
  await waitForActiveWorkspace(browser, "空白的书");
  await chooseWorkspace(browser, BOOK);
  await waitForActiveWorkspace(browser, BOOK);
  await openFromSidebar(browser, "正文", "第1章 雾起");
  await pressButton(browser, "编辑");
  assert.equal(await manuscriptText(browser), edit);

  await restartAndOpenChapter();
  await waitForText(browser, "渡轮靠岸的时候", ".manuscript-reading");
  await pressButton(browser, "编辑");
  assert.equal(await manuscriptText(browser), edit);

  // The last words, typed just before the window is closed (well within the pause after which a draft is kept):
  // the page's hand-over at the close writes them.
  const close = await closeRequester(dataHome);
  const last = `${edit}\n\n关窗前的最后一句。`;
  await fillManuscript(browser, last);
  await close();
  assert.equal(await app.waitForExit(), 0);
  await restartAndOpenChapter();
  await pressButton(browser, "编辑");
  assert.equal(await manuscriptText(browser), last);
});

test("4. delete and redo a chapter outline, then the trash: a taken path refused, the outline restored", async () => {
  const { browser, screenshot } = app;
  await freshBook(browser);
  await openFromSidebar(browser, "章纲", "第4章");
  await pressButton(browser, "删除重做");
  const confirm = await browser.$('[role="dialog"][aria-labelledby="confirm-dialog-title"]');
  await confirm.waitForDisplayed({ timeout: WAIT });
  assert.equal(await browser.$("#confirm-dialog-title").getText(), "删除重做「章纲/第4章」？");
  await screenshot("artifacts-confirm");
  await clearLog();
  await (await confirm.$("button=删除重做")).click();
  await waitForText(browser, "已删除「章纲/第4章」，回到章纲重做");
  await confirm.waitForDisplayed({ reverse: true, timeout: WAIT });
  await waitForTabs(browser, (tabs) => !tabs.includes("章纲/第4章"), "the deleted tab stayed");
  await clickTab(browser, "卷纲/第2卷");
  const redo = await buttonNamed(browser, "删除重做");
  await browser.waitUntil(() => redo.isEnabled(), { timeout: WAIT, timeoutMsg: "卷纲/第2卷 never became eligible" });

  await pressButton(browser, "回收站");
  const trash = await browser.$(".trash-modal");
  await trash.waitForDisplayed({ timeout: WAIT });
  await waitForText(browser, "主题 · 2026-03-01 09:30:00 删除", ".trash-modal");
  const items = await browser.execute(() => [...document.querySelectorAll(".trash-item-rel")].map((e) => e.textContent));
  assert.deepEqual(items, ["章纲/第4章.md", "主题.md"]);
  await screenshot("artifacts-trash");
  await (await trash.$$("button.trash-restore-btn"))[1].click();
  await waitForText(browser, "原位已有新文件，请先删除新文件再恢复");
  await clearLog();
  // The dialog waits for the content refresh that follows a restore, and 关闭 stays disabled until it ends: the
  // refresh is slowed here so that a click made before then would always meet a disabled button.
  await control("fault", { method: "GET", path: "^/api/workspaces/[^/]+/outline", delayMs: 2500, times: 3 });
  await (await trash.$$("button.trash-restore-btn"))[0].click();
  await waitForText(browser, "已恢复「章纲/第4章.md」");
  await waitForText(browser, "主题.md", ".trash-list");
  assert.equal((await trash.$$(".trash-item")).length, 1);
  const close = await trash.$("button=关闭");
  await close.waitForEnabled({ timeout: WAIT, timeoutMsg: "关闭 stayed disabled after the restore" });
  await close.click();
  await waitGone(browser, ".trash-modal");
  await waitForTabs(browser, (tabs) => tabs.includes("章纲/第4章"), "the restored tab never came back");
});

test("5. batch deletion of two chapter outlines: one deleted, one refused with its reason", async () => {
  const { browser, screenshot } = app;
  await freshBook(browser);
  await openFromSidebar(browser, "章纲", "第1章");
  await pressButton(browser, "批量删除");
  await clickTab(browser, "章纲/第1章");
  await clickTab(browser, "章纲/第4章");
  await waitForText(browser, "已选 2 项（章纲）", ".batch-bar");
  const theme = await tab(browser, "主题");
  assert.equal(await theme.isEnabled(), false);
  assert.equal(await theme.getAttribute("title"), "只能批量勾选同类产物（先勾的是其他类型）");
  await screenshot("artifacts-batch");
  await pressButton(browser, "删除所选", '//*[contains(@class,"batch-bar")]');
  const confirm = await browser.$('[role="dialog"][aria-labelledby="confirm-dialog-title"]');
  await confirm.waitForDisplayed({ timeout: WAIT });
  await clearLog();
  await (await confirm.$("button=删除所选")).click();
  await waitForText(browser, "已删除 1 项，进入回收站");
  await waitForText(browser, "1 项未删除：第 1 章正文仍在，先删除重做该章正文");
  await waitGone(browser, ".batch-bar");
  assert.ok(await (await buttonNamed(browser, "批量删除")).isDisplayed());
  await waitForTabs(browser, (tabs) => !tabs.includes("章纲/第4章"), "the deleted tab stayed");
  assert.ok((await tabNames(browser, "产物文件")).includes("章纲/第1章"));
});
