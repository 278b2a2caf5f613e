// A prompt sent while the opened thread's history is still being read from the service, or after that read
// failed: the reply goes after that history, and after a restart the thread shows the history and the new pair
// together.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { makeDataHome } from "./lib/app.mjs";
import { useService } from "./lib/service.mjs";
import { promptText, sendPrompt, serviceControls, waitFor } from "./lib/conversation.mjs";
import { click, removeDataHome, signIn, textOf, waitForPath, waitForText, withApp } from "./lib/window.mjs";

const WAIT = 30000;
const enc = encodeURIComponent;
const service = useService();
const svc = serviceControls(service);

const userBubbles = (browser) =>
  browser.execute(() => [...document.querySelectorAll("article.message.user .message-content")].map((a) => a.innerText.trim()));
const assistantTexts = (browser) =>
  browser.execute(() => [...document.querySelectorAll("article.message.assistant")].map((a) => a.innerText.trim()));
const toastTexts = (browser) => browser.execute(() => [...document.querySelectorAll("[data-sonner-toast]")].map((t) => t.innerText.trim()));
const storeOf = async (dataDir) => JSON.parse(await readFile(path.join(dataDir, "sessions", "writer.store"), "utf8").catch(() => "{}"));

test("a prompt sent during a slow history read keeps the history, also after a restart", async () => {
  await svc.reset("engine");
  const client = await svc.client();
  const book = (await client("GET", "/api/init")).json.workspaces.find((w) => w.title === "引擎之书");
  const threads = (await client("GET", `/api/workspaces/${enc(book.workspace_id)}/bootstrap`)).json.threads;
  // The newest thread is the one the app opens; its one run is the history.
  const opened = threads.find((t) => t.session_name === "断线的对话");
  const conversationPath = `/api/threads/${enc(opened.thread_id)}/conversation`;
  await svc.fault({ method: "GET", path: conversationPath, delayMs: 4000, times: 1 });
  const dataHome = await makeDataHome();
  try {
    await withApp(
      dataHome,
      async ({ browser, dataDir }) => {
        await signIn(browser, "writer", "writer-pass");
        await waitForPath(browser, "/");
        await waitFor(async () => (await svc.requests()).some((r) => r.path === conversationPath), "the thread's history was never asked for", WAIT);
        await sendPrompt(browser, "#run:legacy-text");
        const shown = await waitFor(async () => {
          const bubbles = await userBubbles(browser);
          // The windowed list lays an article out before it shows it: its text reads empty until then.
          return bubbles.length === 2 && bubbles.every(Boolean) ? bubbles : null;
        }, "the history and the new prompt were not shown together", WAIT);
        assert.deepEqual(shown, ["#run:stage-rows", "#run:legacy-text"]);
        const key = `msg:${book.workspace_id}:${opened.thread_id}`;
        await waitFor(async () => {
          const messages = (await storeOf(dataDir))[key]?.messages ?? [];
          return messages.length === 4 && messages.at(-1).status === "completed";
        }, "the cache never held the history and the finished pair", WAIT);
      },
      { serverUrl: service.url },
    );

    await withApp(dataHome, async ({ browser }) => {
      await waitForPath(browser, "/");
      const shown = await waitFor(async () => {
        const bubbles = await userBubbles(browser);
        return bubbles.length >= 2 && bubbles.every(Boolean) ? bubbles : null;
      }, "the restarted app showed no conversation", WAIT);
      assert.deepEqual(shown, ["#run:stage-rows", "#run:legacy-text"]);
    });
  } finally {
    await svc.clearFaults();
    await removeDataHome(dataHome);
  }
});

test("a failed history read shows as a failure: loaded again, it comes; a prompt sent there goes after it, also after a restart", async () => {
  await svc.reset("engine");
  const client = await svc.client();
  const book = (await client("GET", "/api/init")).json.workspaces.find((w) => w.title === "引擎之书");
  const threads = (await client("GET", `/api/workspaces/${enc(book.workspace_id)}/bootstrap`)).json.threads;
  const opened = threads.find((t) => t.session_name === "断线的对话");
  const conversationPath = `/api/threads/${enc(opened.thread_id)}/conversation`;
  const reads = async () => (await svc.requests()).filter((r) => r.method === "GET" && r.path === conversationPath).length;
  // The opening read and the one the first send makes both fail.
  await svc.fault({ method: "GET", path: conversationPath, status: 502, body: { detail: "Bad Gateway" }, times: 2 });
  const dataHome = await makeDataHome();
  try {
    await withApp(
      dataHome,
      async ({ browser, dataDir }) => {
        await signIn(browser, "writer", "writer-pass");
        await waitForPath(browser, "/");
        await waitForText(browser, "对话记录读取失败。", ".conversation-panel");
        // Not an empty thread: no greeting invites a first prompt.
        assert.deepEqual(await assistantTexts(browser), []);

        await sendPrompt(browser, "#run:legacy-text");
        await waitFor(async () => (await toastTexts(browser)).some((t) => t.includes("对话记录读取失败，请重试后发送。")), "the refused send said nothing", WAIT);
        assert.equal(await reads(), 2);
        assert.equal((await svc.streamRequests()).length, 0);
        assert.equal(await promptText(browser), "#run:legacy-text");
        assert.ok((await textOf(browser, ".conversation-panel")).includes("对话记录读取失败。"));

        await click(browser, await browser.$(".history-load-failed button"));
        await waitFor(async () => {
          const bubbles = await userBubbles(browser);
          return bubbles.length === 1 && bubbles[0] === "#run:stage-rows";
        }, "loaded again, the history never showed", WAIT);

        // The refused text is still in the composer: Enter there sends it.
        await click(browser, await browser.$("textarea.chat-input"));
        await browser.keys("Enter");
        const shown = await waitFor(async () => {
          const bubbles = await userBubbles(browser);
          return bubbles.length === 2 && bubbles.every(Boolean) ? bubbles : null;
        }, "the history and the new prompt were not shown together", WAIT);
        assert.deepEqual(shown, ["#run:stage-rows", "#run:legacy-text"]);
        const key = `msg:${book.workspace_id}:${opened.thread_id}`;
        await waitFor(async () => {
          const messages = (await storeOf(dataDir))[key]?.messages ?? [];
          return messages.length === 4 && messages.at(-1).status === "completed";
        }, "the cache never held the history and the finished pair", WAIT);
      },
      { serverUrl: service.url },
    );

    await withApp(dataHome, async ({ browser }) => {
      await waitForPath(browser, "/");
      const shown = await waitFor(async () => {
        const bubbles = await userBubbles(browser);
        return bubbles.length >= 2 && bubbles.every(Boolean) ? bubbles : null;
      }, "the restarted app showed no conversation", WAIT);
      assert.deepEqual(shown, ["#run:stage-rows", "#run:legacy-text"]);
    });
  } finally {
    await svc.clearFaults();
    await removeDataHome(dataHome);
  }
});
