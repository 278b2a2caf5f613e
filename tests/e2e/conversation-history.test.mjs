// The stage history, the repair mode and the review cards through the real window against the stand-in: a
// book's older threads listed from the stage bar, one read back, one deleted; the character-card repair; a
// waiting review of each kind. Screenshots in both themes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useService } from "./lib/service.mjs";
import { chooseWorkspace, waitForActiveWorkspace, waitForText } from "./lib/window.mjs";
import { element, serviceControls, themeShots, waitFor, withConversation } from "./lib/conversation.mjs";

const service = useService();
const svc = serviceControls(service);

const rowNames = (browser) =>
  browser.execute(() => [...document.querySelectorAll(".stage-history-item-main")].map((b) => b.textContent));

test("stage history, repair mode and review cards", async (t) => {
  await withConversation(service, async (app) => {
    const { browser } = app;
    await chooseWorkspace(browser, "雾港来信");
    await waitForActiveWorkspace(browser, "雾港来信");

    await t.test("the theme stage's history lists the other threads; one opens read-only; one is deleted", async () => {
      const link = await element(browser, "button[title='查看主题阶段的历史对话']");
      await waitFor(async () => (await link.isEnabled()), "the stage bar never offered the theme's history");
      await link.click();
      await waitForText(browser, "主题阶段历史", ".stage-history-title");
      await waitFor(async () => (await rowNames(browser)).length === 3, "the three older threads were not listed");
      assert.deepEqual((await rowNames(browser)).sort(), ["人物对话", "正文对话", "题材讨论"].sort());
      assert.equal(await browser.$(".chat-composer").isExisting(), false);
      await themeShots(app, "conversation-history-list");

      await (await browser.$("button.stage-history-item-main=题材讨论")).click();
      await waitForText(browser, "帮我定下题材：失忆编剧", ".stage-history-messages");
      await waitForText(browser, "该对话已归档，不能继续。");
      await themeShots(app, "conversation-history-thread");
      await (await browser.$("button=← 返回主题历史")).click();

      await svc.clearLog();
      await (await element(browser, "button[aria-label='删除 人物对话']")).click();
      await waitForText(browser, "删除历史对话「人物对话」？", "[role=dialog]");
      await (await browser.$("button.modal-confirm")).click();
      await waitFor(async () => !(await rowNames(browser)).includes("人物对话"), "the deleted row stayed");
      const deletes = (await svc.requests()).filter((r) => r.method === "DELETE" && r.path.startsWith("/api/threads/"));
      assert.equal(deletes.length, 1);

      await (await browser.$("button=← 返回当前对话")).click();
      await element(browser, ".chat-composer");
      assert.equal(await browser.$(".stage-history").isExisting(), false);
    });

    await t.test("the repair mode: banner, placeholder, no mode toggle; 返回写作 ends it", async () => {
      await (await browser.$("button*=重做人物卡")).click();
      await waitForText(browser, "正在重做人物卡。请说明人物和重做要求。");
      const area = await browser.$("textarea.chat-input");
      assert.equal(await area.getAttribute("placeholder"), "请输入人物姓名和重做要求");
      assert.equal(await browser.$(".chat-input-wrap .mode-toggle").isExisting(), false);
      await themeShots(app, "conversation-repair");
      await (await browser.$("button=返回写作")).click();
      await waitFor(async () => !(await browser.$(".character-repair-banner").isExisting()), "the banner stayed");
      assert.ok(await browser.$(".chat-input-wrap .mode-toggle").isExisting());
    });

    for (const [book, kind] of [["审阅：阶段", "stage"], ["审阅：批次", "batch"], ["审阅：文风", "style"]]) {
      await t.test(`a waiting ${kind} review shows its card`, async () => {
        await chooseWorkspace(browser, book);
        await waitForActiveWorkspace(browser, book);
        await element(browser, "article.message.assistant [data-testid='review-card']");
        assert.equal(await browser.$("textarea.chat-input").getAttribute("placeholder"), "请在上方拍板卡选择并提交");
        await themeShots(app, `conversation-asking-review-${kind}`);
      });
    }
  });
});
