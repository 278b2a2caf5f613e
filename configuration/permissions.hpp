#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Which plugin commands a page may call. The permission tables and the resolved grants are constant data
// (configuration/permissions/*.json, compiled in by quelt_permissions); start-up builds these values from the
// compiled arrays and nothing changes them while the app runs. Every std::map here orders its text keys by
// unsigned bytes, a prefix first.
namespace quelt::permissions {

// One permission of a table: allows or denies one command, or (the opener's "allow-default-urls") carries
// scope values only.
struct PermissionEntry {
  std::optional<std::uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  // Absent and empty differ: absent means the entry says nothing about scopes.
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform

  bool operator==(const PermissionEntry&) const = default;
};

// A named set of permissions; members keep their given order.
struct PermissionGroup {
  std::string identifier;
  std::string description;  // always present
  std::vector<std::string> members;

  bool operator==(const PermissionGroup&) const = default;
};

// One table: the core ("core"), one of its modules ("core:window") or one plugin ("store").
struct PermissionManifest {
  std::optional<PermissionGroup> default_set;
  std::map<std::string, PermissionEntry> permissions;
  std::map<std::string, PermissionGroup> named_sets;
  std::optional<nlohmann::json> scope_schema;

  bool operator==(const PermissionManifest&) const = default;
};

using ManifestMap = std::map<std::string, PermissionManifest>;

// Where a calling page must come from: a page the app serves itself, or a remote page matching a pattern.
enum class CallContext { local, remote };

// One row of the granted or refused table.
struct GrantedCommand {
  CallContext context = CallContext::local;
  std::string remote_url_pattern;              // only for remote rows
  std::vector<std::string> window_patterns;    // glob patterns over window labels
  std::vector<std::string> webview_patterns;   // glob patterns over web-view labels
  std::optional<std::uint64_t> scope_ref;      // key into row_scopes

  bool operator==(const GrantedCommand&) const = default;
};

struct GrantedScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;

  bool operator==(const GrantedScope&) const = default;
};

// Keys of the row tables are call keys: "plugin:" + table name without "core:" + "|" + command
// ("plugin:store|get").
struct AccessTables {
  std::map<std::string, std::vector<GrantedCommand>> granted_rows;
  std::map<std::string, std::vector<GrantedCommand>> refused_rows;
  std::map<std::uint64_t, GrantedScope> row_scopes;
  std::map<std::string, GrantedScope> table_scopes;
  bool own_commands_checked = false;

  bool operator==(const AccessTables&) const = default;
};

// "plugin:" + the table's name without "core:" + "|" + the command.
std::string call_key(std::string_view table, std::string_view command);

// The sets granted to the window "main": the core's default set and those of the four plugins.
const std::vector<std::string>& main_window_grants();

// What granting `sets` (each "table:set") to the window `window` yields: every command that the sets' entries
// allow or deny becomes a local row for that window, and scope values of an entry without commands become its
// table's scope. Members naming nothing are skipped (the data tool refuses them before this runs).
AccessTables resolve_grants(const ManifestMap& manifests, const std::vector<std::string>& sets,
                            std::string_view window);

// Start-up: the fourteen tables and the resolved grants, from the arrays compiled in from the data files.
ManifestMap build_manifests();
AccessTables build_access_tables();

}  // namespace quelt::permissions
