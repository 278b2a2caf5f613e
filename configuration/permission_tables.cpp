// Start-up's side of the permission data: the compiled arrays become the model's maps by plain copies. No file
// is read and no text is parsed here.
#include "configuration/permission_data.hpp"
#include "configuration/permissions.hpp"

namespace quelt::permissions {

namespace {

// Each compiled key/text pair becomes a one-member JSON object, for example key "path" and text
// "a" give {"path": "a"}, the shape the build tool accepts for scope values.
std::vector<nlohmann::json> scope_values(std::span<const data::ScopeValue> values) {
  std::vector<nlohmann::json> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    nlohmann::json object = nlohmann::json::object();
    object[std::string(v.key)] = std::string(v.text);
    out.push_back(std::move(object));
  }
  return out;
}

std::vector<std::string> texts(std::span<const std::string_view> values) {
  return {values.begin(), values.end()};
}

}  // namespace

// Each compiled table becomes one manifest under its name; the default set is always present,
// named "default" with an empty description, and named sets stay empty since the records carry
// none.
ManifestMap build_manifests() {
  ManifestMap map;
  for (const data::TableRecord& table : data::tables()) {
    PermissionManifest manifest;
    manifest.default_set = PermissionGroup{"default", "", texts(table.default_members)};
    for (const data::EntryRecord& e : table.entries) {
      PermissionEntry entry;
      entry.identifier = std::string(e.identifier);
      // The generator writes "" for an empty command list, so an empty text here means no command
      // and each entry gets at most one allowed and one denied command.
      if (!e.allow.empty()) entry.commands_allow.emplace_back(e.allow);
      if (!e.deny.empty()) entry.commands_deny.emplace_back(e.deny);
      // The flag keeps absent apart from empty: a flagged entry with an empty span still gets an
      // empty list.
      if (e.has_scope_allow) entry.scope_allow = scope_values(e.scope_allow);
      manifest.permissions.emplace(std::string(e.identifier), std::move(entry));
    }
    map.emplace(std::string(table.name), std::move(manifest));
  }
  return map;
}

AccessTables build_access_tables() {
  const data::ResolvedRecord& resolved = data::resolved();
  AccessTables t;
  for (const data::GrantGroupRecord& group : resolved.granted) {
    for (std::string_view command : group.commands) {
      GrantedCommand row;
      row.context = resolved.row.local ? CallContext::local : CallContext::remote;
      row.window_patterns = texts(resolved.row.window_patterns);
      row.webview_patterns = texts(resolved.row.webview_patterns);
      if (resolved.row.has_scope_ref) row.scope_ref = resolved.row.scope_ref;
      // Group names go through call_key, so "core:path" and "path" give one key; emplace keeps the
      // first row for it.
      t.granted_rows.emplace(call_key(group.group, command), std::vector<GrantedCommand>{std::move(row)});
    }
  }
  for (const data::TableScopeRecord& scope : resolved.table_scopes)
    t.table_scopes.emplace(std::string(scope.table), GrantedScope{scope_values(scope.allow), scope_values(scope.deny)});
  t.own_commands_checked = resolved.own_commands_checked;
  return t;
}

}  // namespace quelt::permissions
