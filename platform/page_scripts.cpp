/*
 * Holds the scripts injected into the app page: the bridge, built by splicing the call token
 * between two fixed halves, and the link-click and notification scripts that run on top of it. The
 * bridge posts each call as its id, a line feed and a JSON message, and keeps the promise until
 * window.__QUELT_ANSWERS__ settles it. Events reach listeners through window.__QUELT_EVENTS__.
 * is_app_url tells whether an address is on the app's own origin.
 */
#include "platform/page_scripts.hpp"

namespace quelt::platform {

namespace {

constexpr std::string_view kBridgeHead = R"js((() => {
  "use strict";
  if (window.top !== window || location.protocol !== "quelt:" || location.host !== "localhost") return;
  const token = ")js";

// This half begins by closing the token's literal. postMessage, JSON.parse and JSON.stringify are
// captured once here, so a page that replaces them later does not change what the bridge uses. An
// answer whose id has no pending call is skipped, and a reply with ok false rejects with its
// error. listen registers the handler before asking the host and removes it again on refusal. A
// throwing handler is rethrown from a timer so the remaining handlers still run.
constexpr std::string_view kBridgeBody = R"js(";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quelt;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  // The host acknowledges each call at once and answers it later through __QUELT_ANSWERS__, by the call's id.
  // The ids are this document's own, so an answer meant for an earlier page finds nothing to settle here.
  const pending = new Map(); // call id -> { resolve, reject }
  const page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  let nextCall = 1;

  function invoke(cmd, args) {
    let message;
    try {
      message = stringify({ token, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (err) {
      return Promise.reject(String(err));
    }
    const id = page + "." + nextCall++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      post(id + "\n" + message).then(undefined, (err) => {
        if (pending.delete(id)) reject(String(err));
      });
    });
  }

  // One batch of answers, in the order the host gave them: [id, the bridge's reply text] each.
  function answer(batch) {
    for (const [id, reply] of batch) {
      const call = pending.get(id);
      if (!call) continue;
      pending.delete(id);
      let settled;
      try {
        settled = parse(reply);
      } catch (err) {
        call.reject(err);
        continue;
      }
      if (settled.ok) call.resolve(settled.value === undefined ? null : settled.value);
      else call.reject(settled.error);
    }
  }

  const listeners = new Map(); // event name -> Map(id -> handler)
  let nextId = 1;

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    const name = String(event);
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    const drop = () => {
      const set = listeners.get(name);
      if (!set) return;
      set.delete(id);
      if (set.size === 0) listeners.delete(name);
    };
    return invoke("plugin:event|listen", { event: name, handler: id }).then(
      () => {
        let done = false;
        return () => {
          if (done) return Promise.resolve();
          done = true;
          drop();
          return invoke("plugin:event|unlisten", { event: name, eventId: id }).catch(() => {});
        };
      },
      (err) => {
        drop();
        throw err;
      },
    );
  }

  function deliver(batch) {
    for (const [event, payload] of batch) {
      const set = listeners.get(event);
      if (!set) continue;
      for (const handler of set.values()) {
        try {
          handler({ event, payload });
        } catch (err) {
          setTimeout(() => {
            throw err;
          });
        }
      }
    }
  }

  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, "__QUELT_IPC__", fixed(Object.freeze({ invoke, listen })));
  Object.defineProperty(window, "__QUELT_EVENTS__", fixed(deliver));
  Object.defineProperty(window, "__QUELT_ANSWERS__", fixed(answer));
})();
)js";

// Acts only on an unprevented plain left click on an anchor found along the composed path, which
// includes shadow roots. The anchor must target _blank, or the click must be Ctrl- or
// Shift-clicked. SVG anchors expose href and target as animated values, hence baseVal. The address
// is resolved against the document base; only http, https, mailto and tel go to the opener, which
// cancels the click.
constexpr std::string_view kLinkClick = R"js((() => {
  "use strict";
  const ipc = window.__QUELT_IPC__;
  if (!ipc) return;
  const schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const anchor = e.composedPath().find((el) => el && el.nodeName && el.nodeName.toUpperCase() === "A");
    if (!anchor) return;
    const href = typeof anchor.href === "string" ? anchor.href : anchor.href && anchor.href.baseVal;
    if (!href) return;
    const target = typeof anchor.target === "string" ? anchor.target : anchor.target && anchor.target.baseVal;
    if (!(target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(href, document.baseURI);
    } catch {
      return;
    }
    if (!schemes.includes(url.protocol)) return;
    e.preventDefault();
    ipc.invoke("plugin:opener|open_url", { url: url.href }).catch(() => {});
  });
})();
)js";

// Replaces window.Notification with a constructor that sends the options, title included and then
// frozen, as one notify call and ignores its failure. The permission reads "granted" once the
// script has run; requestPermission maps the prompt answers to "default".
constexpr std::string_view kNotification = R"js((() => {
  "use strict";
  const ipc = window.__QUELT_IPC__;
  if (!ipc) return;
  let permission = "default";
  function Notification(title, options) {
    if (!new.target) throw new TypeError("Notification must be constructed with new");
    const opts = options || {};
    opts.title = title;
    Object.freeze(opts);
    ipc.invoke("plugin:notification|notify", { options: opts }).catch(() => {});
  }
  Object.defineProperty(Notification, "permission", {
    enumerable: true,
    get: () => permission,
    set: () => {
      throw new Error("Readonly property");
    },
  });
  Notification.requestPermission = () =>
    ipc.invoke("plugin:notification|request_permission").then((answer) => {
      permission = answer === "prompt" || answer === "prompt-with-rationale" ? "default" : answer;
      return answer;
    });
  Object.defineProperty(window, "Notification", { value: Notification, writable: true, configurable: true });
  // Notifications count as allowed as soon as the page has loaded, without asking.
  permission = "granted";
})();
)js";

}  // namespace

std::string bridge_script(std::string_view token) {
  std::string s(kBridgeHead);
  s += token;  // hex digits only
  s += kBridgeBody;
  return s;
}

std::string_view link_click_script() { return kLinkClick; }
std::string_view notification_script() { return kNotification; }

bool is_app_url(std::string_view url) {
  if (!url.starts_with(kAppOrigin)) return false;
  auto rest = url.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace quelt::platform
