#!/usr/bin/env node
// Painting annotations in the real window: the stand-in's long-chapter seed (a 200,000-character chapter) opened
// with 0, 100 and 1,000 of its annotations. Prints medians of the paint's steps as the page records them (User
// Timing: flatten, locate, ranges, register), the time until drawn (two animation frames after registering), the
// repaint after one more annotation is made with the real pointer, and a click lookup on a painted passage.
// Run by hand after scripts/build:  xvfb-run -a -s "-screen 0 1920x1080x24" node bench/annotation-paint.mjs
import { callService, startApp, startService } from "../tests/e2e/lib/app.mjs";
import { signIn, waitForPath, waitForText } from "../tests/e2e/lib/window.mjs";
import { clickAt, dragOverText, textPoints } from "../tests/e2e/lib/pointer.mjs";
import { longChapter } from "../tests/fixtures/long-chapter.mjs";

const ROUNDS = 7;
const CONTENT = ".ann-content";
const chapter = longChapter();
const paragraphs = chapter.markdown.split("\n\n").slice(1).map((p) => p.trim());

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : NaN;
};
const ms = (value) => (Number.isFinite(value) ? `${value.toFixed(1)} ms` : "n/a");

/** Collects the page's paint measures and, for each registering, the time until two frames later. */
function watchPaints(browser) {
  return browser.execute(() => {
    window.__paints = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        if (!entry.name.startsWith("ann-")) continue;
        const record = { name: entry.name, duration: entry.duration };
        window.__paints.push(record);
        if (entry.name === "ann-register") {
          const end = entry.startTime + entry.duration;
          requestAnimationFrame(() => requestAnimationFrame(() => window.__paints.push({ name: "drawn", duration: performance.now() - end })));
        }
      }
    }).observe({ type: "measure" });
  });
}

const takePaints = (browser) => browser.execute(() => window.__paints.splice(0));
const openArtifact = (browser, label) =>
  browser.execute((name) => [...document.querySelectorAll(".sidebar-tree-item")].find((b) => b.textContent.trim() === name)?.click(), label);

async function settledPaints(browser, wanted = "drawn") {
  const seen = [];
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    seen.push(...(await takePaints(browser)));
    if (seen.some((p) => p.name === wanted)) return seen;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no ${wanted} measure within 20 s`);
}

async function measure(service, count) {
  await callService(service.url, "POST", "/__control/reset", { body: { seed: "long-chapter" } });
  if (count > 0) await callService(service.url, "POST", "/__control/annotations", { body: { annotations: chapter.annotations.slice(0, count) } });
  const app = await startApp({ serverUrl: service.url });
  const { browser } = app;
  try {
    await signIn(browser, "writer", "writer-pass");
    await waitForPath(browser, "/");
    await waitForText(browser, "第1章 长夜", '[aria-label="作品侧栏"]');
    await watchPaints(browser);
    const steps = { "ann-flatten": [], "ann-prepare": [], "ann-locate": [], "ann-ranges": [], "ann-register": [], drawn: [] };
    for (let round = 0; round < ROUNDS; round++) {
      await openArtifact(browser, "总纲");
      await waitForText(browser, "一夜之间", CONTENT);
      await settledPaints(browser, "ann-register");
      await openArtifact(browser, "第1章 长夜");
      await waitForText(browser, paragraphs[0].slice(2, 12), CONTENT);
      for (const paint of await settledPaints(browser)) steps[paint.name]?.push(paint.duration);
    }
    // One more annotation, made with the real pointer: its paint.
    const more = [];
    const moreSteps = [];
    for (let i = 0; i < 3; i++) {
      const sentence = paragraphs[200 + i * 97].slice(4, 24);
      await dragOverText(browser, CONTENT, sentence);
      await browser.waitUntil(() => browser.execute(() => document.querySelector(".ann-float-bar") !== null), { timeout: 10000 });
      await takePaints(browser);
      await browser.execute(() => [...document.querySelectorAll(".ann-label-btn")].find((b) => b.textContent === "抽象设定").click());
      const paints = await settledPaints(browser);
      const stepsTime = paints.filter((p) => p.name !== "drawn").reduce((sum, p) => sum + p.duration, 0);
      moreSteps.push(stepsTime);
      more.push(stepsTime + paints.find((p) => p.name === "drawn").duration);
    }
    // The frames after registering alone: the highlights set again as they are, nothing else changed.
    const frames = [];
    for (let i = 0; i < 5; i++) {
      frames.push(
        await browser.executeAsync((done) => {
          const started = performance.now();
          for (const name of ["ann-pending", "ann-resolved", "ann-invalid"]) {
            const highlight = CSS.highlights.get(name);
            if (highlight) CSS.highlights.set(name, new Highlight(...highlight));
          }
          requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - started)));
        }),
      );
    }
    // A click on a painted passage: the lookup until the detail card.
    const lookups = [];
    const painted = count > 0 ? chapter.annotations.slice(0, count).filter((_, i) => chapter.expected[i] !== "gone") : [];
    for (const annotation of painted.slice(-3)) {
      const { start } = await textPoints(browser, CONTENT, annotation.quote);
      await clickAt(browser, { x: start.x + 2, y: start.y });
      await browser.waitUntil(() => browser.execute(() => window.__paints.some((p) => p.name === "ann-lookup")), { timeout: 10000 });
      lookups.push((await takePaints(browser)).find((p) => p.name === "ann-lookup").duration);
      await browser.keys(["Escape"]);
    }
    const line = [
      `${String(count).padStart(5)} annotations:`,
      ...Object.entries(steps).map(([name, values]) => `${name.replace("ann-", "")} ${ms(median(values))}`),
      `repaint after one more ${ms(median(more))} (its steps ${ms(median(moreSteps))})`,
      `frames after registering again ${ms(median(frames))}`,
      `click lookup ${ms(median(lookups))}`,
    ];
    console.log(line.join("  "));
  } finally {
    await app.stop();
  }
}

const service = await startService();
try {
  console.log(`chapter: ${chapter.markdown.length} units in ${paragraphs.length} paragraphs; medians of ${ROUNDS} paints`);
  for (const count of [0, 100, 1000]) await measure(service, count);
} finally {
  await service.stop();
}
