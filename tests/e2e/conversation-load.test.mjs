// A prompt sent while the opened thread's history is still being read from the service, or after that read
// failed: the reply goes after that history, and after a restart the thread shows the history and the new pair
// together. A writer who opens another book meanwhile finds the prompt in neither thread's conversation: it stays
// in the composer.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makeDataHome } from "./lib/app.mjs";
import { useService } from "./lib/service.mjs";
import { element, promptText, sendPrompt, serviceControls, storeOf, waitFor } from "./lib/conversation.mjs";
import {
  chooseWorkspace,
  click,
  removeDataHome,
  signIn,
  textOf,
  waitForActiveWorkspace,
  waitForPath,
  waitForText,
  withApp,
  withFreshApp,
  workspaceList,
} from "./lib/window.mjs";

const WAIT = 30000;
const enc = encodeURIComponent;
const service = useService();
const svc = serviceControls(service);

const userBubbles = (browser) =>
  browser.execute(() => [...document.querySelectorAll("article.message.user .message-content")].map((a) => a.innerText.trim()));
const assistantTexts = (browser) =>
  browser.execute(() => [...document.querySelectorAll("article.message.assistant")].map((a) => a.innerText.trim()));
const toastTexts = (browser) => browser.execute(() => [...document.querySelectorAll("[data-sonner-toast]")].map((t) => t.innerText.trim()));

// The engine story's book and the thread the app opens in it (the newest; its one run is the history).
async function openedThread() {
  await svc.reset("engine");
  const client = await svc.client();
  const book = (await client("GET", "/api/init")).json.workspaces.find((w) => w.title === "引擎之书");
  const threads = (await client("GET", `/api/workspaces/${enc(book.workspace_id)}/bootstrap`)).json.threads;
  const opened = threads.find((t) => t.session_name === "断线的对话");
  return { client, book, opened, conversationPath: `/api/threads/${enc(opened.thread_id)}/conversation` };
}

// The history and the sent pair show together, and the cache holds them with the reply finished.
async function historyAndPairShown(browser, dataDir, book, opened) {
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
}

// Started again, the app shows the thread's history and the pair from its cache.
async function shownAfterRestart(dataHome) {
  await withApp(dataHome, async ({ browser }) => {
    await waitForPath(browser, "/");
    const shown = await waitFor(async () => {
      const bubbles = await userBubbles(browser);
      return bubbles.length >= 2 && bubbles.every(Boolean) ? bubbles : null;
    }, "the restarted app showed no conversation", WAIT);
    assert.deepEqual(shown, ["#run:stage-rows", "#run:legacy-text"]);
  });
}

// Signed in on a fresh data folder, the body runs; then the app, started again, shows the thread's history and
// the pair from its cache.
async function signedInThenRestarted(body) {
  const dataHome = await makeDataHome();
  try {
    await withApp(
      dataHome,
      async ({ browser, dataDir }) => {
        await signIn(browser, "writer", "writer-pass");
        await waitForPath(browser, "/");
        await body(browser, dataDir);
      },
      { serverUrl: service.url },
    );
    await shownAfterRestart(dataHome);
  } finally {
    await svc.clearFaults();
    await removeDataHome(dataHome);
  }
}

// Whether the send button shows a send under way ("true"/"false"; null without a button).
const sendBusy = (browser) => browser.execute(() => document.querySelector("button.send-button")?.getAttribute("aria-busy") ?? null);

test("a prompt sent during a slow history read keeps the history, also after a restart", async () => {
  const { book, opened, conversationPath } = await openedThread();
  // Held until the prompt is in: the send always meets the read still out, however slow the machine.
  const read = await svc.hold({ method: "GET", path: conversationPath });
  await signedInThenRestarted(async (browser, dataDir) => {
    await waitFor(read.holding, "the thread's history read was never held", WAIT);
    await sendPrompt(browser, "#run:legacy-text");
    await waitFor(async () => (await sendBusy(browser)) === "true", "the send button never showed the send under way", WAIT);
    assert.deepEqual(await svc.streamRequests(), [], "the run went out before the history came");
    await read.release();
    await historyAndPairShown(browser, dataDir, book, opened);
  });
});

test("a failed history read shows as a failure: loaded again, it comes; a prompt sent there goes after it, also after a restart", async () => {
  const { book, opened, conversationPath } = await openedThread();
  const reads = async () => (await svc.requests()).filter((r) => r.method === "GET" && r.path === conversationPath).length;
  // The opening read and the one the first send makes both fail.
  await svc.fault({ method: "GET", path: conversationPath, status: 502, body: { detail: "Bad Gateway" }, times: 2 });
  await signedInThenRestarted(async (browser, dataDir) => {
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
    await historyAndPairShown(browser, dataDir, book, opened);
  });
});

test("Enter twice in a thread whose history loads, then another book: no run in either, the prompt stays in the composer", async () => {
  const { client, opened, conversationPath } = await openedThread();
  const other = (await client("POST", "/api/workspaces", { title: "第二本书" })).json;
  await client("POST", "/api/threads", { workspace_id: other.workspace_id, session_name: "另一段对话" });
  // Held until the writer has left the book: the send is still waiting for it however slow the machine.
  const read = await svc.hold({ method: "GET", path: conversationPath });
  const prompt = "#run:legacy-text";
  try {
    await withFreshApp(service.url, async ({ browser }) => {
      await signIn(browser, "writer", "writer-pass");
      await waitForPath(browser, "/");
      // The new book is listed first, so it opens; the thread whose history is slow is the other book's.
      await waitForActiveWorkspace(browser, "第二本书");
      await chooseWorkspace(browser, "引擎之书");
      await waitForActiveWorkspace(browser, "引擎之书");
      await waitFor(read.holding, "the thread's history read was never held", WAIT);
      await sendPrompt(browser, prompt);
      // The send waits for the history: the button says so, and a second Enter sends nothing more.
      await waitFor(async () => (await sendBusy(browser)) === "true", "the send button never showed the send under way", WAIT);
      await browser.keys("Enter");
      await chooseWorkspace(browser, "第二本书");
      await waitForActiveWorkspace(browser, "第二本书");
      // Once the slow history has answered, the send is settled: the button is no longer busy.
      await read.release();
      await waitFor(
        async () => (await svc.requests()).some((r) => r.path === conversationPath && r.status === 200),
        "the thread's history never answered",
        WAIT,
      );
      await waitFor(async () => (await sendBusy(browser)) === "false", "the send stayed busy", WAIT);
      assert.deepEqual(await svc.streamRequests(), []);
      assert.deepEqual(await userBubbles(browser), []);
      assert.equal(await promptText(browser), prompt);

      // Back in the first book the thread shows its history alone, and the kept prompt goes out there once.
      await chooseWorkspace(browser, "引擎之书");
      await waitForActiveWorkspace(browser, "引擎之书");
      const history = await waitFor(async () => {
        const bubbles = await userBubbles(browser);
        return bubbles.length === 1 && bubbles.every(Boolean) ? bubbles : null;
      }, "the thread's history did not show", WAIT);
      assert.deepEqual(history, ["#run:stage-rows"]);
      await (await element(browser, "textarea.chat-input")).click();
      await browser.keys("Enter");
      const sent = await waitFor(async () => {
        const bubbles = await userBubbles(browser);
        return bubbles.length === 2 && bubbles.every(Boolean) ? bubbles : null;
      }, "the prompt was not sent in its own thread", WAIT);
      assert.deepEqual(sent, ["#run:stage-rows", prompt]);
      // The reply's pair shows before its request leaves.
      const streams = await waitFor(async () => {
        const sentNow = await svc.streamRequests();
        return sentNow.length > 0 ? sentNow : null;
      }, "the prompt's run never went out", WAIT);
      assert.deepEqual(streams.map((r) => [r.body.thread_id, r.body.prompt]), [[opened.thread_id, prompt]]);
    });
  } finally {
    await svc.clearFaults();
  }
});

// The engine story's opened thread, beside a second book listed first (so it opens first).
async function beside() {
  const found = await openedThread();
  const other = (await found.client("POST", "/api/workspaces", { title: "第二本书" })).json;
  await found.client("POST", "/api/threads", { workspace_id: other.workspace_id, session_name: "另一段对话" });
  return found;
}

// A history that never shows says which reads of threads the stand-in saw, and how each was answered.
const historyShown = (browser, expected, message) =>
  waitFor(async () => {
    const bubbles = await userBubbles(browser);
    return bubbles.length === expected.length && bubbles.every((b, i) => b === expected[i]);
  }, message, WAIT).catch(async (error) => {
    const reads = (await svc.requests()).filter((r) => r.method === "GET" && r.path.startsWith("/api/threads")).map((r) => `${r.path} ${r.status}`);
    throw new Error(`${error.message} (reads: ${reads.join(", ")}; shown: ${JSON.stringify(await userBubbles(browser))})`);
  });

test("a chosen book is opened once its own thread list has answered: until then it is marked busy and shows the thread left", async () => {
  const { book } = await beside();
  const load = await svc.hold({ method: "GET", path: `/api/workspaces/${enc(book.workspace_id)}/bootstrap` });
  try {
    await withFreshApp(service.url, async ({ browser }) => {
      await signIn(browser, "writer", "writer-pass");
      await waitForPath(browser, "/");
      await waitForActiveWorkspace(browser, "第二本书");
      assert.equal((await workspaceList(browser)).opening, false, "the book opened at the start stayed busy");
      await chooseWorkspace(browser, "引擎之书");
      await waitForActiveWorkspace(browser, "引擎之书", { opened: false });
      await waitFor(load.holding, "the book's thread list was never asked for", WAIT);
      assert.equal((await workspaceList(browser)).opening, true, "a book whose thread list is still out was not marked busy");
      assert.deepEqual(await userBubbles(browser), [], "the thread left gave way before the book's own answer");
      await load.release();
      await waitForActiveWorkspace(browser, "引擎之书");
      await historyShown(browser, ["#run:stage-rows"], "opened, the book's thread never showed its history");
    });
  } finally {
    await svc.clearFaults();
  }
});

test("the first read of a thread opened again fails after the second showed its history: the history and a run there stay", async () => {
  const { conversationPath, opened } = await beside();
  const first = await svc.hold({ method: "GET", path: conversationPath, status: 502, body: { detail: "Bad Gateway" } });
  try {
    await withFreshApp(service.url, async ({ browser }) => {
      await signIn(browser, "writer", "writer-pass");
      await waitForPath(browser, "/");
      await waitForActiveWorkspace(browser, "第二本书");
      await chooseWorkspace(browser, "引擎之书");
      await waitForActiveWorkspace(browser, "引擎之书");
      await waitFor(first.holding, "the thread's first read was never held", WAIT);
      // Left and opened again: the second read shows the history.
      await chooseWorkspace(browser, "第二本书");
      await waitForActiveWorkspace(browser, "第二本书");
      await chooseWorkspace(browser, "引擎之书");
      await waitForActiveWorkspace(browser, "引擎之书");
      await historyShown(browser, ["#run:stage-rows"], "opened again, the thread's history never showed");

      // A run there holds mid-reply while the first read fails.
      await svc.nextRun({ script: "held-stage" });
      await sendPrompt(browser, "#run:held-stage");
      await waitFor(async () => (await svc.streamRequests()).length === 1, "the run never went out", WAIT);
      await historyShown(browser, ["#run:stage-rows", "#run:held-stage"], "the prompt did not show after the history");
      await first.release();
      await waitFor(
        async () => (await svc.requests()).some((r) => r.path === conversationPath && r.faulted && r.status === 502),
        "the first read never failed",
        WAIT,
      );
      await svc.release(opened.thread_id);
      await waitFor(async () => !(await browser.execute(() => !!document.querySelector("button.stop-button"))), "the run never ended", 60000);

      assert.ok(!(await textOf(browser, ".conversation-panel")).includes("对话记录读取失败。"), "the thread was shown as failed");
      assert.deepEqual(await userBubbles(browser), ["#run:stage-rows", "#run:held-stage"]);
      const replies = await assistantTexts(browser);
      assert.equal(replies.length, 2);
      assert.ok(!replies[1].includes("Assistant message is missing."), replies[1]);
      assert.ok(!(await toastTexts(browser)).some((t) => t.includes("Assistant message is missing.")));
    });
  } finally {
    await svc.clearFaults();
  }
});

test("a stage change while the thread's history is read keeps no empty history for it: opened again and after a restart, it shows", async () => {
  const { book, opened, conversationPath, client } = await beside();
  const first = await svc.hold({ method: "GET", path: conversationPath });
  await signedInThenRestarted(async (browser, dataDir) => {
    await waitForActiveWorkspace(browser, "第二本书");
    await chooseWorkspace(browser, "引擎之书");
    await waitForActiveWorkspace(browser, "引擎之书");
    await waitFor(first.holding, "the thread's history read was never held", WAIT);

    const created = async () => (await svc.requests()).filter((r) => r.method === "POST" && r.path === "/api/threads" && r.body?.workspace_id === book.workspace_id);
    await click(browser, await browser.$("button.stage-bar-restart"));
    await waitFor(async () => (await created()).length === 1 && (await textOf(browser, "button.stage-bar-restart")).includes("重新开始"), "the stage change never opened its thread", WAIT);
    await first.release();

    // The thread comes first in its book again (renamed elsewhere), so the book opens it when chosen again.
    await client("PATCH", `/api/threads/${enc(opened.thread_id)}`, { session_name: opened.session_name });
    await chooseWorkspace(browser, "第二本书");
    await waitForActiveWorkspace(browser, "第二本书");
    await chooseWorkspace(browser, "引擎之书");
    await waitForActiveWorkspace(browser, "引擎之书");
    await historyShown(browser, ["#run:stage-rows"], "opened again, the thread did not show its history");

    await sendPrompt(browser, "#run:legacy-text");
    await historyAndPairShown(browser, dataDir, book, opened);
  });
});
