#include "platform/page_scripts.hpp"

namespace quelt::platform {

namespace {

constexpr std::string_view kBridgeHead = R"js((() => {
  "use strict";
  if (window.top !== window || location.protocol !== "quelt:" || location.host !== "localhost") return;
  const token = ")js";

constexpr std::string_view kBridgeBody = R"js(";
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quelt;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  function invoke(cmd, args) {
    let message;
    try {
      message = stringify({ token, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (err) {
      return Promise.reject(String(err));
    }
    return post(message).then((reply) => {
      const answer = parse(reply);
      if (answer.ok) return answer.value === undefined ? null : answer.value;
      throw answer.error;
    });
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
})();
)js";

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
