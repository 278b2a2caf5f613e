// A long thread in the real window: the message list keeps only the articles near its viewport in the page, opens
// at the last message (also when shown again while another thread streams), is read in order by keys and screen
// readers, and leaves a reader who scrolled up where they are while a new run is appended.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { dataDirOf, makeDataHome } from "./lib/app.mjs";
import { serviceCalls, useService } from "./lib/service.mjs";
import { chooseWorkspace, removeDataHome, signIn, waitForActiveWorkspace, waitForPath, withApp } from "./lib/window.mjs";
import { listAtBottom, sendPrompt, waitFor } from "./lib/conversation.mjs";

const service = useService();
const svc = serviceCalls(service);
const COUNT = 500;
const BOOK = "示例作品";
const OTHER_BOOK = "另一本书";

// Replies long enough that the thread is many screens tall.
const thread = () =>
  Array.from({ length: COUNT }, (_, i) =>
    i % 2
      ? { role: "assistant", content: `第 ${i} 条回复\n\n${"雨夜的片场只剩一盏灯。".repeat(20)}`, contentFormat: "markdown", status: "completed" }
      : { role: "user", content: `第 ${i} 条提问`, messageId: `u-long-${i}` },
  );

/** Places in the thread (aria-posinset) of the articles in the page, in page order. */
const placesInPage = (browser) =>
  browser.execute(() => [...document.querySelectorAll("article.message")].map((a) => Number(a.getAttribute("aria-posinset"))));

test("a 500-message thread", async (t) => {
  await svc.reset("billing-off");
  const client = await svc.client();
  const ws = (await client("GET", "/api/init")).json.workspaces[0].workspace_id;
  const [big] = (await client("GET", `/api/workspaces/${encodeURIComponent(ws)}/bootstrap`)).json.threads;
  const otherBook = (await client("POST", "/api/workspaces", { title: OTHER_BOOK })).json;
  const other = (await client("POST", "/api/threads", { workspace_id: otherBook.workspace_id, session_name: "短对话" })).json;
  const dataHome = await makeDataHome();
  const sessions = path.join(dataDirOf(dataHome), "sessions");
  await mkdir(sessions, { recursive: true });
  await writeFile(
    path.join(sessions, "writer.store"),
    JSON.stringify({
      __last__: { workspaceId: ws, threadId: big.thread_id },
      [`msg:${ws}:${big.thread_id}`]: { messages: thread(), savedAt: new Date().toISOString() },
    }),
  );
  try {
    await withApp(
      dataHome,
      async (app) => {
        const { browser } = app;
        await signIn(browser, "writer", "writer-pass");
        await waitForPath(browser, "/");

        await t.test("opens at its last message with only the articles near the viewport in the page, in order", async () => {
          await waitFor(async () => (await placesInPage(browser)).includes(COUNT), "the last message never showed");
          await waitFor(() => listAtBottom(browser), "the list did not open at its bottom");
          const places = await placesInPage(browser);
          assert.ok(places.length < 60, `${places.length} articles in the page`);
          assert.deepEqual(places, places.map((_, k) => places[0] + k), "the articles in the page are not consecutive");
          const setSizes = await browser.execute(() => [...new Set([...document.querySelectorAll("article.message")].map((a) => a.getAttribute("aria-setsize")))]);
          assert.deepEqual(setSizes, [String(COUNT)]);
          assert.equal(await browser.execute(() => document.querySelector("[role=feed] article.message") !== null), true);
        });

        await t.test("Home and End on the focused list reach the first and the last message", async () => {
          await browser.execute(() => document.querySelector(".message-list").focus());
          await browser.keys("Home");
          await waitFor(async () => (await placesInPage(browser))[0] === 1, "Home did not reach the first message");
          await browser.keys("End");
          await waitFor(async () => (await placesInPage(browser)).includes(COUNT), "End did not reach the last message");
          // The articles End passed over are measured only after the jump, and on a busy machine later than the list's
          // own correction lasts: the list stays at its end while its layout settles, until the reader scrolls.
          await browser.pause(1500);
          await browser.execute(() => {
            const grown = document.createElement("style");
            grown.id = "grown";
            grown.textContent = "article.message { padding-bottom: 120px; }";
            document.head.append(grown);
          });
          await waitFor(() => listAtBottom(browser), "the list left its end when its articles grew after End");
          await browser.execute(() => document.getElementById("grown").remove());
          await waitFor(() => listAtBottom(browser), "the list left its end when its articles shrank after End");
        });

        const setSize = () => browser.execute(() => document.querySelector("article.message")?.getAttribute("aria-setsize"));
        const runEnded = async () => !(await browser.execute(() => document.querySelector(".stop-button") !== null));

        // A first run puts the cached thread on the service (its list is replaced on the way), so the run below
        // appends to a thread as it stands.
        await sendPrompt(browser, "继续");
        await waitFor(async () => (await setSize()) === String(COUNT + 2), "the first run's messages never joined the thread");
        await waitFor(runEnded, "the first run never ended");

        await t.test("a reader scrolled up stays where they are while a run is appended", async () => {
          await browser.execute(() => {
            const list = document.querySelector(".message-list");
            list.scrollTop = list.scrollHeight / 2;
          });
          await waitFor(async () => !(await placesInPage(browser)).includes(COUNT), "the middle of the thread never showed");
          // What the reader sees: the message at the top of the list and where it sits. Its wrapper, not its
          // article, since wrappers tile the list while the 20 px between articles is no article's.
          const view = () =>
            browser.execute(() => {
              const list = document.querySelector(".message-list");
              const top = list.getBoundingClientRect().top;
              const first = [...document.querySelectorAll(".message-list-item")].find((w) => w.getBoundingClientRect().bottom > top);
              return [first?.querySelector("article.message")?.getAttribute("aria-posinset"), Math.round((first?.getBoundingClientRect().top ?? 1e9) - top)];
            });
          // Right after the jump the list may not yet have drawn the messages at its new place (the first one drawn
          // sat 712 px below the list's top once): the view counts once a message covers the top, twice alike.
          let before = null;
          await waitFor(async () => {
            const seen = await view();
            const settled = seen[1] <= 0 && before !== null && seen[0] === before[0] && seen[1] === before[1];
            before = seen;
            return settled;
          }, "the list never settled where it was scrolled");
          await sendPrompt(browser, "再写一段");
          await waitFor(async () => (await setSize()) === String(COUNT + 4), "the second run's messages never joined the thread");
          await waitFor(runEnded, "the run never ended");
          assert.deepEqual(await view(), before);
        });

        // While any run streams the panel is drawn once per frame: the thread and its messages must arrive together.
        await t.test("coming back to it while another book's thread streams opens it at its last message", async () => {
          await chooseWorkspace(browser, OTHER_BOOK);
          await waitForActiveWorkspace(browser, OTHER_BOOK);
          await waitFor(async () => (await setSize()) !== String(COUNT + 4), "the long thread stayed on the page");
          await svc.control("stream", { script: "held-stage" });
          await sendPrompt(browser, "#run:held-stage");
          await waitFor(async () => !(await runEnded()), "the other thread's run never started");
          await chooseWorkspace(browser, BOOK);
          await waitForActiveWorkspace(browser, BOOK);
          await waitFor(
            async () => (await placesInPage(browser)).includes(COUNT + 4) && (await listAtBottom(browser)),
            "the long thread did not open at its last message",
          );
          await svc.control("stream/release", { thread_id: other.thread_id });
        });
      },
      { serverUrl: service.url },
    );
  } finally {
    await removeDataHome(dataHome);
  }
});
