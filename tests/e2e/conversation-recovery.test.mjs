// Stopping, continuing and retrying in the real window against the stand-in: the stop button ends a slow run
// through the service and leaves the stopped card, whose "↻ 继续" sends the prompt again; a failed run's
// "↻ 再试一次" does the same, and pressed twice while its budget check is held starts one run; a failed run's
// error toast lies clear of the composer's buttons.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { repoRoot } from "./lib/app.mjs";
import { useService } from "./lib/service.mjs";
import { element, sendPrompt, serviceControls, typePrompt, waitFor, waitForReply, withConversation } from "./lib/conversation.mjs";
import { expandRail, resize } from "./lib/pipeline.mjs";
import { pointTo } from "./lib/pointer.mjs";
import { coverOf } from "./lib/window.mjs";

const service = useService();
const svc = serviceControls(service);

const lastReply = "article.message.assistant:last-of-type";

// Until the engine's stop and retry are built (web/engine/stop.ts), its buttons do nothing: the test waits for them.
const engineStops = existsSync(path.join(repoRoot, "web/engine/stop.ts"));

test("stop, continue and retry", { skip: !engineStops && "the engine's stop and retry are not built yet" }, async (t) => {
  await withConversation(service, async (app) => {
    const { browser } = app;

    await t.test("stopping a slow run asks the service with its thread and trace and leaves the stopped card; ↻ 继续 sends the prompt again", async () => {
      // Held mid-reply until stopped: the stop lands on a run still going, however slowly this machine plays it.
      await svc.nextRun({ script: "held-stage" });
      await sendPrompt(browser, "慢慢写一段");
      await waitForReply(browser, "梳理题材");
      const [first] = await svc.streamRequests();
      await svc.clearLog();
      await (await element(browser, "button[aria-label='停止']")).click();
      const stop = await waitFor(
        async () => (await svc.requests()).find((r) => r.method === "POST" && r.path === "/api/screenplay/stop"),
        "no stop request reached the service",
      );
      assert.equal(stop.body.thread_id, first.body.thread_id);
      assert.match(stop.body.trace_id ?? "", /^tr-/);
      await element(browser, `${lastReply} .quelt-stopped`);
      await svc.clearLog();
      await svc.nextRun({ script: "stage-rows" });
      await (await browser.$(`${lastReply} button.quelt-retry-button`)).click();
      const again = await waitFor(async () => (await svc.streamRequests())[0], "↻ 继续 sent nothing");
      assert.equal(again.body.prompt, "慢慢写一段");
      assert.notEqual(again.body.message_id, first.body.message_id);
      await waitForReply(browser, "✓ 完成");
    });

    await t.test("a failed run's ↻ 再试一次 sends the same prompt with a new message id", async () => {
      await svc.billing({ enabled: false });
      await svc.clearLog();
      await sendPrompt(browser, "#run:run-error");
      await element(browser, `${lastReply} .quelt-failed`);
      const [failed] = await svc.streamRequests();
      await svc.clearLog();
      await (await browser.$(`${lastReply} button.quelt-retry-button`)).click();
      const again = await waitFor(async () => (await svc.streamRequests())[0], "↻ 再试一次 sent nothing");
      assert.equal(again.body.prompt, "#run:run-error");
      assert.notEqual(again.body.message_id, failed.body.message_id);
    });

    await t.test("↻ 再试一次 pressed twice while the budget check is held starts one run, the button busy meanwhile", async () => {
      await svc.billing({ enabled: false });
      await svc.clearLog();
      await sendPrompt(browser, "#run:run-error");
      await element(browser, `${lastReply} .quelt-failed`);
      const retry = `${lastReply} button.quelt-retry-button`;
      // The failed card shows before its run has ended (the stream's close comes after): the retry waits for that.
      await waitFor(() => browser.execute((s) => document.querySelector(s)?.disabled === false, retry), "the retry never became pressable");
      const check = await svc.hold({ method: "GET", path: "/api/me/billing" });
      await svc.clearLog();
      // Both presses land before the page draws again: the second finds the first one still being prepared.
      await browser.execute((s) => {
        const button = document.querySelector(s);
        button.click();
        button.click();
      }, retry);
      await waitFor(check.holding, "the budget check never reached the service");
      await waitFor(() => browser.execute((s) => document.querySelector(s)?.disabled === true, retry), "the retry never showed busy");
      assert.deepEqual(await svc.streamRequests(), [], "a run went out while the budget check was held");
      await check.release();
      await waitFor(async () => (await svc.streamRequests()).length > 0, "↻ 再试一次 sent nothing");
      await element(browser, `${lastReply} .quelt-failed`);
      await waitFor(() => browser.execute((s) => document.querySelector(s)?.disabled === false, retry), "the retry stayed busy");
      const runs = await svc.streamRequests();
      assert.equal(runs.length, 1, `${runs.length} runs for one retry`);
      assert.equal(runs[0].body.prompt, "#run:run-error");
    });

    await t.test("a failed run's error toast leaves the send and the stop button clickable, in the smallest, the usual and a wide window", async () => {
      const toast = '[data-sonner-toast][data-type="error"]';
      const running = "button[aria-label='停止']";
      // A toast lives a few seconds; the pointer resting on it holds it (and opens the stack) for as long as the
      // buttons are checked. On a slow machine it may be gone before the pointer gets there: another is raised.
      const holdToast = async (layout) => {
        for (let attempt = 1; ; attempt++) {
          await sendPrompt(browser, "#run:http-500");
          await element(browser, toast);
          const at = await browser.execute(async (s) => {
            const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
            for (let last = "", now = ""; ; last = now) {
              // The newest toast is the front one; older ones of the stack may be on their way out.
              const shown = document.querySelector(`${s}[data-front="true"]:not([data-removed="true"])`);
              if (!shown) return null;
              const box = shown.getBoundingClientRect();
              now = JSON.stringify(box);
              if (now === last) return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
              await frame();
              await frame();
            }
          }, toast);
          if (at) await pointTo(browser, at);
          const held = await browser.execute((s) => !!document.querySelector(`${s}[data-expanded="true"]`), toast);
          if (held) return;
          assert.ok(attempt < 3, `${layout}: no toast stayed long enough to be held`);
        }
      };
      for (const [layout, width, height, railOpen] of [
        ["the smallest window", 1024, 700, false],
        ["the usual window", 1440, 900, false],
        ["a wide window with the rail expanded", 1600, 900, true],
      ]) {
        await resize(browser, width, height);
        if (railOpen) await expandRail(browser);
        await holdToast(layout);
        await svc.nextRun({ script: "held-stage" });
        const before = await svc.lastLogged();
        await typePrompt(browser, "#run:held-stage", { pointer: false });
        assert.equal(await coverOf(browser, await browser.$("button.send-button")), null, `${layout}: the send button`);
        await browser.keys("Enter");
        const stop = await element(browser, running);
        assert.equal(await coverOf(browser, stop), null, `${layout}: the stop button`);
        assert.ok(await browser.$(toast).isExisting(), `${layout}: the toast was gone before the buttons were checked`);
        // The stop button shows as the send begins; its request reaches the service a moment later.
        const sent = await waitFor(async () => (await svc.streamRequestsAfter(before)).at(-1), `${layout}: the prompt was never sent`);
        await svc.release(sent.body.thread_id);
        await waitFor(async () => !(await browser.$(running).isExisting()), `${layout}: the held run never ended`);
      }
      await pointTo(browser, { x: 0, y: 0 });
      await resize(browser, 1440, 900);
    });
  });
});
