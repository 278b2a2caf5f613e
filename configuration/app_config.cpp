/*
 * Builds the application's fixed configuration and turns parts of it into other forms.
 * app_configuration() assembles the identity texts, the single main window from
 * main_window_settings(), a development server address checked through ServerAddress::parse, icon
 * paths and an updater JSON object. updater_settings() later reads that object back into typed
 * fields, and window_keys() renders one window entry as JSON under the settings' key names. The
 * builders that parse constants throw std::logic_error when a constant does not parse.
 */
#include "configuration/app_config.hpp"

#include <stdexcept>

namespace quelt {

namespace {

// Any value other than transparent and overlay, visible included, is named "Visible".
const char* title_bar_style_name(TitleBarStyle s) {
  switch (s) {
    case TitleBarStyle::transparent: return "Transparent";
    case TitleBarStyle::overlay: return "Overlay";
    default: return "Visible";
  }
}

}  // namespace

nlohmann::json window_keys(const WindowSettings& w) {
  nlohmann::json j = nlohmann::json::object();
  j["label"] = w.label;
  j["url"] = w.url;
  j["title"] = w.title;
  j["width"] = w.width;
  j["height"] = w.height;
  // Writes the key only when the optional holds a value, so an unset key is absent from the object
  // rather than null.
  auto optional = [&j](const char* key, const auto& value) {
    if (value) j[key] = *value;
  };
  optional("minWidth", w.min_width);
  optional("minHeight", w.min_height);
  optional("maxWidth", w.max_width);
  optional("maxHeight", w.max_height);
  optional("x", w.x);
  optional("y", w.y);
  // Unlike the optionals, every flag is written each time, whether true or false.
  const std::pair<const char*, bool> switches[] = {
      {"create", w.create},
      {"dragDropEnabled", w.drag_drop_enabled},
      {"resizable", w.resizable},
      {"maximizable", w.maximizable},
      {"minimizable", w.minimizable},
      {"closable", w.closable},
      {"focus", w.focus},
      {"focusable", w.focusable},
      {"visible", w.visible},
      {"decorations", w.decorations},
      {"shadow", w.shadow},
      {"allowLinkPreview", w.allow_link_preview},
      {"generalAutofillEnabled", w.general_autofill_enabled},
      {"center", w.center},
      {"fullscreen", w.fullscreen},
      {"transparent", w.transparent},
      {"maximized", w.maximized},
      {"alwaysOnBottom", w.always_on_bottom},
      {"alwaysOnTop", w.always_on_top},
      {"visibleOnAllWorkspaces", w.visible_on_all_workspaces},
      {"contentProtected", w.content_protected},
      {"skipTaskbar", w.skip_taskbar},
      {"noRedirectionBitmap", w.no_redirection_bitmap},
      {"hiddenTitle", w.hidden_title},
      {"acceptFirstMouse", w.accept_first_mouse},
      {"incognito", w.incognito},
      {"zoomHotkeysEnabled", w.zoom_hotkeys_enabled},
      {"browserExtensionsEnabled", w.browser_extensions_enabled},
      {"useHttpsScheme", w.use_https_scheme},
      {"javascriptDisabled", w.javascript_disabled},
      {"disableInputAccessoryView", w.disable_input_accessory_view},
      {"limitNavigationsToAppBoundDomains", w.limit_navigations_to_app_bound_domains},
  };
  for (const auto& [key, on] : switches) j[key] = on;
  optional("userAgent", w.user_agent);
  optional("preventOverflow", w.prevent_overflow);
  optional("windowClassname", w.window_classname);
  optional("theme", w.theme);
  optional("trafficLightPosition", w.traffic_light_position);
  optional("tabbingIdentifier", w.tabbing_identifier);
  optional("additionalBrowserArgs", w.additional_browser_args);
  optional("windowEffects", w.window_effects);
  optional("parent", w.parent);
  optional("proxyUrl", w.proxy_url);
  optional("devtools", w.devtools);
  optional("backgroundColor", w.background_color);
  optional("backgroundThrottling", w.background_throttling);
  optional("dataDirectory", w.data_directory);
  optional("dataStoreIdentifier", w.data_store_identifier);
  optional("activityName", w.activity_name);
  optional("createdByActivityName", w.created_by_activity_name);
  optional("requestedBySceneIdentifier", w.requested_by_scene_identifier);
  j["titleBarStyle"] = title_bar_style_name(w.title_bar_style);
  // Only two styles exist, so anything but fluent_overlay is written as "default".
  j["scrollBarStyle"] = w.scroll_bar_style == ScrollBarStyle::fluent_overlay ? "fluentOverlay" : "default";
  return j;
}

std::optional<ServerAddress> ServerAddress::parse(std::string_view text) {
  ServerAddress a;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  a.scheme = std::string(text.substr(0, sep));
  // The comparison is case-sensitive, so "HTTP" is refused.
  if (a.scheme != "http" && a.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  a.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // Searching from the right takes the last colon; a missing colon means no port and a colon at
  // index 0 means an empty host, and both are refused.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  a.host = std::string(authority.substr(0, colon));
  const std::string_view port = authority.substr(colon + 1);
  // At most five digits keeps value below 100000, so the unsigned accumulation cannot overflow
  // before the range check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Port 0 and five-digit values above 65535, such as 70000, are refused.
  if (value == 0 || value > 65535) return std::nullopt;
  // The host may hold only lower-case letters, digits, dots and hyphens, so upper case,
  // underscores and bracketed IPv6 hosts fail.
  for (char c : a.host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return std::nullopt;
  a.port = static_cast<std::uint16_t>(value);
  return a;
}

// The port is always written, even when it is the scheme's usual one, so parsing text() yields the
// same four parts.
std::string ServerAddress::text() const { return scheme + "://" + host + ":" + std::to_string(port) + path; }

// Fields not set here keep the WindowSettings defaults.
WindowSettings main_window_settings() {
  WindowSettings w;
  w.label = "main";
  w.url = "index.html";
  w.title = "枢砾";
  w.width = 1440;
  w.height = 900;
  w.min_width = 1024;
  w.min_height = 700;
  return w;
}

AppConfiguration app_configuration() {
  AppConfiguration c;
  c.display_name = app_config::product_name;
  c.app_version = app_config::version;
  c.app_identifier = app_config::identifier;
  c.window_entries.push_back(main_window_settings());
  auto dev = ServerAddress::parse("http://localhost:1420/");
  // The address is a constant, so a failure here can only come from the constant or the parser.
  if (!dev) throw std::logic_error("the development server address does not parse");
  c.dev_server_address = *dev;
  c.frontend_folder = "../dist";
  c.icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                  "icons/icon.ico"};
  // A JSON object keeps its keys sorted.
  nlohmann::json updater = nlohmann::json::object();
  updater["active"] = true;
  updater["dialog"] = false;
  updater["endpoints"] = nlohmann::json::array({"https://quelt.tech/releases/latest.json"});
  // Base64 of configuration/minisign.pub; the secret key is kept outside the repository.
  updater["pubkey"] =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTg5OEYyMEYxRTk4RjM5OApSV1NZODVnZUQvS1ltUEJLZkltTUlLdXps"
      "Yld5MUJIU1lWNUlRMlUyV2xmcjUrRlc1SWtJNmY5QQo=";
  // The configuration is fresh, so no "updater" entry exists for emplace to keep instead.
  c.plugin_settings.emplace("updater", std::move(updater));
  return c;
}

PackageDetails package_details() {
  // The version constant must parse as SemVer or this throws; the remaining package fields are
  // fixed texts.
  auto version = SemVer::parse(app_config::version);
  if (!version) throw std::logic_error("the package version does not parse");
  return PackageDetails{app_config::product_name, *version, "you", "GTK web app", "desktop"};
}

UpdaterSettings updater_settings(const AppConfiguration& config) {
  UpdaterSettings s;
  auto it = config.plugin_settings.find("updater");
  // A missing or non-object entry yields the defaults: active and dialog false, no endpoints, an
  // empty pubkey.
  if (it == config.plugin_settings.end() || !it->second.is_object()) return s;
  const nlohmann::json& o = it->second;
  // Each key is checked with contains before const operator[], which must not be used on an absent
  // key; a value of the wrong type leaves the default in place.
  if (o.contains("active") && o["active"].is_boolean()) s.active = o["active"].get<bool>();
  if (o.contains("dialog") && o["dialog"].is_boolean()) s.dialog = o["dialog"].get<bool>();
  // Non-string entries are skipped; the other endpoints keep their order.
  if (o.contains("endpoints") && o["endpoints"].is_array())
    for (const auto& e : o["endpoints"])
      if (e.is_string()) s.endpoints.push_back(e.get<std::string>());
  if (o.contains("pubkey") && o["pubkey"].is_string()) s.pubkey = o["pubkey"].get<std::string>();
  return s;
}

}  // namespace quelt
