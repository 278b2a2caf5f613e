#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "configuration/semver.hpp"

// The application's fixed identity, as texts for code that needs no more.
namespace quelt::app_config {

inline constexpr const char* identifier = "com.quelt.quelt";
inline constexpr const char* product_name = "Quelt";
inline constexpr const char* version = "0.1.68";

}  // namespace quelt::app_config

namespace quelt {

enum class TitleBarStyle { visible, transparent, overlay };
enum class ScrollBarStyle { standard, fluent_overlay };  // "default", "fluentOverlay"

// One window entry. Every key the window settings know is here under its own name; window_keys() gives them
// under the settings' key names ("minWidth"). Only what has a meaning for a GTK window is applied; the rest is
// carried.
struct WindowSettings {
  std::string label;
  std::string url;  // a page of the embedded front end
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;

  bool create = true, drag_drop_enabled = true, resizable = true, maximizable = true, minimizable = true,
       closable = true, focus = true, focusable = true, visible = true, decorations = true, shadow = true,
       allow_link_preview = true, general_autofill_enabled = true;

  bool center = false, fullscreen = false, transparent = false, maximized = false, always_on_bottom = false,
       always_on_top = false, visible_on_all_workspaces = false, content_protected = false, skip_taskbar = false,
       no_redirection_bitmap = false, hidden_title = false, accept_first_mouse = false, incognito = false,
       zoom_hotkeys_enabled = false, browser_extensions_enabled = false, use_https_scheme = false,
       javascript_disabled = false, disable_input_accessory_view = false,
       limit_navigations_to_app_bound_domains = false;

  std::optional<std::string> user_agent, window_classname, theme, tabbing_identifier, additional_browser_args,
      parent, proxy_url, background_color, background_throttling, data_directory, data_store_identifier,
      activity_name, created_by_activity_name, requested_by_scene_identifier;
  std::optional<bool> prevent_overflow, devtools;
  std::optional<nlohmann::json> traffic_light_position, window_effects;

  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::standard;
};

// The window keys that are set, under their names ("minWidth": 1024); absent keys are left out.
nlohmann::json window_keys(const WindowSettings& window);

// An address "scheme://host:port/path", read strictly (lower-case scheme http or https, a host, a port).
struct ServerAddress {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;

  static std::optional<ServerAddress> parse(std::string_view text);
  std::string text() const;
};

// Security settings: no content security policy, no capability names, no asset paths, no extra headers.
struct SecuritySettings {
  std::optional<std::string> content_security_policy;
  std::vector<std::string> capabilities;
  std::vector<std::string> asset_scope;
  std::map<std::string, std::string> headers;
};

struct AppConfiguration {
  std::string app_identifier;
  std::string display_name;
  std::string app_version;
  std::vector<WindowSettings> window_entries;
  SecuritySettings security;
  bool global_interface_object = false;  // the page reaches the host through its bridge only
  std::optional<std::string> tray_icon;
  ServerAddress dev_server_address;
  std::string frontend_folder;
  std::vector<std::string> icon_files;
  std::unordered_map<std::string, nlohmann::json> plugin_settings;
};

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The updater's part of the plugin settings.
struct UpdaterSettings {
  bool active = false;
  bool dialog = false;
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
};

// The constant configuration. Building it throws only if a constant stops parsing (a build fault).
AppConfiguration app_configuration();
WindowSettings main_window_settings();
PackageDetails package_details();
// Read from plugin_settings["updater"]; missing or mistyped keys stay at their defaults.
UpdaterSettings updater_settings(const AppConfiguration& config);

}  // namespace quelt
