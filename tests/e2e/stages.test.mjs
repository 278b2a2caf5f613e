// Stage threads, stage changes and writing modes in the real window against the stand-in's `stages` seed: the
// first prompt's thread bound to its stage (in the per-user store file), the transition card and its stage
// change (locked while the service answers), the stage history, a restart, the mode toggle, the batch and stage
// reviews, a jump back from the artifacts panel's stage bar, and a stage change made while the book's load after the
// settings page is still out. Screenshots of the transition card and the stage bar in both themes go to the test
// output.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { settle } from "./lib/app.mjs";
import { useService } from "./lib/service.mjs";
import { click, openSettings, waitForPath } from "./lib/window.mjs";
import {
  BOOKS,
  WAIT,
  bothThemes,
  send,
  serviceOf,
  textAt,
  waitFor,
  waitForRunEnd,
  waitForRunStart,
  withBook,
} from "./lib/pipeline.mjs";

const service = useService();
const svc = serviceOf(service);

const enc = encodeURIComponent;

/** The per-user store file's entries (written a moment after each change). */
async function storeFile(dataDir) {
  const text = await readFile(path.join(dataDir, "sessions", "writer.store"), "utf8").catch(() => "{}");
  return JSON.parse(text);
}

/** The calls of the log after `from`, as "METHOD path" with their bodies. */
const calls = (log, wanted) => log.filter((r) => wanted.some(([method, p]) => r.method === method && (typeof p === "string" ? r.path === p : p.test(r.path))));

test("stage threads: the first prompt's binding, the transition card, the stage change, history and restart", async () => {
  await withBook(service, BOOKS.theme, async ({ browser, screenshot, dataDir }, book) => {
    const ws = enc(book.id);
    // Slow enough to be seen in progress: an unpaced run can end before the first look.
    await svc.control("stream", { delayMs: 300 });
    await send(browser, "帮我定主题：一封迟到的信");
    await waitForRunStart(browser);
    await waitForRunEnd(browser);
    const first = (await svc.books())[BOOKS.theme].threads[0].thread_id;
    await waitFor(browser, async () => (await storeFile(dataDir))[`stageMeta:${book.id}:${first}`]?.stage === "theme", "the first thread was never bound to theme");

    const card = await browser.$('[data-testid="stage-transition-card"]');
    await card.waitForDisplayed({ timeout: WAIT });
    assert.equal(await textAt(browser, ".stage-transition-title"), "主题已齐全，可进入总纲");
    await bothThemes(browser, screenshot, "stage-transition-card");

    // While the stage call waits, nothing can be sent. The composer is open once the run has ended, and the call
    // is held until the lock has been seen.
    const locked = () =>
      browser.execute(() => {
        const input = document.querySelector("textarea.chat-input");
        const button = document.querySelector("button.send-button");
        return (!input || input.disabled) || (!button || button.disabled);
      });
    await waitFor(browser, async () => !(await locked()), "the composer never opened after the run");
    const stageCall = await svc.hold({ method: "PUT", path: `/api/workspaces/${ws}/writing/stage` });
    await svc.clearLog();
    await (await browser.$("button.stage-transition-primary")).click();
    await waitFor(browser, stageCall.holding, "the stage change never reached the service");
    await waitFor(browser, locked, "the composer is not locked while the stage change waits");
    await stageCall.release();
    await card.waitForDisplayed({ timeout: WAIT, reverse: true });
    const log = await svc.requests();
    const changed = calls(log, [["PUT", `/api/workspaces/${ws}/writing/stage`], ["POST", "/api/threads"]]);
    assert.deepEqual(changed.map((r) => [r.method, r.body]), [
      ["PUT", { stage: "outline" }],
      ["POST", { session_name: "总纲对话", workspace_id: book.id }],
    ]);
    await waitFor(browser, async () => (await textAt(browser, ".stage-bar-step.current")).includes("总纲"), "the stage bar never marked 总纲");

    // 主题's history lists the first thread by its stage and binding time.
    await (await browser.$("button.stage-bar-name=主题")).click();
    await waitFor(browser, async () => /主题 · \d\d-\d\d \d\d:\d\d/.test(await textAt(browser, "body")), "主题's history never listed the first thread");

    // "重新开始" opens another 总纲对话 and leaves the previous one filed under 总纲.
    const outlineThread = (await svc.books())[BOOKS.theme].threads[0].thread_id;
    await svc.clearLog();
    await (await browser.$("button.stage-bar-restart")).click();
    await waitFor(browser, async () => (await svc.books())[BOOKS.theme].threads.length === 3, "no new thread");
    const restarted = calls(await svc.requests(), [["POST", "/api/threads"]]);
    assert.deepEqual(restarted.map((r) => r.body.session_name), ["总纲对话"]);
    const stored = await storeFile(dataDir);
    assert.equal(stored[`stageMeta:${book.id}:${outlineThread}`]?.stage, "outline");
  });
});

test("coming back from the settings page while 进入总纲 is confirmed: the book's late answer brings back neither 主题 nor its thread", async () => {
  await withBook(service, BOOKS.theme, async ({ browser, notifications }, book) => {
    const ws = enc(book.id);
    await send(browser, "帮我定主题：一封迟到的信");
    await waitForRunEnd(browser);
    const card = await browser.$('[data-testid="stage-transition-card"]');
    await card.waitForDisplayed({ timeout: WAIT });
    await waitFor(browser, async () => (await notifications()).length === 1, "主题's stage-ready notification never came");

    // The book as it stands now, answered late: its read began before the stage change below, and is held until
    // the change has been made.
    const client = await svc.client();
    const before = (await client("GET", `/api/workspaces/${ws}/bootstrap`)).json;
    const load = await svc.hold({ method: "GET", path: `/api/workspaces/${ws}/bootstrap`, status: 200, body: before });

    await openSettings(browser);
    await click(browser, "a.settings-back");
    await waitForPath(browser, "/");
    await waitFor(browser, load.holding, "the book's load never reached the service");
    const loading = () => browser.execute(() => document.querySelector(".sidebar-tree-status")?.textContent === "人物卡加载中…");
    await waitFor(browser, loading, "the book's load never showed");
    await card.waitForDisplayed({ timeout: WAIT });
    await (await browser.$("button.stage-transition-primary")).click();
    await waitFor(browser, async () => (await textAt(browser, ".stage-bar-step.current")).includes("总纲"), "the stage bar never marked 总纲");
    assert.equal(await loading(), true, "the book's load answered before the stage change: nothing here was late");

    await load.release();
    await waitFor(browser, async () => !(await loading()), "the book's load never ended");
    await settle(browser);
    assert.match(await textAt(browser, ".stage-bar-step.current"), /总纲/);
    assert.equal(await browser.$('[data-testid="stage-transition-card"]').isExisting(), false, "a transition card came back");
    // The new thread, still empty: the guide of the outline stage.
    assert.equal(await textAt(browser, ".stage-guide-text"), "主题已定，开始搭故事骨架");
    assert.equal((await notifications()).length, 1, "主题's stage-ready notification came again");
  });
});

test("modes and reviews: the mode toggle, a batch review's 继续写 3 章, a stage review's 确认通过", async () => {
  await withBook(service, BOOKS.outline, async ({ browser }, outline) => {
    const toggle = await browser.$("button.mode-toggle");
    await toggle.waitForEnabled({ timeout: WAIT });
    await svc.clearLog();
    await toggle.click();
    await waitFor(browser, async () => (await textAt(browser, "button.mode-toggle")).includes("自动完成"), "the toggle never read 自动完成");
    const modeCalls = calls(await svc.requests(), [["PUT", `/api/workspaces/${enc(outline.id)}/writing/mode`]]);
    assert.deepEqual(modeCalls.map((r) => r.body), [{ mode: "auto", stage: "outline" }]);

    // A batch review: the text stage to auto with the batch size, then the answer.
    await send(browser, "#run:review-batch");
    await waitForRunEnd(browser);
    const count = await browser.$('input[aria-label="章数"]');
    await count.waitForEnabled({ timeout: WAIT });
    await count.setValue("3");
    await svc.clearLog();
    await (await browser.$("button.review-primary=继续写 3 章")).click();
    await waitFor(browser, async () => calls(await svc.requests(), [["POST", "/api/screenplay/generate/stream"]]).length > 0, "no answer was sent");
    const log = await svc.requests();
    const batch = calls(log, [["PUT", `/api/workspaces/${enc(outline.id)}/writing/mode`], ["POST", "/api/screenplay/generate/stream"]]);
    assert.deepEqual(batch[0].body, { batch_size: 3, mode: "auto", stage: "text" });
    assert.equal(batch[1].body.resume, "继续写 3 章");
    await waitForRunEnd(browser);
  });

  await withBook(service, BOOKS.theme, async ({ browser }, theme) => {
    await send(browser, "#run:review-stage");
    await waitForRunEnd(browser);
    const approve = await browser.$("button.review-primary=确认通过");
    await approve.waitForEnabled({ timeout: WAIT });
    await svc.clearLog();
    await approve.click();
    await waitFor(browser, async () => calls(await svc.requests(), [["POST", "/api/screenplay/generate/stream"]]).length > 0, "no answer was sent");
    const log = await svc.requests();
    const steps = calls(log, [["POST", `/api/workspaces/${enc(theme.id)}/writing/stage/advance`], ["POST", "/api/threads"], ["POST", "/api/screenplay/generate/stream"]]);
    assert.deepEqual(steps.map((r) => r.path), [`/api/workspaces/${enc(theme.id)}/writing/stage/advance`, "/api/threads", "/api/screenplay/generate/stream"]);
    assert.equal(steps[0].body.review_id, "rv-1");
    assert.match(steps[0].body.trace_id, /^tr-/);
    assert.equal(steps[1].body.session_name, "总纲对话");
    assert.equal(steps[2].body.prompt, "确认通过");
    await waitForRunEnd(browser);
  });
});

test("the artifacts panel's stage bar: two clicks on a done step go back to that stage in a new thread", async () => {
  await withBook(service, BOOKS.outline, async ({ browser, screenshot }, book) => {
    await (await browser.$(".sidebar-tree-item=主题")).click();
    const bar = await browser.$(".pipeline-stage-bar");
    await bar.waitForDisplayed({ timeout: WAIT });
    await bothThemes(browser, screenshot, "pipeline-stage-bar");
    await svc.clearLog();
    const step = await browser.$('button.pipeline-step-jump[aria-label="回到主题（段间切换需确认）"]');
    await step.click();
    await waitFor(browser, async () => (await textAt(browser, ".pipeline-step.armed")).includes("回主题？"), "the step never armed");
    await screenshot("pipeline-stage-bar-armed");
    await (await browser.$('button.pipeline-step-jump[aria-label="再点一次确认回到「主题」"]')).click();
    await waitFor(browser, async () => calls(await svc.requests(), [["POST", "/api/threads"]]).length > 0, "no thread was opened");
    const steps = calls(await svc.requests(), [["PUT", `/api/workspaces/${enc(book.id)}/writing/stage`], ["POST", "/api/threads"]]);
    assert.deepEqual(steps.map((r) => [r.method, r.body]), [
      ["PUT", { stage: "theme" }],
      ["POST", { session_name: "主题对话", workspace_id: book.id }],
    ]);
  });
});
