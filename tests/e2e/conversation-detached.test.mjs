// A billed run whose stream is cut off goes on in the service: the page shows it detached and watches its billing
// operation. Closed and started again, the app reads the thread back from its cache and takes the watch up, so
// once the service's task ends its finished reply shows, and nothing is sent again.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makeDataHome } from "./lib/app.mjs";
import { useService } from "./lib/service.mjs";
import { lastReplyText, sendPrompt, serviceControls, storeOf, waitFor, waitForReply } from "./lib/conversation.mjs";
import { removeDataHome, signIn, waitForActiveWorkspace, waitForPath, waitForText, withApp } from "./lib/window.mjs";

const WAIT = 30000;
const service = useService();
const svc = serviceControls(service);

const PROMPT = "写一个失忆编剧的故事";
const LAST_PIECE = "故事40从雨夜开始，";
const DONE = "✓ 完成";
const DETACHED = "正在重新查询结果，请勿重复发送。";

test("a billed reply cut off before a restart: the app started again shows the service's finished reply", async () => {
  await svc.reset("conversation");
  const dataHome = await makeDataHome();
  let threadId = "";
  try {
    await withApp(
      dataHome,
      async ({ browser, dataDir }) => {
        await signIn(browser, "writer", "writer-pass");
        await waitForPath(browser, "/");
        await waitForActiveWorkspace(browser, "新书");
        // The stream breaks after the first piece of text; the service's task goes on, held before its end.
        await svc.nextRun({ script: "stage-rows", cut_after: "text-delta", cut: "destroy", hold_after: "text-end" });
        await sendPrompt(browser, PROMPT);
        const [sent] = await waitFor(async () => {
          const requests = await svc.streamRequests();
          return requests.length > 0 && requests;
        }, "the prompt never reached the service");
        threadId = sent.body.thread_id;
        const key = await waitFor(
          async () => Object.keys(await storeOf(dataDir)).find((k) => k.startsWith("msg:") && k.endsWith(`:${threadId}`)),
          "the thread never reached the cache",
        );
        await waitFor(async () => (await storeOf(dataDir))[key]?.messages?.at(-1)?.billingDetached === true, "the cut reply was never cached detached", WAIT);
      },
      { serverUrl: service.url },
    );

    await svc.clearLog();
    await withApp(dataHome, async ({ browser }) => {
      await waitForPath(browser, "/");
      await waitForActiveWorkspace(browser, "新书");
      await waitForText(browser, PROMPT, "article.message.user");
      // The service's task is still held: nothing is settled yet.
      assert.ok(!(await lastReplyText(browser)).includes(DONE), "the reply read as finished while its task was still running");
      await svc.release(threadId);
      await waitForReply(browser, LAST_PIECE, WAIT);
      const text = await lastReplyText(browser);
      assert.ok(text.includes(DONE), "the reply reads as finished");
      assert.ok(!text.includes(DETACHED), "the reply still reads as detached");
      assert.deepEqual(await svc.streamRequests(), [], "nothing was sent again");
    });
  } finally {
    await removeDataHome(dataHome);
  }
});
