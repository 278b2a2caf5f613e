// Stopping, continuing and retrying in the real window against the stand-in: the stop button ends a slow run
// through the service and leaves the stopped card, whose "↻ 继续" sends the prompt again; a failed run's
// "↻ 再试一次" does the same.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { repoRoot } from "./lib/app.mjs";
import { useService } from "./lib/service.mjs";
import { element, sendPrompt, serviceControls, waitFor, waitForReply, withConversation } from "./lib/conversation.mjs";

const service = useService();
const svc = serviceControls(service);

const lastReply = "article.message.assistant:last-of-type";
// Until the engine's stop and retry are built (web/engine/stop.ts), its buttons do nothing: the test waits for them.
const engineStops = existsSync(path.join(repoRoot, "web/engine/stop.ts"));

test("stop, continue and retry", { skip: !engineStops && "the engine's stop and retry are not built yet" }, async (t) => {
  await withConversation(service, async (app) => {
    const { browser } = app;

    await t.test("stopping a slow run asks the service with its thread and trace and leaves the stopped card; ↻ 继续 sends the prompt again", async () => {
      await svc.nextRun({ script: "slow-stage" });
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
  });
});
