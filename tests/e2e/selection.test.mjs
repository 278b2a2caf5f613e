// The last selection across a restart, through the real store plugin: the page writes it with the host's
// key-value store and reads it back at the next start.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { makeDataHome } from "./lib/app.mjs";
import { useService } from "./lib/service.mjs";
import { chooseWorkspace, removeDataHome, signIn, waitForActiveWorkspace, waitForPath, withApp, workspaceList } from "./lib/window.mjs";

const service = useService();

async function control(method, urlPath, body) {
  const res = await fetch(service.url + urlPath, {
    method,
    headers: { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
}

const bootstrapPath = (workspaceId) => `/api/workspaces/${encodeURIComponent(workspaceId)}/bootstrap`;
const bootstrapPaths = (requests) =>
  requests.filter((r) => r.method === "GET" && /^\/api\/workspaces\/[^/]+\/bootstrap$/.test(r.path)).map((r) => r.path);

const readLast = async (dataDir) =>
  JSON.parse(await readFile(path.join(dataDir, "sessions", "writer.store"), "utf8").catch(() => "{}")).__last__;

test("the book and thread chosen last are the active ones after a restart, with one bootstrap request", async () => {
  await control("POST", "/__control/reset", { seed: "two-books" });
  const dataHome = await makeDataHome();
  try {
    let chosenBootstrap;
    let chosen;
    await withApp(
      dataHome,
      async ({ browser, dataDir }) => {
        await signIn(browser, "writer", "writer-pass");
        await waitForPath(browser, "/");
        await waitForActiveWorkspace(browser, "第二本书");
        assert.deepEqual((await workspaceList(browser)).titles, ["第二本书", "示例作品"]);
        await chooseWorkspace(browser, "示例作品");
        await waitForActiveWorkspace(browser, "示例作品");
        chosenBootstrap = bootstrapPaths((await control("GET", "/__control/log")).requests).at(-1);
        // The page saves its choice in the user's store file; the app may go once it is there.
        await browser.waitUntil(
          async () => {
            chosen = await readLast(dataDir);
            return !!chosen?.threadId && bootstrapPath(chosen.workspaceId) === chosenBootstrap;
          },
          { timeout: 15000, timeoutMsg: "the last selection never reached the store file" },
        );
      },
      { serverUrl: service.url },
    );

    await control("DELETE", "/__control/log");
    await withApp(dataHome, async ({ browser, dataDir }) => {
      await waitForPath(browser, "/");
      await waitForActiveWorkspace(browser, "示例作品");
      // The page keeps the thread it reopened as the last selection: the same one.
      await browser.waitUntil(async () => JSON.stringify(await readLast(dataDir)) === JSON.stringify(chosen), {
        timeout: 5000,
        timeoutMsg: "the reopened thread is not the one chosen",
      });
    });
    assert.deepEqual(bootstrapPaths((await control("GET", "/__control/log")).requests), [chosenBootstrap]);
  } finally {
    await removeDataHome(dataHome);
  }
});
