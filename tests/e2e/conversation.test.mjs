// The writing conversation through the real window against the stand-in: a new book's guide, the first prompt
// creating its thread and streaming a reply with its rows and cards, the composer's keys, a choice interview
// answered on its run, and the failed and stopped cards. Screenshots of every card in both themes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useService } from "./lib/service.mjs";
import {
  clearPrompt,
  element,
  lastReplyText,
  listAtBottom,
  promptText,
  sendPrompt,
  serviceControls,
  themeShots,
  typePrompt,
  waitFor,
  waitForReply,
  withConversation,
} from "./lib/conversation.mjs";

const service = useService();
const svc = serviceControls(service);

const count = (browser, selector) => browser.execute((s) => document.querySelectorAll(s).length, selector);

test("the main road: guide, first prompt, live reply, composer, interview, failed and stopped cards", async (t) => {
  await withConversation(service, async (app) => {
    const { browser } = app;
    let threadId = "";

    await t.test("a new book shows the guide; a chip fills the composer and sends nothing", async () => {
      await element(browser, '[data-testid="stage-guide"]');
      assert.equal(await count(browser, ".stage-guide-chip"), 2);
      await svc.clearLog();
      await (await browser.$("button=我想写一个都市逆袭的故事")).click();
      assert.equal(await promptText(browser), "我想写一个都市逆袭的故事");
      assert.deepEqual(await svc.streamRequests(), []);
      await themeShots(app, "conversation-guide");
      await clearPrompt(browser);
    });

    await t.test("the first prompt creates the thread, sends one stream request and shows the booting bubble, then the reply", async () => {
      await svc.clearLog();
      await svc.nextRun({ script: "held-boot" });
      await sendPrompt(browser, "写一个失忆编剧的故事");
      await element(browser, "article.message.assistant .quelt-booting");
      // The pair shows before its thread is created and its stream asked for.
      const streams = await waitFor(async () => {
        const sent = await svc.streamRequests();
        return sent.length > 0 && sent;
      }, "no stream request was sent");
      assert.equal(streams.length, 1);
      const log = await svc.requests();
      assert.equal(log.filter((r) => r.method === "POST" && r.path === "/api/threads").length, 1);
      const body = streams[0].body;
      assert.equal(body.prompt, "写一个失忆编剧的故事");
      assert.match(body.message_id, /^u-/);
      assert.equal(body.billing_protocol, 2);
      assert.equal(typeof body.billing_budget, "number");
      threadId = body.thread_id;
      assert.ok(await listAtBottom(browser), "the list sits at its bottom");
      assert.equal(await promptText(browser), "");
      await themeShots(app, "conversation-booting");
      await svc.release(threadId);
      await waitForReply(browser, "✓ 完成 · 1 轮 · 耗时");
      await element(browser, "article.message.assistant .quelt-delivery");
      const reply = await lastReplyText(browser);
      assert.match(reply, /故事40从雨夜开始，/);
      await themeShots(app, "conversation-delivering");
    });

    await t.test("a run held mid-way shows the live card with its rows; a draft typed meanwhile outlives the run", async () => {
      await svc.nextRun({ script: "held-stage" });
      await sendPrompt(browser, "#run:held-stage");
      // The live card is open on the run's rows while the text streams.
      const rows = () =>
        browser.execute(() => {
          const last = [...document.querySelectorAll("article.message.assistant")].at(-1);
          const detail = last.querySelector(".exec-status-detail");
          return {
            reasoning: !!detail?.querySelector(".quelt-thought-row"),
            subagent: !!detail?.querySelector(".quelt-subagent-row"),
            tool: !!detail?.querySelector("[class*='quelt-tool-row']"),
            text: !!last.querySelector(".quelt-text-row"),
          };
        });
      await waitFor(async () => Object.values(await rows()).every(Boolean), "the live card never showed its rows");
      assert.ok(await browser.$("button[aria-label='停止']").isExisting(), "the stop button stands in for send");
      await themeShots(app, "conversation-thinking");
      await typePrompt(browser, "下一章的草稿");
      await svc.release(threadId);
      await waitFor(async () => (await count(browser, "article.message.assistant .quelt-delivery")) === 2, "the second run never finished");
      assert.equal(await promptText(browser), "下一章的草稿");
    });

    await t.test("Shift+Enter adds a line; a fourth line brings the expand button", async () => {
      await clearPrompt(browser);
      await typePrompt(browser, "第一行");
      for (const line of ["第二行", "第三行", "第四行"]) {
        await browser.keys(["Shift", "Enter"]);
        await typePrompt(browser, line);
      }
      assert.equal(await promptText(browser), "第一行\n第二行\n第三行\n第四行");
      assert.equal((await svc.streamRequests()).length, 2, "Shift+Enter sent nothing");
      const expand = await element(browser, "button[aria-label='扩大输入框']");
      await expand.click();
      await element(browser, ".chat-input-wrap.expanded");
      await element(browser, "button[aria-label='缩小输入框']");
      await themeShots(app, "conversation-composer-expanded");
      await clearPrompt(browser);
    });

    await t.test("a choice interview answered with 女 resumes its run; the earlier card reads ✓ 已拍板", async () => {
      await svc.nextRun({ script: "interview-choice" });
      await sendPrompt(browser, "先确认设定");
      await element(browser, "article.message.assistant .interview-options");
      assert.equal(await (await browser.$("textarea.chat-input")).getAttribute("placeholder"), "请在上方拍板卡选择并提交");
      await themeShots(app, "conversation-asking-interview");
      const asked = (await svc.streamRequests()).at(-1);
      const { cookie } = await svc.call("POST", "/api/auth/login", { body: { username: "writer", password: "writer-pass" } });
      const state = (await svc.call("GET", `/api/threads/${encodeURIComponent(threadId)}/run-state`, { cookie })).json;
      assert.equal(state.status, "awaiting_input");
      await svc.clearLog();
      await (await browser.$(".interview-option*=女")).click();
      await (await browser.$("button.interview-submit")).click();
      await waitForReply(browser, "好的，主角定为你选的性别");
      const [resume] = await svc.streamRequests();
      assert.equal(resume.body.resume, "女");
      assert.equal(resume.body.trace_id, state.trace_id, "the answer names its run");
      assert.notEqual(resume.body.message_id, asked.body.message_id);
      await waitFor(async () => (await browser.execute(() => document.body.innerText.includes("✓ 已拍板"))), "the answered card never read ✓ 已拍板");
      await themeShots(app, "conversation-answered");
    });

    await t.test("with billing off a failing run shows the failed card, and a run out of credit the stopped card", async () => {
      await svc.billing({ enabled: false });
      await sendPrompt(browser, "#run:run-error");
      await element(browser, "article.message.assistant:last-of-type .quelt-failed");
      await themeShots(app, "conversation-failed");
      await sendPrompt(browser, "#run:credit-exhausted");
      await element(browser, "article.message.assistant:last-of-type .quelt-stopped");
      await themeShots(app, "conversation-stopped");
    });
  });
});
