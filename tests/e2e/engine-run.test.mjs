// The generation engine through the real window: the main page settling a restored thread and loading its
// runs, and the engine probe's own runs (its chat and trace stores, the page's bridge, the host's stream command)
// against the stand-in's scripted runs, with billing on.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useService } from "./lib/service.mjs";
import { withWriter } from "./lib/window.mjs";
import { installEngineProbe, waitFor as waitForCheck } from "./lib/engine.mjs";
import { renderWhole, replyTextOf } from "../service/lib/script.mjs";
import { loadFixtures } from "../service/lib/generate.mjs";

const ENDPOINT = "/api/screenplay/generate/stream";
const WAIT = 15000;
const fixtures = loadFixtures();

const service = useService();

const { call, requests } = service;
const enc = encodeURIComponent;

const waitFor = (check, message) => waitForCheck(check, message, WAIT);

async function bookOf(cookie) {
  const ws = (await call("GET", "/api/init", { cookie })).json.workspaces[0].workspace_id;
  const threads = (await call("GET", `/api/workspaces/${enc(ws)}/bootstrap`, { cookie })).json.threads;
  return { ws, threads };
}

test("a restored thread is read, settled by its run state, and its runs and their details are loaded in turn", async () => {
  const beforeStart = async () => {
    const { cookie } = await call("POST", "/api/auth/login", { body: { username: "writer", password: "writer-pass" } });
    const { threads } = await bookOf(cookie);
    const runs = (await call("GET", `/api/threads/${enc(threads[0].thread_id)}/traces`, { cookie })).json;
    await call("DELETE", "/__control/log");
    return { restored: threads[0], runs };
  };
  await withWriter(service, "engine", async ({ browser }, { restored, runs }) => {
    const base = `/api/threads/${enc(restored.thread_id)}`;
    const wanted = [`${base}/conversation`, `${base}/run-state`];
    const traceCalls = [`${base}/traces`, `${base}/traces/${enc(runs[0].trace_id)}`, `${base}/traces/${enc(runs[0].trace_id)}`];
    const log = await waitFor(async () => {
      const seen = (await requests()).filter((r) => r.method === "GET" && r.path.startsWith(base)).map((r) => r.path);
      return seen.length >= wanted.length + traceCalls.length ? seen : null;
    }, "the restored thread's reads did not all come");
    assert.deepEqual(log.filter((p) => wanted.includes(p)), wanted, "the conversation, then its run state");
    assert.deepEqual(log.filter((p) => p.includes("/traces")), traceCalls, "the runs, the active run's detail, then each run's detail");
    const others = (await requests()).filter((r) => r.path.startsWith("/api/threads/") && !r.path.startsWith(base));
    assert.deepEqual(others, [], "nothing is asked for another thread");
  }, { beforeStart });
});

test("the probe's runs: a prompt completes with billing, a question is asked and answered on its trace", async () => {
  const beforeStart = async () => {
    const { cookie } = await call("POST", "/api/auth/login", { body: { username: "writer", password: "writer-pass" } });
    const balanceBefore = (await call("GET", "/api/me/billing", { cookie })).json.balance;
    return { cookie, balanceBefore, ...(await bookOf(cookie)) };
  };
  await withWriter(service, "default", async ({ browser }, { cookie, balanceBefore, ws, threads }) => {
    const thread = threads[0];
    await installEngineProbe(browser);
    await browser.execute((w, t, list) => window.__queltEngineProbe.useWorkspace(w, t, list), ws, thread.thread_id, threads);
    await call("DELETE", "/__control/log");

    assert.equal(await browser.execute(() => window.__queltEngineProbe.submit("#run:stage-rows")), null);
    let state = await browser.execute(() => window.__queltEngineProbe.state());
    const [user, reply] = state.messages.slice(-2);
    const text = replyTextOf(renderWhole(fixtures, "stage-rows").actions.flatMap((a) => (a.kind === "block" && a.event ? [a.event] : [])));
    assert.equal(reply.status, "completed");
    assert.equal(reply.content, text);
    assert.ok(reply.tools.length > 0 && reply.tools.every((t) => t.status === "done"));
    assert.match(reply.traceId, /^tr-/);
    assert.equal(state.traceIds.live, "");
    assert.equal(state.loading, false);

    const sent = (await requests()).find((r) => r.method === "POST" && r.path === ENDPOINT);
    for (const key of ["thread_id", "prompt", "message_id", "billing_protocol", "billing_budget"]) assert.ok(key in sent.body, `the request holds ${key}`);
    assert.equal(sent.body.billing_protocol, 2);
    assert.equal(sent.body.message_id, user.messageId);
    const entries = (await call("GET", `/api/threads/${enc(thread.thread_id)}/conversation`, { cookie })).json;
    assert.deepEqual(entries.map((e) => [e.role, e.role === "user" ? e.id : e.status]), [["user", user.messageId], ["assistant", "completed"]]);
    assert.equal((await call("GET", `/api/threads/${enc(thread.thread_id)}/run-state`, { cookie })).json.status, "completed");
    const account = (await call("GET", "/api/me/billing", { cookie })).json;
    assert.equal(account.operations.find((op) => op.request_id === user.messageId)?.status, "completed");
    assert.ok(account.balance < balanceBefore, "the balance went down");

    assert.equal(await browser.execute(() => window.__queltEngineProbe.submit("#run:interview-choice")), null);
    state = await browser.execute(() => window.__queltEngineProbe.state());
    const asked = state.messages.at(-1);
    assert.equal(asked.executionPhase, "asking");
    assert.equal(asked.awaitingInput.question, "主角的性别？");
    await call("DELETE", "/__control/log");

    assert.equal(await browser.execute(() => window.__queltEngineProbe.resume("女")), null);
    const resumed = (await requests()).find((r) => r.method === "POST" && r.path === ENDPOINT);
    assert.equal(resumed.body.resume, "女");
    assert.equal(resumed.body.trace_id, asked.traceId);
    assert.ok(!("prompt" in resumed.body));
    state = await browser.execute(() => window.__queltEngineProbe.state());
    const [answered, , last] = state.messages.slice(-3);
    assert.equal(answered.status, "answered");
    assert.equal(last.status, "completed");
    assert.equal(last.traceId, asked.traceId);
    assert.deepEqual(state.toasts, []);
  }, { beforeStart });
});
