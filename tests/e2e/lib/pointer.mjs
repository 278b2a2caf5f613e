// The real pointer through W3C actions: find where a text stands in the window, drag over it, click or triple-click
// there. What the page makes of it (the selection, a click) is the page's own.
import { coverOf } from "./window.mjs";

/**
 * The viewport points just inside the first and the last character of the n-th occurrence of text under the first
 * element matching selector (the text must sit in one text node), and the middle of the text's first line.
 */
export async function textPoints(browser, selector, text, occurrence = 0) {
  const points = await browser.execute(
    (sel, wanted, n) => {
      const root = document.querySelector(sel);
      if (!root) return null;
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      let seen = 0;
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (let at = node.data.indexOf(wanted); at >= 0; at = node.data.indexOf(wanted, at + 1)) {
          if (seen++ < n) continue;
          node.parentElement.scrollIntoView({ block: "center" });
          const range = document.createRange();
          const box = (from, to) => {
            range.setStart(node, from);
            range.setEnd(node, to);
            return range.getBoundingClientRect();
          };
          const first = box(at, at + 1);
          const last = box(at + wanted.length - 1, at + wanted.length);
          return {
            start: { x: first.left + 1, y: first.top + first.height / 2 },
            end: { x: last.right - 1, y: last.top + last.height / 2 },
          };
        }
      }
      return null;
    },
    selector,
    text,
    occurrence,
  );
  if (!points) throw new Error(`no "${text}" under ${selector}`);
  const round = ({ x, y }) => ({ x: Math.round(x), y: Math.round(y) });
  return { start: round(points.start), end: round(points.end) };
}

const mouse = (actions) => ({ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions });
const move = ({ x, y }, duration = 0) => ({ type: "pointerMove", origin: "viewport", x, y, duration });
const down = { type: "pointerDown", button: 0 };
const up = { type: "pointerUp", button: 0 };

async function perform(browser, actions) {
  await browser.performActions([mouse(actions)]);
  await browser.releaseActions();
}

/**
 * Fails, naming what is there, when the pointer would press at `at` on something outside the first match of
 * inside (a toast, a card over the text) instead of letting the press land there.
 */
async function expectLanding(browser, at, inside) {
  if (!inside) return;
  const cover = await coverOf(browser, null, at, inside);
  if (cover) throw new Error(`the pointer at (${at.x}, ${at.y}) would land on ${cover}, not inside ${inside}`);
}

/** Presses at from, moves to to in a few steps, and releases there: a selection by dragging (from inside `inside`). */
export async function drag(browser, from, to, inside) {
  await expectLanding(browser, from, inside);
  const steps = [1, 2, 3].map((i) => ({
    x: Math.round(from.x + ((to.x - from.x) * i) / 3),
    y: Math.round(from.y + ((to.y - from.y) * i) / 3),
  }));
  await perform(browser, [move(from), down, ...steps.map((p) => move(p, 30)), up]);
}

/** Moves the pointer to a point and leaves it there, pressing nothing: the page sees it hover. */
export async function pointTo(browser, point) {
  await perform(browser, [move(point)]);
}

/** One click at a point (inside the first match of `inside`, when given). */
export async function clickAt(browser, point, inside) {
  await expectLanding(browser, point, inside);
  await perform(browser, [move(point), down, up]);
}

/** Three quick clicks at a point (inside the first match of `inside`, when given): the page selects the paragraph. */
export async function tripleClick(browser, point, inside) {
  await expectLanding(browser, point, inside);
  await perform(browser, [move(point), down, up, down, up, down, up]);
}

/** Selects the n-th occurrence of text under selector by dragging over it with the real pointer. */
export async function dragOverText(browser, selector, text, occurrence = 0) {
  const { start, end } = await textPoints(browser, selector, text, occurrence);
  await drag(browser, start, end, selector);
}
