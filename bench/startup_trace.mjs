// Where a signed-in start spends its time: starts the app as bench_startup does (signed in, a book that opens a
// thread of 500 cached messages) and prints, from the exec of the app, when the page began to load, had its
// document parsed, reached DOMContentLoaded and load, fetched each script and stylesheet, showed the main page,
// and had the thread's first and last message in the DOM; then each process's PSS. Run by hand after scripts/build:
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/startup_trace.mjs [--mode uncomposited|composited]
import { readFile, rm } from "node:fs/promises";
import { callService, makeDataHome, startService } from "../tests/e2e/lib/app.mjs";
import { hostPid, option } from "./lib/app_session.mjs";
import { execAt, launch, prepareSignedInStart, watchFor, watchedAt } from "./lib/timed_app.mjs";

const mode = option("mode", "uncomposited");

function milestones() {
  const marks = { main: 0, first: 0, last: 0 };
  window.__marks = marks;
  const seen = () => {
    const now = Date.now();
    if (!marks.main && location.pathname === "/" && document.querySelector("ul.sidebar-books")) marks.main = now;
    if (!marks.first && document.querySelector("article.message")) marks.first = now;
    if (!marks.last && document.querySelector('article.message[aria-posinset="500"]')) marks.last = now;
  };
  new MutationObserver(seen).observe(document, { childList: true, subtree: true, attributes: true });
  seen();
}

const service = await startService();
const home = await makeDataHome();
try {
  await prepareSignedInStart(home, service.url, mode);
  for (let run = 1; run <= option("runs", 3); run++) {
    // The service's requests as they arrive, polled from its log (to within about 25 ms).
    await callService(service.url, "DELETE", "/__control/log");
    const arrivals = [];
    let polling = true;
    const poller = (async () => {
      while (polling) {
        const { json } = await callService(service.url, "GET", "/__control/log").catch(() => ({ json: null }));
        for (const r of (json?.requests ?? []).slice(arrivals.length)) arrivals.push([`${r.method} ${r.path}`, Date.now()]);
        await new Promise((r) => setTimeout(r, 25));
      }
    })();
    const app = await launch(home, { mode });
    try {
      const { browser } = app;
      const seen = await watchFor(browser, () => location.pathname === "/" && document.querySelector('article.message[aria-posinset="500"]') !== null);
      await browser.execute(milestones);
      const drawn = await watchedAt(browser, "the thread");
      polling = false;
      await poller;
      const exec = await execAt(home);
      const page = await browser.execute(() => {
        const nav = performance.getEntriesByType("navigation")[0];
        const origin = performance.timeOrigin;
        const at = (v) => origin + v;
        return {
          origin,
          // The document parsed, before its scripts have run.
          parsed: at(nav.domInteractive),
          dcl: at(nav.domContentLoadedEventEnd),
          load: at(nav.loadEventEnd),
          resources: performance.getEntriesByType("resource").map((r) => [r.name.replace(/^.*\//, ""), at(r.startTime), at(r.responseEnd)]),
          marks: window.__marks,
          // What the page marked itself, if anything (performance.mark / performance.measure).
          timings: performance
            .getEntriesByType("mark")
            .concat(performance.getEntriesByType("measure"))
            .map((e) => [e.name, at(e.startTime), at(e.startTime + e.duration), e.entryType]),
        };
      });
      const rel = (t) => `${(t - exec).toFixed(0).padStart(6)} ms`;
      console.log(`\nrun ${run}, ${mode}${seen ? "" : " (watch late)"}`);
      console.log(`  navigation start        ${rel(page.origin)}`);
      console.log(`  document parsed         ${rel(page.parsed)}`);
      for (const [name, start, end] of page.resources) console.log(`  ${name.padEnd(24)}${rel(start)} → ${rel(end)}`);
      for (const [name, at] of arrivals) console.log(`  service: ${name.slice(0, 60).padEnd(60)}${rel(at)}`);
      for (const [name, start, end, type] of page.timings)
        console.log(`  ${type === "mark" ? "mark" : "span"}: ${name.slice(0, 56).padEnd(56)}${rel(start)}${type === "mark" ? "" : ` → ${rel(end)}`}`);
      console.log(`  DOMContentLoaded        ${rel(page.dcl)}`);
      console.log(`  load                    ${rel(page.load)}`);
      console.log(`  main page in the DOM    ${rel(page.marks.main)}`);
      console.log(`  first message           ${rel(page.marks.first)}`);
      console.log(`  last message            ${rel(page.marks.last)}`);
      console.log(`  drawn                   ${rel(drawn)}`);
      await new Promise((r) => setTimeout(r, 2000));
      const pid = await hostPid(home);
      const children = async (p) => {
        const out = [p];
        const text = await readFile(`/proc/${p}/task/${p}/children`, "latin1").catch(() => "");
        for (const c of text.split(" ").filter(Boolean)) out.push(...(await children(Number(c))));
        return out;
      };
      for (const p of await children(pid)) {
        const name = (await readFile(`/proc/${p}/comm`, "latin1").catch(() => "?")).trim();
        const pss = /^Pss:\s+(\d+)/m.exec(await readFile(`/proc/${p}/smaps_rollup`, "latin1").catch(() => ""))?.[1] ?? 0;
        console.log(`  PSS ${name.padEnd(20)} ${(pss / 1024).toFixed(1)} MiB`);
      }
    } finally {
      await app.stop();
    }
  }
} finally {
  await service.stop();
  await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }).catch(() => {});
}
