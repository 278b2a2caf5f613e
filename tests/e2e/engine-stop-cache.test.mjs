// Stopping a run and the message cache through the real window: the engine probe's stop reaches the stand-in
// with the live trace, and a conversation the probe cached in the user's store file is what the app's own
// engine shows after a restart, without asking the service for it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makeDataHome } from "./lib/app.mjs";
import { useService } from "./lib/service.mjs";
import { storeOf } from "./lib/conversation.mjs";
import { installEngineProbe, waitFor as waitForCheck } from "./lib/engine.mjs";
import { removeDataHome, signIn, waitForPath, withApp, withWriter } from "./lib/window.mjs";

const WAIT = 20000;
const enc = encodeURIComponent;

const service = useService();

const { call, requests } = service;
const probeState = (browser) => browser.execute(() => window.__queltEngineProbe.state());

const waitFor = (check, message) => waitForCheck(check, message, WAIT);

/** The writer's first book as the service holds it, read directly: { cookie, ws, threads }. */
async function writersBook() {
  const { cookie } = await call("POST", "/api/auth/login", { body: { username: "writer", password: "writer-pass" } });
  const ws = (await call("GET", "/api/init", { cookie })).json.workspaces[0].workspace_id;
  const threads = (await call("GET", `/api/workspaces/${enc(ws)}/bootstrap`, { cookie })).json.threads;
  return { cookie, ws, threads };
}

test("a billed run stopped after its first rows: the stop carries the live trace, the reply and the operation are stopped", async () => {
  await withWriter(service, "default", async ({ browser }, { cookie, ws, threads }) => {
    const thread = threads[0];
    await installEngineProbe(browser);
    await browser.execute((w, t, list) => window.__queltEngineProbe.useWorkspace(w, t, list), ws, thread.thread_id, threads);
    await call("DELETE", "/__control/log");

    // Held mid-reply until stopped: the stop lands on a run still going, however slowly this machine plays it.
    await browser.execute(() => void window.__queltEngineProbe.submit("#run:held-stage"));
    const live = await waitFor(async () => {
      const state = await probeState(browser);
      return state.messages.at(-1)?.rows?.length > 0 && state.traceIds.live ? state : null;
    }, "the run never showed its first rows");
    await browser.execute(() => window.__queltEngineProbe.stop());
    const ended = await waitFor(async () => {
      const state = await probeState(browser);
      return !state.loading && state.messages.at(-1)?.status ? state : null;
    }, "the run did not end after the stop");

    const stop = (await requests()).find((r) => r.method === "POST" && r.path === "/api/screenplay/stop");
    assert.deepEqual(stop?.body, { thread_id: thread.thread_id, trace_id: live.traceIds.live });
    const [user, reply] = ended.messages.slice(-2);
    assert.equal(reply.status, "stopped");
    assert.match(reply.content, /已请求停止，已发生的用量按账单结算。$/);
    const operation = await waitFor(async () => {
      const account = (await call("GET", "/api/me/billing", { cookie })).json;
      const op = account.operations.find((o) => o.request_id === user.messageId);
      return op?.status === "stopped" ? op : null;
    }, "the operation was not stopped");
    assert.equal(operation.thread_id, thread.thread_id);
  }, { beforeStart: writersBook });
});

test("a run cached by the probe is what the app shows after a restart, with no conversation read for it", async () => {
  await call("POST", "/__control/reset", { body: { seed: "default" } });
  const dataHome = await makeDataHome();
  try {
    let key;
    let count;
    await withApp(
      dataHome,
      async ({ browser, dataDir }) => {
        await signIn(browser, "writer", "writer-pass");
        await waitForPath(browser, "/");
        const { threads } = await writersBook();
        // The thread the app opened is the one it will reopen after the restart.
        const last = await waitFor(async () => (await storeOf(dataDir)).__last__?.threadId && (await storeOf(dataDir)).__last__, "no last selection was saved");
        await installEngineProbe(browser);
        await browser.execute((w, t, list) => window.__queltEngineProbe.useWorkspace(w, t, list), last.workspaceId, last.threadId, threads);
        assert.equal(await browser.execute(() => window.__queltEngineProbe.submit("#run:stage-rows")), null);
        key = `msg:${last.workspaceId}:${last.threadId}`;
        const entry = await waitFor(async () => {
          const stored = (await storeOf(dataDir))[key];
          return stored?.messages?.at(-1)?.status === "completed" ? stored : null;
        }, "the finished run never reached the store file");
        count = entry.messages.length;
      },
      { serverUrl: service.url },
    );

    await call("DELETE", "/__control/log");
    await withApp(dataHome, async ({ browser, dataDir }) => {
      await waitForPath(browser, "/");
      const threadId = key.split(":")[2];
      // Shown from the cache: the whole cached list, its last message completed.
      await waitFor(
        () => browser.execute((n) => document.querySelector(`article.message[aria-posinset="${n}"][aria-setsize="${n}"]`)?.dataset.status === "completed", count),
        "the app never showed the cached thread",
      );
      assert.equal((await storeOf(dataDir))[key].messages.length, count);
      await waitFor(async () => (await requests()).some((r) => r.path === `/api/threads/${enc(threadId)}/traces`), "the thread's runs were never loaded");
      const conversationReads = (await requests()).filter((r) => r.path === `/api/threads/${enc(threadId)}/conversation`);
      assert.deepEqual(conversationReads, [], "the conversation is not read for a cached thread");
    });
  } finally {
    await removeDataHome(dataHome);
  }
});
