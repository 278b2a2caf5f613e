// Killed mid-write: starts the real app against the stand-in and ends it with SIGKILL at random moments while it
// writes (a streaming run whose messages reach the per-user store, a chapter draft being typed, cookie-jar and
// server-address saves into settings.json, work-cache refreshes), then starts it again on the same data and
// checks that every file parses, the thread shows every message the store held before the kill, and the draft
// holds a text that was typed (the last one seen saved, or a later one). Seeded; the seed is printed.
// Run by hand: xvfb-run -a -s "-screen 0 1920x1080x24" node bench/kill_mid_write.mjs [--kills 100] [--seed N]
import { fileURLToPath } from "node:url";
import { makeDataHome, startApp } from "../tests/e2e/lib/app.mjs";
import { serviceCalls } from "../tests/e2e/lib/service.mjs";
import { removeDataHome, signIn, waitForActiveWorkspace, waitForPath, waitForText, workspaceList } from "../tests/e2e/lib/window.mjs";
import { sendPrompt } from "../tests/e2e/lib/conversation.mjs";
import { fillManuscript } from "../tests/e2e/lib/pipeline.mjs";
import { cachedThreads, checkDataFiles, killHost, option, readStore, seeded, startStandIn } from "./lib/app_session.mjs";

const BOOK = "雾岛归航";
const CHAPTER = "第1章 雾起";
const SIDEBAR = '[aria-label="作品侧栏"]';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// What a reply shows before its first text: the page's own placeholders, the queued one included (a restart
// marks a queued reply as cut off, to be sent again).
const PLACEHOLDERS = new Set(["", "正在执行...", "正在生成...", "正在优化...", "排队中…前面的生成完成后自动开始"]);
// The note a restart puts after a billed reply cut off mid-run; the run's state settles the reply later.
const DETACHED_NOTE = "连接已断开，已接受的任务会在后台继续。正在重新查询结果，请勿重复发送。";
/** A reply's own text: without the detached note the page put after it. */
const ownText = (text) => (text.endsWith(DETACHED_NOTE) ? text.slice(0, -DETACHED_NOTE.length) : text).trim();

/**
 * Whether message `i` of a thread as the store held it before a kill is still in the thread after the restart. Its
 * text may have grown since (the run went on), never shrunk or gone. A reply that still showed its placeholder (the
 * detached note after it or not) has its text replaced when the restart settles it by the run's state: it is kept
 * when a reply stands in its place.
 */
export function messageKept(before, i, after) {
  const m = before[i];
  const text = String(m.content ?? "");
  if (PLACEHOLDERS.has(ownText(text))) return after[i]?.role === m.role;
  return after.some((a) => a.role === m.role && String(a.content ?? "").startsWith(text.slice(0, 30)));
}

/** For `ms`, polls what the store holds, so the last write before a kill is known. */
async function watch(dataDir, ms, seen) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const store = await readStore(dataDir);
    for (const [key, messages] of cachedThreads(store)) if (messages.length >= (seen.threads.get(key)?.length ?? 0)) seen.threads.set(key, messages);
    const draft = Object.entries(store).find(([key]) => key.startsWith("draft:"))?.[1]?.markdown;
    if (typeof draft === "string") seen.draft = draft;
    await sleep(50);
  }
}

/** Signs in again when the restart found no session (a kill before the jar was saved), then waits for the book. */
export async function signedInOnBook(browser) {
  let where = "";
  await browser.waitUntil(
    async () => {
      where = (await browser.execute(() => location.pathname)) === "/login" ? "login" : (await workspaceList(browser)).active;
      return where === "login" || where === BOOK;
    },
    { timeout: 20000, timeoutMsg: `neither the sign-in page nor "${BOOK}" showed (last: ${where})` },
  );
  if (where === "login") {
    await signIn(browser, "writer", "writer-pass");
    await waitForPath(browser, "/");
    await waitForActiveWorkspace(browser, BOOK);
  }
}


async function openChapterEditor(browser) {
  const entry = await browser.$(`//*[@aria-label="正文"]//*[contains(@class,"sidebar-tree-item") and normalize-space()="${CHAPTER}"]`);
  await entry.click();
  await waitForText(browser, "作品产物", '[aria-label="作品产物"]');
  const edit = await browser.$('//button[normalize-space()="编辑"]');
  await edit.waitForEnabled({ timeout: 15000 });
  await edit.execute((e) => e.click());
  await browser.$(".manuscript-textarea").waitForExist({ timeout: 15000 });
}

// What the app is doing when it is killed. Each starts the writing and returns when the kill may come.
const scenarios = {
  async stream({ app, rand, seen }) {
    await sendPrompt(app.browser, `#run:slow-stage 第${seen.round}轮`);
    await watch(app.dataDir, rand.int(800, 7000), seen);
  },
  async draft({ app, rand, seen }) {
    await openChapterEditor(app.browser);
    const steps = rand.int(3, 30);
    for (let k = 0; k < steps; k++) {
      const text = `# ${CHAPTER}\n\n第${seen.round}轮第${k}稿：${"雾".repeat(rand.int(1, 400))}`;
      seen.typed.push(text);
      await fillManuscript(app.browser, text);
      await watch(app.dataDir, rand.int(20, 250), seen);
    }
  },
  async settings({ app, rand, seen, service }) {
    // Each sign-in saves the jar into settings.json; each address change saves the address and the emptied jar.
    const until = Date.now() + rand.int(300, 3000);
    while (Date.now() < until) {
      await app.invoke("set_server_url", { url: service.url });
      await app.invoke("http_request", {
        request: { path: "/api/auth/login", method: "POST", headers: { "content-type": "application/json" }, body: { username: "writer", password: "writer-pass" }, stream: false },
      });
    }
    seen.signedOutMaybe = true;
  },
  async cache({ app, rand, seen }) {
    // Refreshes one after another; the kill lands in one of them or in the pause after.
    const until = Date.now() + rand.int(200, 2500);
    while (Date.now() < until) await app.invoke("refresh_cache", { request: { user_id: "writer" } });
    await watch(app.dataDir, rand.int(0, 300), seen);
  },
};

/** After a restart: the thread still holds every message the store held before the kill, the draft a typed text. */
async function verify(app, seen) {
  let checked = 0;
  const store = await readStore(app.dataDir);
  const now = new Map(cachedThreads(store));
  const lostOnes = [];
  for (const [key, before] of seen.threads) {
    const after = now.get(key) ?? [];
    before.forEach((m, i) => {
      checked += 1;
      const text = String(m.content ?? "");
      if (!messageKept(before, i, after)) lostOnes.push(`#${i} ${m.role} "${text.slice(0, 30)}" → ${after[i] ? `${after[i].role} "${String(after[i].content ?? "").slice(0, 30)}"` : "none"}`);
    });
  }
  const lost = lostOnes.length;
  // The thread on screen. The list is windowed (only articles near the viewport are in the page), so it shows
  // the whole thread when its feed counts at least the messages the store held and the newest prompt is drawn.
  const shownThread = [...seen.threads.values()].reduce((a, b) => (b.length > a.length ? b : a), []);
  const lastPrompt = shownThread.filter((m) => m.role === "user").at(-1);
  const promptText = lastPrompt ? String(lastPrompt.content).replace(/^#run:\S+\s*/, "").slice(0, 20) : "";
  const readScreen = () =>
    app.browser.execute(() => {
      const articles = [...document.querySelectorAll("article.message")];
      return { count: Number(articles[0]?.getAttribute("aria-setsize") ?? 0), text: articles.map((a) => a.innerText).join("\n") };
    });
  // The restored thread draws a moment after the book shows, and a windowed article reads empty until laid out.
  let screen = await readScreen();
  for (const until = Date.now() + 15000; Date.now() < until; screen = await readScreen()) {
    if (screen.count >= shownThread.length && screen.text.includes(promptText)) break;
    await sleep(200);
  }
  const missing = Math.max(0, shownThread.length - screen.count) + (screen.text.includes(promptText) ? 0 : 1);
  let draftOk = true;
  if (seen.typed.length) {
    const draft = Object.entries(store).find(([key]) => key.startsWith("draft:"))?.[1]?.markdown;
    const from = seen.draft === undefined ? 0 : seen.typed.lastIndexOf(seen.draft);
    draftOk = draft === undefined ? seen.draft === undefined : seen.typed.slice(Math.max(0, from)).includes(draft);
  }
  return { lost, lostOnes, missing, checked, draftOk };
}

export async function killMidWrite({ kills = 5, seed = Date.now() % 100000, log = console.log } = {}) {
  const rand = seeded(seed);
  log(`# kill mid-write: ${kills} kills, seed ${seed}`);
  const service = await startStandIn();
  const dataHome = await makeDataHome();
  const figures = { kills: 0, filesChecked: 0, tornFiles: 0, messagesChecked: 0, messagesLost: 0, messagesNotShown: 0, draftsLost: 0, torn: [], byScenario: {} };
  const seen = { threads: new Map(), typed: [], draft: undefined, round: 0 };
  let app;
  try {
    await serviceCalls(service.url).reset("artifacts");
    app = await startApp({ dataHome, serverUrl: service.url });
    for (let round = 1; round <= kills; round++) {
      seen.round = round;
      await signedInOnBook(app.browser);
      const name = rand.pick(Object.keys(scenarios));
      await scenarios[name]({ app, rand, seen, service });
      await killHost(dataHome);
      await app.stop({ keepData: true });
      figures.kills += 1;
      figures.byScenario[name] = (figures.byScenario[name] ?? 0) + 1;

      const files = await checkDataFiles(app.dataDir);
      figures.filesChecked += files.checked;
      figures.tornFiles += files.torn.length;
      figures.torn.push(...files.torn.map((f) => `${round}:${name}:${f}`));

      app = await startApp({ dataHome });
      await signedInOnBook(app.browser);
      const { lost, lostOnes, missing, checked, draftOk } = await verify(app, seen);
      figures.messagesLost += lost;
      figures.messagesNotShown += missing;
      figures.messagesChecked += checked;
      if (!draftOk) figures.draftsLost += 1;
      log(`kill ${round} (${name}): ${files.checked} files, ${files.torn.length} torn, ${lost} messages lost, ${missing} not shown${draftOk ? "" : ", draft lost"}${lostOnes.length ? ` (${lostOnes.join("; ")})` : ""}`);
    }
  } finally {
    await app?.stop({ keepData: true });
    await removeDataHome(dataHome);
    await service.stop();
  }
  return figures;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const f = await killMidWrite({ kills: option("kills", 100), seed: option("seed", Date.now() % 100000) });
  console.log(`kills                          ${f.kills} (${Object.entries(f.byScenario).map(([k, v]) => `${k} ${v}`).join(", ")})`);
  console.log(`files checked                  ${f.filesChecked}`);
  console.log(`torn files (goal 0)            ${f.tornFiles}${f.torn.length ? ` — ${f.torn.join(", ")}` : ""}`);
  console.log(`messages checked               ${f.messagesChecked}`);
  console.log(`messages lost beyond the last write (goal 0)  ${f.messagesLost}`);
  console.log(`messages held but not shown (goal 0)           ${f.messagesNotShown}`);
  console.log(`drafts not a typed text (goal 0)              ${f.draftsLost}`);
  process.exit(f.tornFiles + f.messagesLost + f.messagesNotShown + f.draftsLost === 0 ? 0 : 1);
}
