// The engine probe in the real window: tests/e2e/run builds web/engine/testing/probe.ts into one classic script
// in the build folder; it is evaluated in the page through executeScript, so the engine's own modules run over
// the page's real bridge, the host's stream command and the stand-in service. A reload drops it.
import { readFile } from "node:fs/promises";
import path from "node:path";
import { buildDir } from "./app.mjs";

export const probeScript = path.join(buildDir, "engine-probe", "engine-probe.js");

let code;

/** Evaluates the probe in the page unless it is there already. */
export async function installEngineProbe(browser) {
  const present = await browser.execute(() => typeof window.__queltEngineProbe === "object");
  if (present) return;
  code ??= await readFile(probeScript, "utf8");
  await browser.execute(code);
  const installed = await browser.execute(() => typeof window.__queltEngineProbe === "object");
  if (!installed) throw new Error(`the engine probe did not install from ${probeScript}`);
}

/** Streams a service call through the engine's transport and framer: { events, failure, reads }. */
export async function openStream(browser, servicePath, options) {
  await installEngineProbe(browser);
  return browser.execute((p, o) => window.__queltEngineProbe.openStream(p, o), servicePath, options);
}

/** Polls check every 100 ms until it answers something truthy; a check that throws ends the wait at once. */
export async function waitFor(check, message, ms) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(message);
    await new Promise((r) => setTimeout(r, 100));
  }
}
