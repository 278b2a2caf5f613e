// What the window tests do with a running app: wait for a path or a text, navigate to a fresh page, sign in and
// out, and run an app on a data home that outlives it.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFile, readdir, readlink, rm } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { appDisplay, buildDir, lostSession, makeDataHome, startApp } from "./app.mjs";
import { serviceCalls } from "./service.mjs";

// Bounds that only end a stuck test: generous, since a loaded machine stretches every step.
const WAIT = 30000;

export const pathOf = (browser) => browser.execute(() => location.pathname);

/** The visible text of the first element matching selector ("" when there is none). */
export const textOf = (browser, selector = "body") =>
  browser.execute((s) => document.querySelector(s)?.innerText ?? "", selector);

// A page being left cannot answer a script (WebDriver fails the call): such a poll counts as "not yet". A lost
// session is no such moment, and the wait fails at once.
const whileLoading = (read, fallback) =>
  read.catch((error) => {
    if (lostSession(error)) throw error;
    return fallback;
  });

export async function waitForPath(browser, wanted) {
  let seen = "";
  try {
    await browser.waitUntil(async () => (seen = await whileLoading(pathOf(browser), seen)) === wanted, {
      timeout: WAIT,
    });
  } catch {
    throw new Error(`the window never reached ${wanted} (at ${seen})`);
  }
}

export async function waitForText(browser, text, selector = "body") {
  await browser.waitUntil(async () => (await whileLoading(textOf(browser, selector), "")).includes(text), {
    timeout: WAIT,
    timeoutMsg: `no ${selector} with "${text}"`,
  });
}

/**
 * Runs action in the page (a navigation or reload) and waits until a fresh document has loaded, so that what the
 * test checks next cannot be read from the page being left.
 */
export async function loadAnew(browser, action) {
  await browser.execute(() => {
    window.__leaving = true;
  });
  await browser.execute(action);
  await browser.waitUntil(
    async () => browser.execute(() => window.__leaving !== true && document.readyState === "complete"),
    { timeout: WAIT, timeoutMsg: "the window never loaded a fresh page" },
  );
}

/**
 * What a click would land on in place of its target, or null when it lands on the target: the target is element
 * (clicked at its centre) or, given a viewport point, the first match of inside. Names the outermost piece of the
 * cover that does not hold the target, the piece hit, and the cover's text.
 */
export const coverOf = (browser, element, point = null, inside = null) =>
  browser.execute(
    (el, at, selector) => {
      let target = el;
      if (target) {
        target.scrollIntoView({ block: "nearest", inline: "nearest" });
        const box = target.getBoundingClientRect();
        if (box.width === 0 || box.height === 0) return null;
        at = { x: box.left + box.width / 2, y: box.top + box.height / 2 };
      } else {
        target = document.querySelector(selector);
        if (!target) return `nothing (no ${selector})`;
      }
      const hit = document.elementFromPoint(at.x, at.y);
      if (hit && (hit === target || target.contains(hit))) return null;
      if (!hit) return "nothing (outside the window)";
      const name = (node) =>
        node.tagName.toLowerCase() +
        (node.id ? `#${node.id}` : "") +
        [...node.classList].slice(0, 3).map((c) => `.${c}`).join("") +
        ["role", "aria-label", "data-type"]
          .filter((a) => node.hasAttribute(a))
          .map((a) => `[${a}="${node.getAttribute(a)}"]`)
          .join("");
      let outer = hit;
      while (outer.parentElement && !outer.parentElement.contains(target)) outer = outer.parentElement;
      let said = hit;
      while (said !== outer && !said.innerText?.trim()) said = said.parentElement;
      const text = (said.innerText ?? "").trim().replace(/\s+/g, " ").slice(0, 120);
      return `${name(outer)}${outer === hit ? "" : ` (at ${name(hit)})`}${text ? ` "${text}"` : ""}`;
    },
    element,
    point,
    inside,
  );

/**
 * Waits (at most 5 s) until element stands still: the same box over two frames. A button that a transition still
 * carries (the composer moving aside for the work rail) is found by the driver at one place and clicked at another.
 */
const standingStill = (browser, element) =>
  browser.execute(async (el) => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    const box = () => JSON.stringify(el.getBoundingClientRect());
    const deadline = performance.now() + 5000;
    for (let last = box(); ; ) {
      await frame();
      await frame();
      const now = box();
      if (now === last || performance.now() > deadline) return now === last;
      last = now;
    }
  }, element);

/**
 * Until the next click lands, guards it: a click that lands off the element (the page moved it between the
 * driver finding it and the pointer arriving, as a list does when a late redraw changes an article's height) is
 * kept from the page, so it neither acts where it landed nor counts as done. The element gone by then took its
 * click already (a menu item that closes its menu on the press).
 */
const guardClick = (browser, element) =>
  browser.execute((el) => {
    const describe = (node) =>
      node instanceof Element
        ? `${node.tagName.toLowerCase()}${[...node.classList].slice(0, 2).map((c) => `.${c}`).join("")} "${(node.innerText ?? "").trim().replace(/\s+/g, " ").slice(0, 60)}"`
        : String(node);
    // A control that acts on the press (a menu trigger) may cover the page before the click event comes: a press
    // that began on the element counts as its click, wherever the click event lands.
    let pressed = false;
    const press = (event) => {
      window.removeEventListener("pointerdown", press, true);
      pressed = el.contains(event.target);
    };
    const guard = (event) => {
      window.removeEventListener("click", guard, true);
      window.__clickGuard = null;
      if (pressed || !el.isConnected || el.contains(event.target)) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      window.__clickMissed = describe(event.target);
    };
    if (window.__clickGuard) window.removeEventListener("click", window.__clickGuard, true);
    window.__clickGuard = guard;
    window.__clickMissed = null;
    window.addEventListener("pointerdown", press, true);
    window.addEventListener("click", guard, true);
  }, element);

/** What the guarded click landed on instead of its element; null when it reached it (or the page was left). */
const clickMissed = (browser) =>
  browser
    .execute(() => {
      if (window.__clickGuard) window.removeEventListener("click", window.__clickGuard, true);
      window.__clickGuard = null;
      return window.__clickMissed ?? null;
    })
    .catch((error) => {
      if (lostSession(error)) throw error;
      return null;
    });

/**
 * Clicks an element (or the first match of a selector) the way a person would, once it stands still. When
 * something else lies over it (a toast, a dialog) the click fails at once and names what covers it, rather than
 * landing there and leaving a later wait to time out. An element the page draws anew between finding and clicking
 * it is found again; a click that landed off it (see guardClick) is tried again.
 */
export async function click(browser, target) {
  const what = typeof target === "string" ? target : String(target.selector);
  for (let attempt = 1; ; attempt++) {
    const element = typeof target === "string" ? await browser.$(target) : target;
    await element.waitForExist({ timeout: WAIT, timeoutMsg: `no ${what} to click` });
    const covered = async () => {
      const cover = await coverOf(browser, element).catch(() => null);
      return cover && new Error(`${what} cannot be clicked: ${cover} lies over it`);
    };
    await standingStill(browser, element).catch(() => {});
    const before = await covered();
    if (before) throw before;
    try {
      await guardClick(browser, element);
      await element.click();
    } catch (error) {
      await clickMissed(browser);
      // The driver's own check ("element click intercepted") does not say what intercepted it.
      if (/click intercepted/i.test(String(error?.message))) throw (await covered()) ?? error;
      if (error?.name === "stale element reference" && attempt < 3) continue;
      throw error;
    }
    const missed = await clickMissed(browser);
    if (!missed) return;
    if (attempt === 3) throw new Error(`${what} moved away under the pointer ${attempt} times; the click landed on ${missed}`);
  }
}

/** Types value into the input with this placeholder once it is enabled. */
export async function typeInto(browser, placeholder, value) {
  const input = await browser.$(`input[placeholder="${placeholder}"]`);
  await input.waitForEnabled({ timeout: WAIT });
  await input.setValue(value);
}

/** Fills in and sends the sign-in form; what follows is the caller's to wait for. */
export async function signIn(browser, username, password) {
  await waitForPath(browser, "/login");
  await typeInto(browser, "用户名", username);
  await typeInto(browser, "密码", password);
  await click(browser, "button.auth-button");
}

/** Opens the account menu in the sidebar's footer. */
export async function openUserMenu(browser) {
  await click(browser, '[aria-label="用户菜单"]');
  await (await browser.$('[role="menu"]')).waitForDisplayed({ timeout: WAIT });
}

/** Signs out through the account menu and waits for the sign-in page. */
export async function signOut(browser) {
  await openUserMenu(browser);
  await click(browser, '[role="menuitem"]=退出登录');
  await waitForPath(browser, "/login");
}

/** Opens the account menu's theme submenu; the menu stays open for a screenshot or a choice. */
export async function openThemeMenu(browser) {
  await openUserMenu(browser);
  await click(browser, '[role="menuitem"].sidebar-theme-trigger');
  await (await browser.$('[role="menuitemradio"]')).waitForDisplayed({ timeout: WAIT });
}

/** Chooses "浅色" or "深色" in the account menu's theme submenu. */
export async function chooseTheme(browser, label) {
  // Windows of tests running beside this one share the display: one that opens takes the focus, which closes an
  // open menu. Such a menu is opened again from the start.
  for (let attempt = 1; ; attempt++) {
    try {
      await openThemeMenu(browser);
      await click(browser, `[role="menuitemradio"]=${label}`);
      break;
    } catch (error) {
      if (attempt === 3) throw error;
      await browser.keys("Escape").catch(() => {});
      await browser.keys("Escape").catch(() => {});
    }
  }
  await browser.waitUntil(async () => (await browser.$$('[role="menu"]')).length === 0, {
    timeout: WAIT,
    timeoutMsg: "the account menu did not close",
  });
}

/** The settings page through the sidebar footer's link. */
export async function openSettings(browser) {
  await click(browser, 'a[aria-label="设置与积分账单"]');
  await waitForPath(browser, "/settings");
}

/** The web view's helper processes may still be writing their caches for a moment after the app ends. */
export const removeDataHome = (dataHome) =>
  rm(dataHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });

/**
 * Runs fn with an app on dataHome, always stopping it and keeping the data for the next run. Only with serverUrl
 * is settings.json seeded (which wipes its cookies): a restart must find the file as the last run left it.
 */
export async function withApp(dataHome, fn, { serverUrl } = {}) {
  const app = await startApp(serverUrl ? { dataHome, serverUrl } : { dataHome });
  try {
    return await fn(app);
  } catch (error) {
    await app.keepScreen().catch(() => {});
    throw error;
  } finally {
    await app.stop({ keepData: true });
  }
}

/** Runs fn(app, dataHome) with an app on a data home of its own, seeded with serverUrl and removed afterwards. */
export async function withFreshApp(serverUrl, fn) {
  const dataHome = await makeDataHome();
  try {
    return await withApp(dataHome, (app) => fn(app, dataHome), { serverUrl });
  } finally {
    await removeDataHome(dataHome);
  }
}

/**
 * The usual opening of a window test: resets the stand-in to seed, opens a fresh app on it and signs in as the
 * seed's writer; fn(app, prepared) runs once the main page shows. `beforeStart`, when given, runs between the reset
 * and the app's start (reads of the seed, a cleared log) and its answer is `prepared`. Answers fn's answer.
 */
export async function withWriter(service, seed, fn, { beforeStart } = {}) {
  await serviceCalls(service).reset(seed);
  const prepared = await beforeStart?.();
  return withFreshApp(typeof service === "string" ? service : service.url, async (app) => {
    await signIn(app.browser, "writer", "writer-pass");
    await waitForPath(app.browser, "/");
    return fn(app, prepared);
  });
}

// Where the main page shows the books. Only these lines know the page's markup, so a new main page re-points
// them here.
const WORKSPACES = "ul.sidebar-books button.sidebar-book";
const CURRENT = '[aria-current="true"]';

/**
 * The titles of the books in the order shown, the active one ("" when none), and whether that one is still
 * opening (chosen, but its own thread list not yet answered and its thread not yet shown).
 */
export const workspaceList = (browser) =>
  browser.execute(
    (all, current) => {
      const books = [...document.querySelectorAll(all)];
      const active = books.find((b) => b.matches(current));
      return {
        titles: books.map((b) => b.innerText.trim()),
        active: active?.innerText.trim() ?? "",
        opening: active?.getAttribute("aria-busy") === "true",
      };
    },
    WORKSPACES,
    CURRENT,
  );

/** Chooses the book with this title. */
export async function chooseWorkspace(browser, title) {
  const index = (await workspaceList(browser)).titles.indexOf(title);
  if (index < 0) throw new Error(`no book "${title}" in the list`);
  await click(browser, (await browser.$$(WORKSPACES))[index]);
}

/**
 * Waits until this book is the open one: chosen, its own thread list answered and applied, and its thread shown.
 * A chosen book keeps the thread of the book left until then, so a test that goes on at the highlight alone acts
 * on the book left. With `opened: false` the highlight is enough (a book whose load is held or fails).
 */
export async function waitForActiveWorkspace(browser, workspace, { opened = true } = {}) {
  let seen = {};
  await browser
    .waitUntil(async () => {
      seen = await whileLoading(workspaceList(browser), {});
      return seen.active === workspace && !(opened && seen.opening);
    }, { timeout: WAIT })
    .catch((error) => {
      if (lostSession(error) || !/timed? ?out/i.test(String(error?.message))) throw error;
      throw new Error(
        seen.active === workspace
          ? `"${workspace}" was chosen but never opened: its thread list never answered and showed`
          : `"${workspace}" never became the active book (active: "${seen.active ?? ""}")`,
      );
    });
}

/** Samples the page until `own` shows; no sample on the way may hold anything of the other account. */
export async function expectOnlyOwn(browser, own, foreign) {
  const seen = [];
  await browser.waitUntil(
    async () => {
      const text = await textOf(browser);
      seen.push(text);
      return text.includes(own);
    },
    { timeout: WAIT, interval: 30, timeoutMsg: `"${own}" never showed` },
  );
  for (const text of seen) for (const word of foreign) assert.ok(!text.includes(word), `"${word}" showed after the change of account`);
}

const execOn = promisify(execFile);

/** The process id of the app running on `dataHome`. */
export async function appPid(dataHome) {
  let pid = null;
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (path.basename(await readlink(`/proc/${entry}/exe`)) !== "quelt") continue;
      if ((await readFile(`/proc/${entry}/environ`, "utf8")).split("\0").includes(`XDG_DATA_HOME=${dataHome}`)) pid = Number(entry);
    } catch {
      // gone, or not ours to read
    }
  }
  assert.ok(pid, "the app's process");
  return pid;
}

/**
 * Asks the window of the app running on `dataHome` to close as a window manager does when a person closes it
 * (WM_DELETE_WINDOW), not as WebDriver's close does.
 */
export async function requestClose(dataHome) {
  await (await closeRequester(dataHome))();
}

/**
 * Finds the window of the app running on `dataHome` now and answers what asks it to close, for a close that must
 * follow a step at once (finding the window takes several processes).
 */
export async function closeRequester(dataHome) {
  const env = { ...process.env, DISPLAY: await appDisplay() };
  const pid = await appPid(dataHome);
  const { stdout: tree } = await execOn("xwininfo", ["-root", "-children"], { env });
  for (const [, id] of tree.matchAll(/^\s+(0x[0-9a-f]+) /gm)) {
    const { stdout } = await execOn("xprop", ["-id", id, "_NET_WM_PID", "_NET_WM_NAME"], { env }).catch(() => ({ stdout: "" }));
    if (!stdout.includes(`_NET_WM_PID(CARDINAL) = ${pid}\n`) || !stdout.includes("_NET_WM_NAME(UTF8_STRING) =")) continue;
    return async () => {
      await execOn(path.join(buildDir, "tests", "quelt_close_request"), [id], { env });
    };
  }
  throw new Error(`no titled window of process ${pid}`);
}
