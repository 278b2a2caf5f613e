// The account through the real window against the stand-in service: registering with an invitation code,
// signing out and in, a refused password, a restart that keeps the session, a change of account that shows
// nothing of the previous one, and billing figures that match the service's account. Screenshots of the
// sign-in, registration and billing views go to the test output folder.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { makeDataHome } from "./lib/app.mjs";
import { useService } from "./lib/service.mjs";
import { chooseWorkspace, click, expectOnlyOwn, openSettings, pathOf, removeDataHome, signIn, signOut, textOf, typeInto, waitForActiveWorkspace, waitForPath, waitForText, withApp, withFreshApp, withWriter } from "./lib/window.mjs";
import { element, promptText, typePrompt, waitFor } from "./lib/conversation.mjs";

const service = useService();

/** Calls the stand-in directly, outside the app; the cookie is the caller's own session. */
const { call } = service;

const reset = async (seed) => (await call("POST", "/__control/reset", { body: { seed } })).json;

const signedInClient = service.client;


/**
 * Raises the sign-in's refusal again (a toast lasts a few seconds, which a loaded machine may spend before a check):
 * every toast on screen then wears the page background and border of the palette, an error its danger colour. The
 * colours are read in the same moment the toast is found, so none can leave in between.
 */
async function expectToastsInPalette(browser, theme) {
  await (await browser.$("button.auth-button")).click();
  const { want, got } = await waitFor(
    () =>
      browser.execute((t) => {
        if (!document.querySelector(`[data-sonner-toaster][data-sonner-theme=${t}] [data-sonner-toast]`)) return null;
        const probe = document.createElement("div");
        probe.style.cssText = "background: var(--bg); border: 1px solid var(--line-strong); color: var(--danger)";
        document.body.append(probe);
        const colours = (style) => [style.backgroundColor, style.borderTopColor, style.color];
        const want = colours(getComputedStyle(probe));
        probe.remove();
        return { want, got: [...document.querySelectorAll("[data-sonner-toast]")].map((toast) => colours(getComputedStyle(toast))) };
      }, theme),
    `no toast in the ${theme} theme`,
  );
  for (const colours of got) assert.deepEqual(colours, want, `a toast in the ${theme} theme`);
}

test("register with an invitation code, sign out, a wrong password stays on /login, then sign in", async () => {
  await reset("no-users");
  await withFreshApp(service.url, async ({ browser, screenshot }) => {
    await waitForPath(browser, "/login");
    await screenshot("account-sign-in");
    await (await browser.$("a=凭邀请码注册")).click();
    await waitForPath(browser, "/register");
    await typeInto(browser, "输入管理员发给你的邀请码", " INVITE-2024 ");
    await typeInto(browser, "至少 2 个字符", "新作者");
    await typeInto(browser, "至少 6 个字符", "secret-1");
    await typeInto(browser, "再次输入密码", "secret-1");
    await screenshot("account-register");
    await (await browser.$("button=注册并登录")).click();
    await waitForPath(browser, "/");
    await waitForText(browser, "新作者");
    // The invitation's grant is on the new account.
    await waitForText(browser, "50.00");

    await signOut(browser);
    await signIn(browser, "新作者", "wrong-password");
    await waitForText(browser, "用户名或密码错误");
    assert.equal(await pathOf(browser), "/login");
    await expectToastsInPalette(browser, "light");
    await screenshot("account-sign-in-refused");
    // The toasts follow the theme: the same refusal in the dark palette.
    await browser.execute(() => document.documentElement.setAttribute("data-theme", "dark"));
    await expectToastsInPalette(browser, "dark");
    await screenshot("account-sign-in-refused-dark");
    await browser.execute(() => document.documentElement.setAttribute("data-theme", "light"));

    const password = await browser.$('input[placeholder="密码"]');
    await password.clearValue();
    await password.setValue("secret-1");
    await (await browser.$("button.auth-button")).click();
    await waitForPath(browser, "/");
    await waitForText(browser, "新作者");
  });
});

test("a restart of the app stays signed in: the session cookie was saved", async () => {
  await reset("default");
  const dataHome = await makeDataHome();
  try {
    await withApp(
      dataHome,
      async ({ browser }) => {
        await signIn(browser, "writer", "writer-pass");
        await waitForPath(browser, "/");
        await waitForText(browser, "示例作品");
      },
      { serverUrl: service.url },
    );
    // The restart keeps settings.json, and with it the saved session cookie.
    await withApp(dataHome, async ({ browser }) => {
      await waitForText(browser, "示例作品");
      assert.equal(await pathOf(browser), "/");
      assert.ok((await textOf(browser)).includes("writer"));
    });
  } finally {
    await removeDataHome(dataHome);
  }
});

test("signing out and in as another user shows nothing of the first user's workspaces or selection", async () => {
  const beforeStart = async () => {
    const registered = await call("POST", "/api/auth/register", {
      body: { code: "INVITE-2024", username: "second", password: "second-pass" },
    });
    assert.equal(registered.status, 200);
    const second = (method, urlPath, body) => call(method, urlPath, { body, cookie: registered.cookie });
    const book = (await second("POST", "/api/workspaces", { title: "第二人的书" })).json;
    await second("POST", "/api/threads", { workspace_id: book.workspace_id, session_name: "第二人的对话" });
    return book;
  };
  await withWriter(service, "default", async ({ browser, dataHome }, book) => {
    await waitForText(browser, "示例作品");
    await signOut(browser);

    await signIn(browser, "second", "second-pass");
    await waitForPath(browser, "/");
    await expectOnlyOwn(browser, "第二人的书", ["示例作品", "writer"]);

    // Each account's last selection went to its own per-user file.
    const sessions = path.join(dataHome, "com.quelt.quelt", "sessions");
    await waitFor(
      async () => (await readFile(path.join(sessions, "second.store"), "utf8").catch(() => "")).includes(book.workspace_id),
      "the second user's last selection was not saved",
    );
    const first = await readFile(path.join(sessions, "writer.store"), "utf8").catch(() => "");
    assert.ok(!first.includes(book.workspace_id), "the second user's selection reached the first user's file");

    // A session that ends on the service's side (no sign-out, no reload: the page keeps its stores), then
    // another account signs in.
    await call("POST", "/__control/sessions/expire", { body: { username: "second" } });
    // The settings page's reads meet the ended session; on a slow machine a read of the page's own (a poll) may
    // meet it first and leave for /login before the link is clicked.
    await click(browser, 'a[aria-label="设置与积分账单"]').catch(async (error) => {
      if ((await browser.execute(() => location.pathname)) !== "/login") throw error;
    });
    await signIn(browser, "writer", "writer-pass");
    await waitForPath(browser, "/");
    await expectOnlyOwn(browser, "示例作品", ["第二人的书", "second"]);
  }, { beforeStart });
});

test("the next account finds nothing of the previous one's conversation: no unsent prompt, no archived thread", async () => {
  const draft = "第一位作者没发出的草稿";
  // A second account without books: nothing of its own would ever replace what the first one left open.
  const beforeStart = async () => {
    await call("POST", "/__control/invitations", { body: { code: "INVITE-EMPTY" } });
    const registered = await call("POST", "/api/auth/register", {
      body: { code: "INVITE-EMPTY", username: "second", password: "second-pass" },
    });
    assert.equal(registered.status, 200);
  };
  await withWriter(service, "conversation", async ({ browser }) => {
    await waitForActiveWorkspace(browser, "新书");
    await chooseWorkspace(browser, "雾港来信");
    await waitForActiveWorkspace(browser, "雾港来信");
    await typePrompt(browser, draft);
    await waitFor(async () => (await promptText(browser)) === draft, "the composer did not keep the draft");
    const history = await element(browser, "button[title='查看主题阶段的历史对话']");
    await waitFor(() => history.isEnabled(), "the stage bar never offered the theme's history");
    await history.click();
    await click(browser, "button.stage-history-item-main=题材讨论");
    await waitForText(browser, "帮我定下题材：失忆编剧", ".stage-history-messages");

    await signOut(browser);
    await signIn(browser, "second", "second-pass");
    await waitForPath(browser, "/");
    await expectOnlyOwn(browser, "second", ["帮我定下题材", "该对话已归档", "雾港来信", "writer"]);
    await element(browser, "textarea.chat-input");
    assert.equal(await promptText(browser), "");
    assert.equal(await browser.$(".stage-history").isExisting(), false);
  }, { beforeStart });
});

const credits = new Intl.NumberFormat("zh-CN", { minimumFractionDigits: 2, maximumFractionDigits: 2 });

test("the billing figures shown match the stand-in's account", async () => {
  const seed = await reset("demo");
  const { username, password } = seed.users[0];
  const client = await signedInClient(username, password);
  // One read first: it settles the pending operation, so the app and this test see the same account.
  await client("GET", "/api/me/billing");
  const account = (await client("GET", "/api/me/billing")).json;

  await withFreshApp(service.url, async ({ browser, screenshot }) => {
    await signIn(browser, username, password);
    await waitForPath(browser, "/");
    await waitForText(browser, credits.format(account.balance));
    await screenshot("billing-chip");
    await openSettings(browser);
    await waitForText(browser, "积分流水");

    const shown = await browser.execute(() => ({
      balance: document.querySelector(".billing-balances > div > strong")?.textContent,
      figures: [...document.querySelectorAll(".billing-balances dd")].map((dd) => dd.textContent),
      operations: document.querySelectorAll(".billing-operation").length,
      ledger: [...document.querySelectorAll(".settings-card:nth-of-type(3) tbody tr")].map((tr) =>
        [...tr.cells].slice(2, 4).map((td) => td.textContent),
      ),
    }));
    assert.equal(shown.balance, credits.format(account.balance));
    assert.deepEqual(shown.figures, [`${credits.format(account.reserved)} 分`, `${credits.format(account.total_balance)} 分`]);
    assert.equal(shown.operations, account.operations.length);
    assert.deepEqual(
      shown.ledger,
      account.transactions.map((tx) => [`${tx.amount > 0 ? "+" : ""}${credits.format(tx.amount)}`, credits.format(tx.balance_after)]),
    );
    await screenshot("billing-settings");

    // The completed operation with model calls: its detail as the service gives it.
    const withCalls = account.operations.findIndex((op) => op.request_id === "msg-demo-1");
    const summaries = await browser.$$(".billing-operation > summary");
    await summaries[withCalls].click();
    await waitForText(browser, "模型调用明细");
    await waitForText(browser, "用量缺失，不估扣");
    await waitForText(browser, "有 1 次调用缺失用量，未知部分由平台承担。");
    await screenshot("billing-operation-detail");
  });
});
