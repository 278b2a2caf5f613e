// Annotations through the real window on the artifacts seed, selecting with the real pointer: the short-selection
// toast and the label bar, a custom note, a triple-clicked paragraph, the detail card and withdrawing, marking a
// chapter in the manuscript reading view, the drawer with clearing and the hand-over to the assistant (also one
// whose dispatch answers after another book was opened, and one whose dispatch answers after the writer signed
// out and another writer signed in), and re-anchoring an invalid annotation. Screenshots of
// the highlights (both themes), the bar, the cards and the drawer.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useService } from "./lib/service.mjs";
import { chooseTheme, chooseWorkspace, expectOnlyOwn, loadAnew, signIn, signOut, waitForActiveWorkspace, waitForPath, waitForText, withFreshApp } from "./lib/window.mjs";
import { clickAt, dragOverText, textPoints, tripleClick } from "./lib/pointer.mjs";

const WAIT = 15000;
const service = useService();

const { call, control, log: requests } = service;
const posted = async (pathEnd) =>
  (await requests()).filter((r) => r.method === "POST" && r.path.endsWith(pathEnd)).map((r) => JSON.parse(r.body));

/** The id of the writer's book with this title, as the service lists it. */
async function bookId(title) {
  const login = await call("POST", "/api/auth/login", { body: { username: "writer", password: "writer-pass" } });
  const { workspaces } = (await call("GET", "/api/init", { cookie: login.cookie })).json;
  return workspaces.find((w) => w.title === title).workspace_id;
}

const CONTENT = ".ann-content";
const SIDEBAR = '[aria-label="作品侧栏"]';

/** A fresh artifacts seed and a signed-in window on its five-stage book. */
async function fresh(browser) {
  await control("reset", { seed: "artifacts" });
  await loadAnew(browser, () => location.reload());
  await signIn(browser, "writer", "writer-pass");
  await waitForPath(browser, "/");
  await waitForText(browser, "第1章 雾起", SIDEBAR);
}

/** Shows an artifact through the sidebar and waits for its text in the annotation host. */
async function openArtifact(browser, label, text) {
  await browser.execute((name) => {
    const item = [...document.querySelectorAll(".sidebar-tree-item")].find((b) => b.textContent.trim() === name);
    item?.click();
  }, label);
  await waitForText(browser, text, CONTENT);
}

// A script click: the work rail may float over the heading's end.
async function openDrawer(browser) {
  await browser.execute(() => document.querySelector(".panel-ann-entry").click());
  await browser.waitUntil(() => browser.execute(() => document.querySelector(".ann-drawer") !== null), { timeout: WAIT, timeoutMsg: "no drawer" });
}

const highlightSizes = (browser) =>
  browser.execute(() =>
    Object.fromEntries(["ann-pending", "ann-resolved", "ann-invalid"].map((name) => [name, CSS.highlights.get(name)?.size ?? 0])),
  );
const selectionText = (browser) => browser.execute(() => getSelection().toString());
const visible = (browser, selector) => browser.execute((s) => document.querySelector(s) !== null, selector);
const waitFor = (browser, check, message) => browser.waitUntil(check, { timeout: WAIT, timeoutMsg: message });
const clickButton = (browser, scope, name) =>
  browser.execute(
    (s, n) => [...document.querySelectorAll(`${s} button`)].find((b) => b.textContent.trim() === n || b.getAttribute("aria-label") === n)?.click(),
    scope,
    name,
  );

test("annotations in the real window", async (t) => {
  await withFreshApp(service.url, async ({ browser, screenshot }) => {
    await t.test("a short drag gives the toast; a sentence opens the bar and 抽象设定 paints it", async () => {
      await fresh(browser);
      await openArtifact(browser, "总纲", "十年后回到雾岛的邮差");
      await waitFor(browser, async () => (await highlightSizes(browser))["ann-invalid"] === 1, "the seeded highlights were never painted");
      assert.deepEqual(await highlightSizes(browser), { "ann-pending": 1, "ann-resolved": 1, "ann-invalid": 1 });
      await screenshot("annotations-highlights-light");

      await dragOverText(browser, CONTENT, "揭开失踪船");
      await waitForText(browser, "划选太短（至少 6 个字），多带几个字便于定位");
      assert.equal(await visible(browser, ".ann-float-bar"), false);

      await dragOverText(browser, CONTENT, "沈潮，十年后回到雾岛的邮差。");
      await waitFor(browser, () => visible(browser, ".ann-float-bar"), "no label bar");
      assert.equal(await selectionText(browser), "沈潮，十年后回到雾岛的邮差。");
      await screenshot("annotations-label-bar");
      await clickButton(browser, ".ann-float-bar", "抽象设定");
      await waitForText(browser, "标注已挂上（待处理）");
      const [body] = await posted("/annotations");
      assert.equal(body.quote, "沈潮，十年后回到雾岛的邮差。");
      assert.equal(body.label, "abstract");
      assert.equal("note" in body, false);
      assert.equal(body.artifact_rel, "总纲.md");
      await waitFor(browser, async () => (await highlightSizes(browser))["ann-pending"] === 2, "the new annotation was not painted");
    });

    await t.test("自定义 with Ctrl+Enter sends the note trimmed", async () => {
      await fresh(browser);
      await openArtifact(browser, "文风", "动作多于形容");
      await dragOverText(browser, CONTENT, "潮湿的冷色调");
      await waitFor(browser, () => visible(browser, ".ann-float-bar"), "no label bar");
      await clickButton(browser, ".ann-float-bar", "自定义");
      const input = await browser.$(".ann-note-input");
      await input.waitForDisplayed({ timeout: WAIT });
      await input.setValue("   颜色再冷一点   ");
      await screenshot("annotations-note-card");
      await browser.keys(["Control", "Enter"]);
      await waitForText(browser, "标注已挂上（待处理）");
      const [body] = await posted("/annotations");
      assert.deepEqual([body.label, body.note, body.quote], ["custom", "颜色再冷一点", "潮湿的冷色调"]);
      assert.equal(await visible(browser, ".ann-note-card"), false);
    });

    await t.test("a triple-clicked paragraph marked 前后矛盾 is that paragraph alone", async () => {
      await fresh(browser);
      await openArtifact(browser, "第1卷", "本卷章号范围");
      const { start } = await textPoints(browser, CONTENT, "本卷章号范围");
      await tripleClick(browser, start, CONTENT);
      await waitFor(browser, () => visible(browser, ".ann-float-bar"), "no label bar after a triple-click");
      await clickButton(browser, ".ann-float-bar", "前后矛盾");
      await waitForText(browser, "标注已挂上（待处理）");
      const [body] = await posted("/annotations");
      assert.equal(body.quote, "本卷章号范围：第 1-3 章");
      assert.equal(body.label, "contradiction");
    });

    await t.test("a click on a painted passage opens its detail; 撤回删除 deletes it and its highlight", async () => {
      await fresh(browser);
      await openArtifact(browser, "总纲", "揭开失踪船队的去向");
      await waitFor(browser, async () => (await highlightSizes(browser))["ann-pending"] === 1, "not painted");
      const { start } = await textPoints(browser, CONTENT, "失踪船队");
      await clickAt(browser, { x: start.x + 4, y: start.y }, CONTENT);
      await waitFor(browser, () => visible(browser, ".ann-detail-card"), "no detail card");
      const card = await browser.execute(() => document.querySelector(".ann-detail-card").innerText);
      assert.match(card, /待处理/);
      assert.match(card, /前后矛盾/);
      assert.match(card, /意见：第二卷的卷末爽点和卷纲对不上/);
      await screenshot("annotations-detail-card");
      await clickButton(browser, ".ann-detail-card", "撤回删除");
      await waitForText(browser, "已撤回该标注");
      await waitFor(browser, async () => (await highlightSizes(browser))["ann-pending"] === 0, "the highlight stayed");
      assert.equal(await visible(browser, ".ann-detail-card"), false);
    });

    await t.test("a passage of 正文/第1章 is marked and painted in the reading view", async () => {
      await fresh(browser);
      await openArtifact(browser, "第1章 雾起", "沈潮提着邮包走下跳板");
      await dragOverText(browser, CONTENT, "沈潮提着邮包走下跳板");
      await waitFor(browser, () => visible(browser, ".ann-float-bar"), "no label bar");
      await clickButton(browser, ".ann-float-bar", "抽象设定");
      await waitForText(browser, "标注已挂上（待处理）");
      const [body] = await posted("/annotations");
      assert.equal(body.artifact_rel, "正文/第1章 雾起.md");
      await waitFor(browser, async () => (await highlightSizes(browser))["ann-pending"] === 1, "not painted");
    });

    await t.test("the drawer: clearing, and the hand-over to the assistant resolves the pending ones", async () => {
      await fresh(browser);
      await control("billing", { enabled: false });
      await openArtifact(browser, "总纲", "揭开失踪船队的去向");
      await openDrawer(browser);
      const count = await browser.execute(() => document.querySelectorAll(".ann-item").length);
      assert.equal(count, 6);
      await screenshot("annotations-drawer");
      await clickButton(browser, ".ann-drawer", "清空已解决");
      await waitForText(browser, "已清空 1 条");

      const volume = "# 第一卷 雾起\n\n本卷章号范围：第 1-3 章\n\n卷末爽点：雾一直没有散。";
      await control("workspace", { workspace_id: await bookId("雾岛归航"), files: { "卷纲/第1卷.md": volume } });
      await call("DELETE", "/__control/log");
      await clickButton(browser, ".ann-drawer", "把标注交给陪练（3）");
      await waitForText(browser, "1 条标注的原文已变化，转为已失效（不进任务包）");
      await waitFor(browser, async () => !(await visible(browser, ".ann-drawer")), "the drawer stayed");
      // The drawer closes as the hand-over begins; the task reaches the service after the send's own questions.
      let run;
      await waitFor(browser, async () => ([run] = await posted("/api/screenplay/generate/stream")).length > 0, "the task was never sent");
      assert.match(run.prompt, /\n\n<!-- annotation-ids: [A-Za-z0-9,-]+ -->$/);
      await waitFor(browser, async () => (await browser.execute(() => document.body.innerText)).includes("这是测试服务生成的回复"), "the run never showed");
      const userMessages = await browser.execute(() =>
        [...document.querySelectorAll("article.message.user")].map((article) => article.innerText),
      );

      await openArtifact(browser, "总纲", "揭开失踪船队的去向");
      await openDrawer(browser);
      await waitFor(
        browser,
        () =>
          browser.execute(() =>
            [...document.querySelectorAll(".ann-item")].some(
              (item) => item.innerText.includes("揭开失踪船队的去向") && item.querySelector(".ann-chip").textContent === "已解决",
            ),
          ),
        "总纲's pending annotation was never shown resolved",
      );
      // The user's message shows the task without its marker; the stand-in's reply echoes the prompt, marker and all.
      const task = userMessages.find((text) => text.includes("请按以下读者标注逐条修改对应产物"));
      assert.ok(task, "the task was never shown as the user's message");
      assert.doesNotMatch(task, /annotation-ids/);
    });

    await t.test("a hand-over whose dispatch answers after another book was opened runs nowhere: the writer is told, the task waits in the composer", async () => {
      await fresh(browser);
      await control("billing", { enabled: false });
      await openArtifact(browser, "总纲", "揭开失踪船队的去向");
      await openDrawer(browser);
      const book = await bookId("雾岛归航");
      // Held until the other book is open, so the dispatch is still out then however slow the machine.
      const dispatch = await service.hold({ method: "POST", path: `/api/workspaces/${book}/annotations/dispatch` });
      await call("DELETE", "/__control/log");
      await browser.execute(() => [...document.querySelectorAll(".ann-drawer button")].find((b) => b.textContent.startsWith("把标注交给陪练（"))?.click());
      await waitFor(browser, dispatch.holding, "the dispatch was never held");
      // The writer closes the drawer and opens the other book while the dispatch is out.
      await browser.execute(() => document.querySelector(".ann-drawer-overlay").click());
      await waitFor(browser, async () => !(await visible(browser, ".ann-drawer")), "the drawer stayed");
      await chooseWorkspace(browser, "空白的书");
      await waitForActiveWorkspace(browser, "空白的书");
      const early = await browser.execute(() => document.body.innerText);
      assert.ok(!early.includes("标注任务未能发出") && !early.includes("已交给陪练"), "a hand-over toast showed while the dispatch was out");
      await dispatch.release();
      await waitForText(browser, "标注任务未能发出，任务包已放入输入框，可在原对话中发送。");
      const composer = await browser.execute(() => document.querySelector("textarea.chat-input")?.value ?? "");
      assert.match(composer, /请按以下读者标注逐条修改对应产物[\s\S]*<!-- annotation-ids: [A-Za-z0-9,-]+ -->$/);
      assert.deepEqual(await posted("/api/screenplay/generate/stream"), []);
      assert.deepEqual(await posted("/api/threads"), []);
      assert.equal((await browser.execute(() => document.body.innerText)).includes("已交给陪练"), false);
    });

    // The service took the dispatch before the sign-out; its answer comes once the account has ended.
    await t.test("a hand-over whose dispatch answers after a sign-out leaves nothing for the next writer: no package, no toast", async () => {
      await fresh(browser);
      await control("billing", { enabled: false });
      await openArtifact(browser, "总纲", "揭开失踪船队的去向");
      await openDrawer(browser);
      const book = await bookId("雾岛归航");
      const task = "请按以下读者标注逐条修改对应产物\n\n<!-- annotation-ids: held -->";
      await control("fault", { method: "POST", path: `/api/workspaces/${book}/annotations/dispatch`, hold: true, status: 200, body: { message: task, invalidated: 0 }, times: 1 });
      await call("DELETE", "/__control/log");
      await browser.execute(() => [...document.querySelectorAll(".ann-drawer button")].find((b) => b.textContent.startsWith("把标注交给陪练（"))?.click());
      await waitFor(browser, async () => (await call("GET", "/__control/faults")).json.some((f) => f.held === 1), "the dispatch was never held");
      await browser.execute(() => document.querySelector(".ann-drawer-overlay").click());
      await waitFor(browser, async () => !(await visible(browser, ".ann-drawer")), "the drawer stayed");
      await signOut(browser);
      await control("fault/release", {});
      await waitFor(browser, async () => (await requests()).some((r) => r.path.endsWith("/annotations/dispatch") && r.status === 200), "the dispatch never answered");
      // The page has the answer: sampled a while, the sign-in page shows nothing of the hand-over.
      const seen = [];
      for (let i = 0; i < 20; i++) {
        seen.push(await browser.execute(() => document.body.innerText));
        await browser.pause(100);
      }
      for (const text of seen) assert.ok(!text.includes("标注任务未能发出") && !text.includes("已交给陪练"), "a hand-over toast showed after the sign-out");

      await signIn(browser, "second", "second-pass");
      await waitForPath(browser, "/");
      await expectOnlyOwn(browser, "第二人的书", ["雾岛归航", "标注任务未能发出", "已交给陪练"]);
      await waitFor(browser, () => browser.execute(() => document.querySelector("textarea.chat-input") !== null), "no composer");
      assert.equal(await browser.execute(() => document.querySelector("textarea.chat-input").value), "");
      assert.deepEqual(await posted("/api/screenplay/generate/stream"), []);
    });

    await t.test("重新框选 on the invalid chapter annotation takes the next selection as its anchor", async () => {
      await fresh(browser);
      await openArtifact(browser, "总纲", "揭开失踪船队的去向");
      await openDrawer(browser);
      await browser.execute(() => {
        const item = [...document.querySelectorAll(".ann-item")].find((i) => i.innerText.includes("正文/第1章 雾起.md"));
        [...item.querySelectorAll("button")].find((b) => b.textContent === "重新框选").click();
      });
      await waitForText(browser, "请在「正文/第1章 雾起」里划选新的文字段落");
      await waitForText(browser, "渡轮靠岸的时候", CONTENT);
      await dragOverText(browser, CONTENT, "雾正从海面上升起来");
      await waitForText(browser, "已重新框选，标注回到待处理");
      const updates = (await requests()).filter((r) => r.method === "PUT");
      assert.equal(updates.length, 1);
      assert.equal(JSON.parse(updates[0].body).reanchor.quote, "雾正从海面上升起来");
      assert.equal(await visible(browser, ".ann-float-bar"), false);
      await waitFor(browser, async () => (await highlightSizes(browser))["ann-pending"] === 1, "the re-anchored one was not painted");
    });

    await t.test("the highlights in the dark theme", async () => {
      await fresh(browser);
      await chooseTheme(browser, "深色");
      await openArtifact(browser, "总纲", "十年后回到雾岛的邮差");
      await waitFor(browser, async () => (await highlightSizes(browser))["ann-invalid"] === 1, "not painted");
      await screenshot("annotations-highlights-dark");
      await openDrawer(browser);
      await screenshot("annotations-drawer-dark");
      await chooseTheme(browser, "浅色").catch(() => undefined);
    });
  });
});
