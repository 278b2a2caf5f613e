import { rm } from "node:fs/promises";
import { makeDataHome, startService } from "../tests/e2e/lib/app.mjs";
import { cachedThread, writerBook, launch, signInToThread, writeStore } from "./lib/timed_app.mjs";
import { hostileTexts, plainText } from "./misbehaving_service.mjs";
const KEPT = 1_000_000;
function hostileThread() {
  const texts = [["plain", plainText()], ...Object.entries(hostileTexts).map(([name, text]) => [name, text()])];
  return texts.flatMap(([name, text], i) => {
    const cut = text.slice(0, KEPT);
    const row = { seq: 1, id: "hostile", kind: "text", status: "complete", text: cut, startedAt: 1, endedAt: 2 };
    return [{ role: "user", content: `第${i}问`, messageId: `u-${i}` }, { role: "assistant", content: cut, status: "completed", rows: [row] }];
  });
}
const service = await startService();
const home = await makeDataHome();
try {
  const book = await writerBook(service.url);
  const messages = hostileThread();
  await writeStore(home, cachedThread(book, messages));
  const app = await launch(home, { serverUrl: service.url });
  try {
    await signInToThread(app.browser, messages.length);
    await new Promise((r) => setTimeout(r, 3000));
    for (let i = 0; i < 3; i++) {
      const r = await app.browser.execute(async () => {
        const ipc = window.__QUELT_IPC__;
        const rid = await ipc.invoke("plugin:store|load", { path: "sessions/writer.store" });
        const key = (await ipc.invoke("plugin:store|keys", { rid })).find((k) => k.startsWith("msg:"));
        const t = (f) => { const a = performance.now(); const v = f(); return [performance.now() - a, v]; };
        const { value } = await ipc.invoke("plugin:store|get", { rid, key });
        const [stringifyWhole, whole] = t(() => JSON.stringify({ ok: true, value: { value, exists: true } }));
        const [parseWhole] = t(() => JSON.parse(whole));
        const { items } = await ipc.invoke("plugin:store|get", { rid, key, items: "messages" });
        const [, itemsText] = t(() => JSON.stringify({ ok: true, value: { items } }));
        const [parseItems] = t(() => JSON.parse(itemsText));
        const [stringifyJsonArg] = t(() => JSON.stringify({ cmd: "x", args: { json: whole } }));
        let a = performance.now();
        await ipc.invoke("plugin:store|has", { rid, key: "x" });
        const tiny = performance.now() - a;
        a = performance.now();
        await ipc.invoke("plugin:store|has", { rid, key: "x", big: whole });
        const bigArg = performance.now() - a;
        a = performance.now();
        await ipc.invoke("plugin:store|get", { rid, key });
        const getWhole = performance.now() - a;
        return { chars: whole.length, stringifyWhole, parseWhole, itemsChars: itemsText.length, parseItems, stringifyJsonArg, tiny, bigArg, getWhole };
      });
      console.log(JSON.stringify(Object.fromEntries(Object.entries(r).map(([k, v]) => [k, Math.round(v)]))));
    }
  } finally { await app.stop(); }
} finally {
  await service.stop();
  await rm(home, { recursive: true, force: true }).catch(() => {});
}
