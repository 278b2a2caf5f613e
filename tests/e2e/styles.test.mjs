// Writing styles and skills through the real window against the stand-in: saving a book's style card into the
// library (as new and over an older style), the library from the user menu with rename and delete (the page's
// confirmation answered through WebDriver's alert commands), importing a style into a book without one (kept
// across a restart), the skills dialog with its five-per-stage limit, a pending stage, and a change of account
// that shows nothing of the first writer's library. Screenshots of the dialogs go to the test output folder.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makeDataHome } from "./lib/app.mjs";
import { useService } from "./lib/service.mjs";
import {
  chooseWorkspace,
  expectOnlyOwn,
  openUserMenu,
  removeDataHome,
  signIn,
  signOut,
  textOf,
  waitForActiveWorkspace,
  waitForPath,
  waitForText,
  withApp,
  withWriter,
} from "./lib/window.mjs";

const WAIT = 15000;
const service = useService();

const { call, reset, clearLog, log } = service;
const logged = async (method, urlPath) =>
  (await log())
    .filter((r) => r.method === method && (urlPath instanceof RegExp ? urlPath.test(r.path) : r.path === urlPath))
    .map((r) => JSON.parse(r.body));

const serviceClient = service.client;

const DIALOG = '[role="dialog"]';
const button = (browser, label) => browser.$(`button[aria-label="${label}"]`);
/** A button by its visible text, inside the open dialogs or the sidebar. */
const buttonText = async (browser, text, scope = "body") => (await browser.$(scope)).$(`button=${text}`);
/** The skills panel's entry whose label holds this text. */
const skillEntry = async (browser, text) => (await browser.$('[role="tabpanel"]')).$(`label*=${text}`);

async function click(browser, element) {
  await element.waitForClickable({ timeout: WAIT });
  await element.click();
}

async function waitForToast(browser, text) {
  await browser.waitUntil(
    () => browser.execute((t) => [...document.querySelectorAll("[data-sonner-toast]")].some((el) => el.textContent.includes(t)), text),
    { timeout: WAIT, timeoutMsg: `no toast "${text}"` },
  );
}

/** The text shown outside the sidebar and the dialogs: the main area, where the artifacts panel lives. */
const mainText = (browser) =>
  browser.execute(() => {
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const parts = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.parentElement.closest('[aria-label="作品侧栏"], [role="dialog"], [data-sonner-toaster]')) parts.push(node.data);
    }
    return parts.join("\n");
  });

async function openFromUserMenu(browser, entry, title) {
  await openUserMenu(browser);
  await (await browser.$(`[role="menuitem"]=${entry}`)).click();
  await waitForText(browser, title, DIALOG);
}

async function closeDialog(browser, label) {
  await click(browser, await button(browser, label));
  await browser.waitUntil(async () => (await browser.$$(DIALOG)).length === 0, { timeout: WAIT, timeoutMsg: "the dialog stayed open" });
}

/** Sets a field's value as typing would (a long text typed key by key would take minutes over WebDriver). */
const fill = (browser, label, value) =>
  browser.execute(
    (l, v) => {
      const field = [...document.querySelectorAll('[role="dialog"] label')].find((el) => el.firstChild?.textContent === l)?.querySelector("input, textarea");
      const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), "value").set;
      setter.call(field, v);
      field.dispatchEvent(new Event("input", { bubbles: true }));
    },
    label,
    value,
  );


test("styles: save as new and over a target, the library with rename and delete, import kept after a restart", async () => {
  await reset("library");
  const client = await serviceClient();
  const books = Object.fromEntries((await client("GET", "/api/init")).json.workspaces.map((w) => [w.title, w.workspace_id]));
  const dataHome = await makeDataHome();
  try {
    await withApp(
      dataHome,
      async ({ browser, screenshot }) => {
        await signIn(browser, "writer", "writer-pass");
        await waitForPath(browser, "/");
        await waitForText(browser, "有文风的书");
        await chooseWorkspace(browser, "有文风的书");
        await waitForActiveWorkspace(browser, "有文风的书");
        await clearLog();

        // Save as a new style.
        await click(browser, await buttonText(browser, "保存文风", '[aria-label="作品文风"]'));
        await (await button(browser, "查看 温润长句")).waitForExist({ timeout: WAIT });
        await (await browser.$(`${DIALOG} input`)).setValue("我的文风");
        await screenshot("styles-save");
        await click(browser, await buttonText(browser, "保存到个人库", DIALOG));
        await waitForToast(browser, "文风已保存到个人库。");
        const savePath = `/api/workspaces/${encodeURIComponent(books["有文风的书"])}/writing-style/save`;
        const [first] = await logged("POST", savePath);
        assert.deepEqual(first, { name: "我的文风" });

        // Save over it.
        await click(browser, await buttonText(browser, "保存文风", '[aria-label="作品文风"]'));
        await (await button(browser, "查看 我的文风")).waitForExist({ timeout: WAIT });
        await (await browser.$(`${DIALOG} select`)).selectByVisibleText("更新「我的文风」");
        await click(browser, await buttonText(browser, "更新选中文风", DIALOG));
        await waitForToast(browser, "文风已保存到个人库。");
        const mine = (await client("GET", "/api/writing-styles")).json.find((s) => s.name === "我的文风");
        assert.deepEqual((await logged("POST", savePath))[1], { name: "我的文风", target_style_id: mine.style_id });

        await chooseWorkspace(browser, "无文风的书");
        await waitForActiveWorkspace(browser, "无文风的书");
        await waitForText(browser, "暂无文风，可导入或通过对话生成。");
        assert.equal(await (await buttonText(browser, "保存文风", '[aria-label="作品文风"]')).isEnabled(), false);

        // The library from the user menu.
        await openFromUserMenu(browser, "文风", "个人文风库");
        await click(browser, await button(browser, "查看 冷峻短句"));
        await waitForText(browser, "少用形容词，用动作说明情绪。", '[aria-label="文风全文"]');
        assert.deepEqual(
          await browser.execute(() => [...document.querySelectorAll(".writing-style-name")].map((b) => b.textContent)),
          ["我的文风", "冷峻短句", "温润长句"],
        );
        await screenshot("styles-library-light");
        await browser.execute(() => document.documentElement.setAttribute("data-theme", "dark"));
        await screenshot("styles-library-dark");
        await browser.execute(() => document.documentElement.setAttribute("data-theme", "light"));

        await click(browser, await button(browser, "改名 我的文风"));
        const field = await browser.$(`${DIALOG} .writing-style-rename input`);
        await field.clearValue();
        await field.setValue("新名");
        await click(browser, await buttonText(browser, "确认改名", DIALOG));
        await (await button(browser, "查看 新名")).waitForExist({ timeout: WAIT });

        const prompt = "删除文风「新名」？已经导入的作品不受影响。";
        await click(browser, await button(browser, "删除 新名"));
        await browser.waitUntil(async () => (await browser.getAlertText().catch(() => null)) === prompt, { timeout: WAIT });
        await browser.dismissAlert();
        assert.ok(await (await button(browser, "查看 新名")).isExisting(), "a dismissed prompt keeps the style");
        await click(browser, await button(browser, "删除 新名"));
        await browser.waitUntil(async () => (await browser.getAlertText().catch(() => null)) === prompt, { timeout: WAIT });
        await browser.acceptAlert();
        await (await button(browser, "查看 新名")).waitForExist({ reverse: true, timeout: WAIT });
        assert.equal((await client("GET", "/api/writing-styles")).json.length, 2);
        await closeDialog(browser, "关闭文风");

        // Import into the book without a card.
        await click(browser, await buttonText(browser, "导入文风", '[aria-label="作品文风"]'));
        const submit = await buttonText(browser, "导入选中文风", DIALOG);
        await (await button(browser, "查看 温润长句")).waitForExist({ timeout: WAIT });
        assert.equal(await submit.isEnabled(), false, "import needs a chosen style");
        await click(browser, await button(browser, "查看 温润长句"));
        await screenshot("styles-import");
        await click(browser, submit);
        await waitForToast(browser, "文风已导入，后续生成使用新文风。");
        await browser.waitUntil(async () => (await mainText(browser)).includes("长句铺陈，细写光线与气味"), {
          timeout: WAIT,
          timeoutMsg: "the artifacts panel never showed the imported card",
        });
        const shownTab = await browser.execute(
          () => document.querySelector('[aria-label="产物文件"] [role="tab"][aria-selected="true"]')?.textContent ?? "",
        );
        assert.equal(shownTab, "文风", "the artifacts panel shows the style card's tab");
        const entry = await browser.$('[aria-label="作品文风"] button[title="文风"]');
        assert.equal(await entry.isEnabled(), true);
        assert.equal(await entry.getAttribute("aria-current"), "true");
        const outline = (await client("GET", `/api/workspaces/${encodeURIComponent(books["无文风的书"])}/outline`)).json;
        assert.match(outline.files.find((f) => f.rel === "文风.md").markdown, /长句铺陈/);
      },
      { serverUrl: service.url },
    );

    // After a restart the book still has its card.
    await withApp(dataHome, async ({ browser }) => {
      await waitForText(browser, "无文风的书");
      await chooseWorkspace(browser, "无文风的书");
      await waitForActiveWorkspace(browser, "无文风的书");
      const entry = await browser.$('[aria-label="作品文风"] button[title="文风"]');
      await click(browser, entry);
      await browser.waitUntil(async () => (await mainText(browser)).includes("长句铺陈，细写光线与气味"), {
        timeout: WAIT,
        timeoutMsg: "the card was gone after the restart",
      });
    });
  } finally {
    await removeDataHome(dataHome);
  }
});

test("skills: create and enable on 卷纲, the limit on 章纲, delete, the editor's Escape, then another account", async () => {
  await withWriter(service, "library", async ({ browser, screenshot }) => {
    await waitForText(browser, "有文风的书");
    await openFromUserMenu(browser, "技能", "写作技能");
    const tab = async (label) => (await browser.$('[role="tablist"]')).$(`button*=${label}`);
    await waitForText(browser, "总纲技能1", DIALOG);

    await click(browser, await tab("卷纲"));
    await click(browser, await buttonText(browser, "新建卷纲技能", DIALOG));
    await waitForText(browser, "新建写作技能");
    await fill(browser, "名称", "卷末钩子");
    await fill(browser, "一句话说明", "每卷结尾留下悬念");
    await fill(browser, "指令正文", "每一卷的最后一章必须抛出一个新的悬念。");
    await click(browser, await buttonText(browser, "保存技能", ".skill-dialog"));
    await waitForToast(browser, "技能已保存，下一次生成使用新设置。");
    await waitForText(browser, "卷末钩子", '[role="tabpanel"]');

    await clearLog();
    const made = (await (await serviceClient())("GET", "/api/writing-skills")).json.find((s) => s.name === "卷末钩子");
    await click(browser, await skillEntry(browser, "卷末钩子"));
    await browser.waitUntil(async () => (await (await tab("卷纲")).getText()).includes("1/5"), { timeout: WAIT, timeoutMsg: "卷纲 never read 1/5" });
    assert.deepEqual(await logged("PUT", "/api/writing-skills/enabled"), [{ skill_ids: [made.skill_id], stage: "volume" }]);

    await click(browser, await tab("章纲"));
    await waitForText(browser, "5/5 已启用", DIALOG);
    await clearLog();
    await click(browser, await skillEntry(browser, "章纲技能6"));
    await waitForToast(browser, "「章纲」阶段最多同时启用 5 条技能。");
    assert.deepEqual(await logged("PUT", "/api/writing-skills/enabled"), []);

    await click(browser, await button(browser, "删除 章纲技能6"));
    await browser.waitUntil(
      async () => (await browser.getAlertText().catch(() => null)) === "确定删除技能「章纲技能6」？全部作品将不再使用该技能。",
      { timeout: WAIT },
    );
    await browser.acceptAlert();
    await waitForToast(browser, "技能已删除。");
    await (await button(browser, "删除 章纲技能6")).waitForExist({ reverse: true, timeout: WAIT });

    // The editor over the limit, then Escape closes it alone.
    await click(browser, await button(browser, "编辑 章纲技能1"));
    await waitForText(browser, "编辑「章纲技能1」");
    await fill(browser, "指令正文", "字".repeat(20001));
    await waitForText(browser, "20001/20000 字");
    assert.equal(await (await buttonText(browser, "更新技能", ".skill-dialog")).isEnabled(), false);
    await screenshot("skills-editor-over-limit");
    await browser.keys("Escape");
    await browser.waitUntil(async () => !(await textOf(browser, "body")).includes("编辑「章纲技能1」"), { timeout: WAIT });
    assert.ok((await textOf(browser, DIALOG)).includes("写作技能"), "the skills dialog stays open");
    await closeDialog(browser, "关闭写作技能");

    // Another account sees nothing of the first one's library or skills, also while they load.
    await signOut(browser);
    await signIn(browser, "second", "second-pass");
    await waitForPath(browser, "/");
    await waitForText(browser, "第二人的书");
    await openUserMenu(browser);
    await (await browser.$('[role="menuitem"]=文风')).click();
    await expectOnlyOwn(browser, "第二人的文风", ["冷峻短句", "温润长句"]);
    await closeDialog(browser, "关闭文风");
    await openUserMenu(browser);
    await (await browser.$('[role="menuitem"]=技能')).click();
    await expectOnlyOwn(browser, "还没有总纲技能", ["总纲技能1", "5/5", "1/5"]);
    await click(browser, await tab("卷纲"));
    await waitForText(browser, "第二人的技能", DIALOG);
    assert.ok(!(await textOf(browser, DIALOG)).includes("卷末钩子"));
  });
});

test("a pending stage: 章纲 waits for a choice of at most five, saved with its own button", async () => {
  await withWriter(service, "skills-pending", async ({ browser, screenshot }) => {
    await waitForText(browser, "示例作品");
    await openFromUserMenu(browser, "技能", "写作技能");
    const chapter = await (await browser.$('[role="tablist"]')).$("button*=章纲");
    await browser.waitUntil(async () => (await chapter.getText()).includes("待选择"), { timeout: WAIT, timeoutMsg: "章纲 never read 待选择" });
    await click(browser, chapter);
    await waitForText(browser, "旧作品的章纲技能合并后超额", DIALOG);
    await waitForText(browser, "章纲技能1（旧作品版）", DIALOG);
    await clearLog();
    await click(browser, await skillEntry(browser, "旧作品技能"));
    await click(browser, await skillEntry(browser, "章纲技能3"));
    await waitForText(browser, "2/5 已选择", DIALOG);
    await screenshot("skills-pending");
    assert.deepEqual(await logged("PUT", "/api/writing-skills/enabled"), []);
    await click(browser, await buttonText(browser, "保存章纲选择", DIALOG));
    await browser.waitUntil(async () => (await chapter.getText()).includes("2/5"), { timeout: WAIT, timeoutMsg: "章纲 never read 2/5" });
    assert.deepEqual(await logged("PUT", "/api/writing-skills/enabled"), [
      { skill_ids: ["cand-chapter-new", "skill-chapter-3"], stage: "chapter" },
    ]);
  });
});
