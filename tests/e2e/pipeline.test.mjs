// The pipeline's content reads and the work rail in the real window against the stand-in's `stages` seed: the
// reads of a slow run in groups of five, a file written mid-run in the rail, the stage-ready notification (once),
// a failing read shown by the rail and the sidebar and cleared by "重试", and the rail's three forms at the usual
// and a wider window. Screenshots of the rail's forms in both themes go to the test output.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useService } from "./lib/service.mjs";
import {
  BOOKS,
  CONTENT,
  bothThemes,
  contentReads,
  expandRail,
  railForm,
  resize,
  running,
  send,
  serviceOf,
  switchBook,
  textAt,
  waitFor,
  waitForRail,
  waitForRunEnd,
  waitForRunStart,
  withBook,
} from "./lib/pipeline.mjs";

const service = useService();
const svc = serviceOf(service);

const GENERATE = "/api/screenplay/generate/stream";
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * The book's content reads once none has come for `still` ms, longer than the poll and the second try after a run:
 * the reads have stopped by then, however slowly this machine runs them.
 */
async function readsOnceQuiet(workspaceId, still = 5000) {
  let count = -1;
  let since = Date.now();
  for (const deadline = Date.now() + 60000; Date.now() < deadline; await sleep(250)) {
    const reads = contentReads(await svc.requests(), workspaceId);
    if (reads.length !== count) [count, since] = [reads.length, Date.now()];
    else if (Date.now() - since >= still) return reads;
  }
  throw new Error("the content reads never stopped after the run");
}

const READY = { title: "总纲已齐全", body: "可以进入卷纲了——回到应用点击「进入卷纲」确认。" };

test("a slow run: content reads in groups of five, the file it writes in the rail, one stage-ready notification; the rail's forms", async () => {
  await withBook(service, BOOKS.outline, async ({ browser, screenshot, notifications }, book) => {
    await waitForRail(browser, "mini");

    // At 1440 × 900 the card stays mini and cannot expand.
    const card = await browser.$("button.work-rail-mini-card");
    assert.equal(await card.getAttribute("title"), "窗口太窄，拉宽后可展开");
    assert.equal(await card.isEnabled(), false);

    // "写总纲" as the service replies, held once it has written 总纲.md (tests/service/runs/outline-held.json):
    // "during the run" lasts until the test lets it go, however slowly this machine polls and draws.
    await svc.control("stream", { script: "outline-held" });
    await svc.clearLog();
    await send(browser, "写总纲");
    await waitForRunStart(browser);
    const sent = async () => (await svc.requests()).find((r) => r.method === "POST" && r.path === GENERATE);
    await waitFor(browser, sent, "the run never reached the service");
    const threadId = (await sent()).body.thread_id;
    await waitFor(browser, async () => (await textAt(browser, ".work-rail-mini-artifact")) === "刚写完：总纲", "总纲 never showed in the rail while the run was held");
    assert.equal(await running(browser), true, "the file showed before the run ended");
    await screenshot("rail-mini-running");
    // The reads repeat while the run goes on: a second group begins before it is let go.
    await waitFor(browser, async () => contentReads(await svc.requests(), book.id).length > CONTENT.length, "the reads did not repeat during the run");
    await svc.control("stream/release", { thread_id: threadId });
    await waitForRunEnd(browser);
    const ended = Date.now();

    const reads = await readsOnceQuiet(book.id);
    assert.equal(reads.length % 5, 0, JSON.stringify(reads.map((r) => r.member)));
    const groups = [];
    for (let i = 0; i < reads.length; i += 5) {
      assert.deepEqual(reads.slice(i, i + 5).map((r) => r.member), CONTENT, "a group of the five reads, in order, never interleaved");
      groups.push(reads[i].at);
    }
    // The reads repeat while the run goes on (their period is pinned by the unit tests, not here). Once its end is
    // seen, one more group at most: the end brings one (unless it had begun already), and the book has files, so
    // there is no second try.
    assert.ok(groups.filter((at) => at < ended).length >= 2, `the reads did not repeat during the run: ${groups.length} group(s)`);
    assert.ok(groups.filter((at) => at > ended).length <= 1, "a second read after the run");

    await waitFor(browser, async () => (await notifications()).length > 0, "no notification");
    assert.deepEqual(await notifications(), [READY]);
    await switchBook(browser, BOOKS.theme);
    await svc.clearLog();
    await switchBook(browser, BOOKS.outline);
    // Opened again, the book's load brings its ready flag back: a notification would follow its answer.
    const loaded = `/api/workspaces/${encodeURIComponent(book.id)}/bootstrap`;
    await waitFor(browser, async () => (await svc.requests()).some((r) => r.method === "GET" && r.path === loaded && r.status === 200), "the book was never loaded again");
    await sleep(2000);
    assert.deepEqual(await notifications(), [READY], "opening the book again notifies nothing");

    await bothThemes(browser, screenshot, "rail-mini");
    await (await browser.$("button.work-rail-close-toggle")).click();
    await waitForRail(browser, "closed");
    await bothThemes(browser, screenshot, "rail-closed");
    await (await browser.$('button[aria-label="展开作品浮窗"]')).click();
    await waitForRail(browser, "mini");

    // The delivery card's "查看新作品" expands the rail even in a narrow window.
    await (await browser.$("button=查看新作品")).click();
    await waitForRail(browser, "expanded");
    await bothThemes(browser, screenshot, "rail-expanded-narrow");
    await (await browser.$("button.work-rail-collapse-toggle")).click();
    await waitForRail(browser, "mini");
  });
});

test("a wider window: the rail expands; a failing read during a run shows in the rail and the sidebar until 重试", async () => {
  await withBook(service, BOOKS.outline, async ({ browser, screenshot }, book) => {
    await waitForRail(browser, "mini");
    await resize(browser, 1600, 900);
    assert.equal(await railForm(browser), "mini", "widening changes nothing by itself");
    await expandRail(browser);
    await bothThemes(browser, screenshot, "wide-rail-expanded");
    await resize(browser, 1440, 900);
    await waitForRail(browser, "mini");
    await resize(browser, 1600, 900);
    await expandRail(browser);

    const detail = "世界观服务暂时不可用";
    await svc.fault({ method: "GET", path: `^/api/workspaces/${encodeURIComponent(book.id)}/worldview$`, status: 500, body: { detail } });
    await svc.control("stream", { delayMs: 500 });
    await send(browser, "继续写总纲");
    await waitForRunStart(browser);
    await waitFor(browser, async () => (await textAt(browser, ".work-rail-error")).includes("状态获取失败"), "the rail never showed the status error");
    await waitFor(browser, async () => (await textAt(browser, "body")).includes(`人物卡加载失败：${detail}`), "the sidebar never showed the error");
    await waitForRunEnd(browser);
    // The read after the run and its second try 2.5 s later have both failed by now: "重试" finds the queue idle.
    await sleep(4000);
    await bothThemes(browser, screenshot, "rail-status-error");

    await svc.clearFaults();
    // "重试" is unforced: it gives way to a read still in progress, so it is pressed again until one gets through.
    await waitFor(
      browser,
      async () => {
        if (!(await textAt(browser, "aside.work-rail")).includes("状态获取失败")) return true;
        await browser.execute(() => document.querySelector(".work-rail-error button")?.click());
        await sleep(3000);
        return false;
      },
      "the status error stayed",
      60000,
    );
    await waitFor(browser, async () => !(await textAt(browser, "body")).includes("人物卡加载失败"), "the sidebar's error stayed");

    await switchBook(browser, BOOKS.legacy);
    await waitFor(browser, async () => (await textAt(browser, "aside.work-rail")).includes("旧版结构，只读查看"), "the legacy book's rail");
    await bothThemes(browser, screenshot, "rail-legacy");
  });
});
