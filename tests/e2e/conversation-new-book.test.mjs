// A run goes on in its own thread while the writer starts another book: it reads its stream to the end, its whole
// reply reaches the thread's cache while another book is shown, is what the thread shows on the way back, and is
// what the app shows from the cache after a restart.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makeDataHome } from "./lib/app.mjs";
import { useService } from "./lib/service.mjs";
import { lastReplyText, sendPrompt, serviceControls, storeOf, waitFor, waitForReply } from "./lib/conversation.mjs";
import { chooseWorkspace, removeDataHome, signIn, waitForActiveWorkspace, waitForPath, withApp } from "./lib/window.mjs";

const WAIT = 30000;
const service = useService();
const svc = serviceControls(service);

const LAST_PIECE = "故事40从雨夜开始，";
const DONE = "✓ 完成";

test("a run keeps streaming into its book while another book is created; its whole reply shows there, also after a restart", async () => {
  await svc.reset("conversation");
  const dataHome = await makeDataHome();
  let key = "";
  try {
    await withApp(
      dataHome,
      async ({ browser, dataDir }) => {
        await signIn(browser, "writer", "writer-pass");
        await waitForPath(browser, "/");
        await waitForActiveWorkspace(browser, "新书");
        await svc.nextRun({ script: "held-stage" });
        await sendPrompt(browser, "写一个失忆编剧的故事");
        await waitForReply(browser, "故事1从雨夜开始");
        const [sent] = await svc.streamRequests();
        const threadId = sent.body.thread_id;

        await (await browser.$('[aria-label="新建作品"]')).click();
        const input = await browser.$('input[placeholder="请输入新剧本名"]');
        await input.waitForDisplayed({ timeout: WAIT });
        await input.clearValue();
        await input.setValue("另一本书");
        await (await browser.$('[role="dialog"] button[type="submit"]')).click();
        await waitForActiveWorkspace(browser, "另一本书");
        await waitForReply(browser, "我们开始新的故事吧～");

        // The rest of the run streams while the other book is shown; its end reaches the thread's cache.
        await svc.release(threadId);
        const { workspaces } = (await (await svc.client())("GET", "/api/init")).json;
        key = `msg:${workspaces.find((w) => w.title === "新书").workspace_id}:${threadId}`;
        await waitFor(async () => {
          const reply = (await storeOf(dataDir))[key]?.messages?.at(-1);
          return reply?.status === "completed" && reply.content.includes(LAST_PIECE);
        }, "the finished reply never reached its thread's cache", WAIT);
        assert.ok((await lastReplyText(browser)).includes("我们开始新的故事吧～"), "the new book kept its own greeting");

        await chooseWorkspace(browser, "新书");
        await waitForActiveWorkspace(browser, "新书");
        await waitForReply(browser, LAST_PIECE);
        assert.ok((await lastReplyText(browser)).includes(DONE), "the reply reads as finished");
      },
      { serverUrl: service.url },
    );

    await svc.clearLog();
    await withApp(dataHome, async ({ browser }) => {
      await waitForPath(browser, "/");
      await waitForActiveWorkspace(browser, "新书");
      await waitForReply(browser, LAST_PIECE);
      assert.ok((await lastReplyText(browser)).includes(DONE), "the reply reads as finished after the restart");
      const threadId = key.split(":").at(-1);
      const reads = (await svc.requests()).filter((r) => r.path === `/api/threads/${encodeURIComponent(threadId)}/conversation`);
      assert.deepEqual(reads, [], "the reply came from the cache, not from the service");
    });
  } finally {
    await removeDataHome(dataHome);
  }
});
