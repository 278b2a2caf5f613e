import { callService, startApp, startService, makeDataHome } from "../tests/e2e/lib/app.mjs";
import { signIn, waitForPath } from "../tests/e2e/lib/window.mjs";
const service = await startService();
await callService(service.url, "POST", "/__control/reset", { body: { seed: "billing-off" } });
const app = await startApp({ dataHome: await makeDataHome(), serverUrl: service.url });
const { browser } = app;
await signIn(browser, "writer", "writer-pass");
await waitForPath(browser, "/");
await new Promise((r) => setTimeout(r, 2000));
const idle = await browser.executeAsync((done) => {
  const gaps = []; let last = performance.now(); const start = last;
  const f = (now) => { gaps.push(now - last); last = now; if (now - start < 2000) requestAnimationFrame(f); else done(gaps); };
  requestAnimationFrame(f);
});
console.log("idle frames in 2 s:", idle.length, "max gap", Math.max(...idle).toFixed(1));
// Busy loop in page with a timer: how many frames while tasks of 5 ms run back to back?
const busy = await browser.executeAsync((done) => {
  const gaps = []; let last = performance.now(); const start = last;
  const tick = () => { const t = performance.now(); while (performance.now() - t < 5); if (performance.now() - start < 2000) setTimeout(tick, 0); };
  tick();
  const f = (now) => { gaps.push(now - last); last = now; if (now - start < 2000) requestAnimationFrame(f); else done(gaps); };
  requestAnimationFrame(f);
});
console.log("busy frames in 2 s:", busy.length, "max gap", Math.max(...busy).toFixed(1));
await app.stop(); await service.stop(); process.exit(0);
