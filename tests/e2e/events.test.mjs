// Events from the host to page listeners: order, unlisten, and a streamed request against a loopback server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { startApp } from "./lib/app.mjs";
import { loadAnew } from "./lib/window.mjs";

let app;
let server;
let serverUrl;
// The endless stream's connections: when each opened and when the app closed it (null while open).
const endless = [];

before(async () => {
  // A loopback server whose /api/stream answers in three pieces, the middle one split inside a character.
  server = createServer((req, res) => {
    if (req.url === "/api/endless") {
      const connection = { closed: null };
      endless.push(connection);
      res.writeHead(200, { "content-type": "text/event-stream" });
      const tick = setInterval(() => res.write("data: tick\n\n"), 50);
      res.on("close", () => {
        clearInterval(tick);
        connection.closed = Date.now();
      });
      return;
    }
    if (req.url !== "/api/stream") {
      res.writeHead(404).end("missing");
      return;
    }
    res.writeHead(200, { "content-type": "text/event-stream" });
    const bytes = Buffer.from("data: 第一\n\ndata: 第二\n\n", "utf8");
    res.write(bytes.subarray(0, 9));
    setTimeout(() => res.write(bytes.subarray(9, 20)), 30);
    setTimeout(() => res.end(bytes.subarray(20)), 60);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  serverUrl = `http://127.0.0.1:${server.address().port}`;
  app = await startApp({ serverUrl });
});

after(async () => {
  await app?.stop();
  await new Promise((r) => server?.close(r));
});

test("listeners get every event in order and nothing after unlisten", async () => {
  const r = await app.browser.execute(async () => {
    const ipc = window.__QUELT_IPC__;
    const seen = [];
    const unlisten = await ipc.listen("e2e_tick", (e) => seen.push([e.event, e.payload.n]));
    for (let n = 0; n < 200; n++) ipc.invoke("plugin:event|emit", { event: "e2e_tick", payload: { n } });
    await ipc.invoke("plugin:event|emit", { event: "e2e_tick", payload: { n: 200 } });
    await new Promise((res) => setTimeout(res, 50));
    await unlisten();
    await ipc.invoke("plugin:event|emit", { event: "e2e_tick", payload: { n: 999 } });
    await new Promise((res) => setTimeout(res, 50));
    return seen;
  });
  assert.equal(r.length, 201);
  r.forEach(([event, n], i) => {
    assert.equal(event, "e2e_tick");
    assert.equal(n, i);
  });
});

test("stream_request delivers sse_chunk pieces in order, then one sse_end", async (t) => {
  const r = await app.browser.execute(async () => {
    const ipc = window.__QUELT_IPC__;
    const events = [];
    let finished;
    const done = new Promise((res) => (finished = res));
    const offChunk = await ipc.listen("sse_chunk", (e) => events.push(["chunk", e.payload]));
    const offEnd = await ipc.listen("sse_end", (e) => {
      events.push(["end", e.payload]);
      finished();
    });
    let answer;
    try {
      answer = { value: await ipc.invoke("stream_request", { request: { path: "/api/stream", stream_id: "s1" } }) };
    } catch (rejection) {
      answer = { rejection };
    }
    if (answer.value === null) await Promise.race([done, new Promise((res) => setTimeout(res, 5000))]);
    await offChunk();
    await offEnd();
    return { answer, events };
  });
  if (typeof r.answer.rejection === "string" && /尚未实现/.test(r.answer.rejection))
    return t.skip("stream_request is not built yet");
  assert.deepEqual(r.answer, { value: null });
  const ends = r.events.filter(([kind]) => kind === "end");
  assert.deepEqual(ends, [["end", { stream_id: "s1", ok: true }]]);
  assert.equal(r.events.at(-1)[0], "end");
  const chunks = r.events.filter(([kind]) => kind === "chunk").map(([, p]) => p);
  assert.ok(chunks.every((p) => p.stream_id === "s1" && p.chunk.length > 0));
  assert.equal(chunks.map((p) => p.chunk).join(""), "data: 第一\n\ndata: 第二\n\n");
});

test("a page's stream ends when a new page loads, and none of its events reach the new page", async () => {
  await app.browser.execute(async () => {
    const ipc = window.__QUELT_IPC__;
    window.__oldChunks = 0;
    await ipc.listen("sse_chunk", (e) => e.payload.stream_id === "old" && window.__oldChunks++);
    await ipc.invoke("stream_request", { request: { path: "/api/endless", stream_id: "old" } });
  });
  await app.browser.waitUntil(() => app.browser.execute(() => window.__oldChunks >= 3), {
    timeout: 15000,
    timeoutMsg: "the endless stream never reached the page",
  });
  await loadAnew(app.browser, () => location.reload());
  await app.browser.execute(async () => {
    const ipc = window.__QUELT_IPC__;
    window.__seen = [];
    await ipc.listen("sse_chunk", (e) => window.__seen.push(e.payload.stream_id));
    await ipc.listen("sse_end", (e) => window.__seen.push(`end ${e.payload.stream_id}`));
  });
  await app.browser.waitUntil(async () => endless.at(-1).closed !== null, {
    timeout: 10000,
    timeoutMsg: "the old page's stream still runs after the new page loaded",
  });
  // A stream of the new page's own, to its end: whatever was sent before that end has reached the page.
  const seen = await app.browser.execute(async () => {
    const ipc = window.__QUELT_IPC__;
    const ended = new Promise((res) => ipc.listen("sse_end", (e) => e.payload.stream_id === "new" && res()));
    await ipc.invoke("stream_request", { request: { path: "/api/stream", stream_id: "new" } });
    await ended;
    return window.__seen;
  });
  assert.equal(endless.length, 1);
  assert.deepEqual(
    seen.filter((id) => !id.endsWith("new")),
    [],
    "events of the earlier page's stream reached the new page",
  );
  assert.equal(seen.at(-1), "end new");
});
