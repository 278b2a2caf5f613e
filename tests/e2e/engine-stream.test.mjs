// The generation stream through the real window: the engine's transport and framer (the engine probe) over the
// page's bridge, the host's stream_request and the stand-in's scripted runs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useService } from "./lib/service.mjs";
import { withWriter } from "./lib/window.mjs";
import { openStream } from "./lib/engine.mjs";
import { newTraceRun, renderActions, resolveFixture } from "../service/lib/script.mjs";
import { loadFixtures } from "../service/lib/generate.mjs";

const ENDPOINT = "/api/screenplay/generate/stream";
const fixtures = loadFixtures();

const service = useService();

async function call(method, urlPath, body, cookie) {
  const headers = { "content-type": "application/json" };
  if (cookie) headers.cookie = cookie;
  const res = await fetch(service.url + urlPath, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const setCookie = res.headers.getSetCookie().map((line) => line.split(";")[0]).join("; ");
  return { status: res.status, json: await res.json().catch(() => null), cookie: setCookie || cookie };
}

test("the probe streams a scripted run through the host and frames the fixture's events, in order", async () => {
  const beforeStart = async () => {
    const { cookie } = await call("POST", "/api/auth/login", { username: "writer", password: "writer-pass" });
    const ws = (await call("GET", "/api/init", undefined, cookie)).json.workspaces[0].workspace_id;
    const thread = (await call("GET", `/api/workspaces/${encodeURIComponent(ws)}/bootstrap`, undefined, cookie)).json.threads[0];
    return { cookie, ws, thread };
  };
  await withWriter(service, "billing-off", async ({ browser }, { cookie, ws, thread }) => {
    const headers = { "Content-Type": "application/json" };
    const body = { thread_id: thread.thread_id, prompt: "#run:stage-rows", message_id: "u-e2e-1", billing_protocol: 2 };
    const run = await openStream(browser, ENDPOINT, { method: "POST", headers, body });
    assert.equal(run.failure, null);

    // The same script rendered here with the run's own values; billing is off, so no billing event is sent.
    const runs = (await call("GET", `/api/threads/${encodeURIComponent(thread.thread_id)}/traces`, undefined, cookie)).json;
    const vars = {
      thread_id: thread.thread_id,
      message_id: "u-e2e-1",
      session_name: thread.session_name,
      workspace_id: ws,
      workspace_path: thread.workspace_path,
      trace_id: runs[0].trace_id,
      operation_id: "",
      budget: 0,
    };
    const fixture = resolveFixture(fixtures, "stage-rows");
    const expected = renderActions(fixtures, fixture, vars, { run: newTraceRun(vars), events: [] })
      .filter((a) => a.kind === "block" && a.event && a.event.type !== "billing")
      .map((a) => a.event);
    assert.equal(run.events.length, expected.length);
    assert.deepEqual(run.events, expected);
    assert.ok(run.reads > 1, "the body arrived in more than one read");

    const refused = await openStream(browser, ENDPOINT, { method: "POST", headers, body: { ...body, prompt: "#run:http-402", message_id: "u-e2e-2" } });
    assert.deepEqual(refused.events, []);
    assert.match(refused.failure, /^HTTP 402: /);
    assert.match(refused.failure, /insufficient_credits/);
  }, { beforeStart });
});
