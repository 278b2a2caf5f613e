#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Which plugin commands a page may call. The tables are constant data built in memory at start-up and never
// changed while the app runs; a change of grants means building different data.
namespace quelt::permissions {

// Where a calling page must come from: a page the app serves itself, or a remote page matching a pattern.
enum class CallContext { local, remote };

// One row of the granted or refused table.
struct GrantedCommand {
  CallContext context = CallContext::local;
  std::string remote_url_pattern;              // only for remote rows
  std::vector<std::string> window_patterns;    // glob patterns over window labels
  std::vector<std::string> webview_patterns;   // glob patterns over web-view labels
  std::optional<std::uint64_t> scope_ref;      // key into row_scopes
};

struct GrantedScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// Keys are call keys: "plugin:" + table name without "core:" + "|" + command ("plugin:store|get"). std::string
// compares bytes as unsigned values, a prefix first, which is the order the tables are kept in.
struct AccessTables {
  std::map<std::string, std::vector<GrantedCommand>> granted_rows;
  std::map<std::string, std::vector<GrantedCommand>> refused_rows;
  std::map<std::uint64_t, GrantedScope> row_scopes;
  std::map<std::string, GrantedScope> table_scopes;
  bool own_commands_checked = false;
};

// The commands of each table's default set that the window "main" is granted.
inline const std::vector<std::pair<const char*, std::vector<const char*>>>& granted_groups() {
  static const std::vector<std::pair<const char*, std::vector<const char*>>> groups{
      {"app",
       {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
        "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
        "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
        "register_listener", "remove_active", "remove_listener", "request_permission", "show"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
        "save", "set", "values"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  return groups;
}

// The URLs the link opener may open with the desktop's default handler.
inline const std::vector<const char*>& opener_url_scope() {
  static const std::vector<const char*> scope{"mailto:*", "tel:*", "http://*", "https://*"};
  return scope;
}

inline AccessTables build_access_tables() {
  AccessTables t;
  for (const auto& [group, commands] : granted_groups()) {
    for (const char* command : commands) {
      GrantedCommand row;
      row.window_patterns.emplace_back("main");
      t.granted_rows[std::string("plugin:") + group + "|" + command] = {row};
    }
  }
  GrantedScope opener;
  for (const char* pattern : opener_url_scope()) opener.allow.push_back(nlohmann::json{{"url", pattern}});
  t.table_scopes.emplace("opener", std::move(opener));
  t.own_commands_checked = false;
  return t;
}

}  // namespace quelt::permissions
