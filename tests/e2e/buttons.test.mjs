// The shared Button's looks in the real window, in both themes: the default variant's white bold label on teal
// (the annotation drawer's hand-over, the chapter editor's 人修定稿), the outline variant's inherited text colour,
// and the small size's 12 px text. The page's base rules for buttons must not outweigh the variants' own classes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useService } from "./lib/service.mjs";
import { chooseTheme, waitForText, withWriter } from "./lib/window.mjs";

const WAIT = 15000;
const service = useService();

/** The computed look of the button whose text is label under scope, and its parent's text colour. */
const lookOf = (browser, scope, label) =>
  browser.execute(
    (s, l) => {
      const button = [...document.querySelectorAll(`${s} button`)].find((b) => b.textContent.trim() === l);
      if (!button) return null;
      const style = getComputedStyle(button);
      return {
        color: style.color,
        weight: style.fontWeight,
        size: style.fontSize,
        lineHeight: style.lineHeight,
        parentColor: getComputedStyle(button.parentElement).color,
      };
    },
    scope,
    label,
  );

async function openFromSidebar(browser, entry, scope, text) {
  await browser.execute((name) => [...document.querySelectorAll(".sidebar-tree-item")].find((b) => b.textContent.trim() === name)?.click(), entry);
  await waitForText(browser, text, scope);
}

const WHITE = "rgb(255, 255, 255)";
// What each screen shows: [scope, label, variant, size].
const BUTTONS = [
  [".ann-drawer", "把标注交给陪练（3）", "default", "default"],
  [".ann-drawer", "清空已解决", "outline", "sm"],
  [".manuscript-actions", "人修定稿", "default", "sm"],
  [".manuscript-actions", "回阅读", "outline", "sm"],
];

function expectLook(look, [scope, label, variant, size], theme) {
  const where = `${label} (${variant}, ${size}) in the ${theme} theme`;
  assert.ok(look, `no ${label} under ${scope}`);
  assert.equal(look.weight, "700", `${where}: weight`);
  // The outline variant has no text colour of its own at rest: it keeps the one around it.
  assert.equal(look.color, variant === "default" ? WHITE : look.parentColor, `${where}: colour`);
  assert.deepEqual([look.size, look.lineHeight], size === "sm" ? ["12px", "16px"] : ["14px", "20px"], `${where}: text size`);
}

test("default buttons read white and bold, small ones 12 px, in the light and the dark theme", async () => {
  await withWriter(service, "artifacts", async ({ browser, screenshot }) => {
    await browser.setWindowSize(1440, 900);
    await waitForText(browser, "第1章 雾起", '[aria-label="作品侧栏"]');
    for (const [theme, label] of [["light", "浅色"], ["dark", "深色"]]) {
      await chooseTheme(browser, label);
      await browser.waitUntil(() => browser.execute((t) => document.documentElement.dataset.theme === t, theme), { timeout: WAIT });

      await openFromSidebar(browser, "总纲", ".ann-content", "揭开失踪船队的去向");
      await browser.execute(() => document.querySelector(".panel-ann-entry").click());
      await waitForText(browser, "把标注交给陪练（3）", ".ann-drawer");
      await screenshot(`buttons-drawer-${theme}`);
      for (const row of BUTTONS.slice(0, 2)) expectLook(await lookOf(browser, row[0], row[1]), row, theme);
      await browser.execute(() => document.querySelector('.ann-drawer [aria-label="关闭"]').click());
      await browser.waitUntil(() => browser.execute(() => !document.querySelector(".ann-drawer")), { timeout: WAIT, timeoutMsg: "the drawer stayed" });

      await openFromSidebar(browser, "第1章 雾起", ".manuscript-reading", "渡轮靠岸的时候");
      await browser.execute(() => [...document.querySelectorAll(".manuscript-actions button")].find((b) => b.textContent.trim() === "编辑").click());
      await waitForText(browser, "人修定稿", ".manuscript-actions");
      await screenshot(`buttons-editor-${theme}`);
      for (const row of BUTTONS.slice(2)) expectLook(await lookOf(browser, row[0], row[1]), row, theme);
      await browser.execute(() => [...document.querySelectorAll(".manuscript-actions button")].find((b) => b.textContent.trim() === "回阅读").click());
      await waitForText(browser, "渡轮靠岸的时候", ".manuscript-reading");
    }
  });
});
