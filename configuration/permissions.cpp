/*
 * Resolves granted permission sets into access tables. resolve_grants splits each "table:set" text
 * and hands it to a Resolver, which follows sets through their members and turns every entry it
 * reaches into rows under call keys for one window. The seen set lets each (table, identifier)
 * pair be granted once, which ends cycles between sets and keeps an entry from adding its rows
 * twice. Entries with scope values but no command merge into their table's scope; entries with
 * both get a numbered row scope.
 */
#include "configuration/permissions.hpp"

#include <set>
#include <utility>

namespace quelt::permissions {

namespace {

// "core:path:default" names the set "default" of "core:path"; a bare member belongs to `table`.
std::pair<std::string, std::string> qualified(const std::string& table, const std::string& member) {
  // The last colon splits, so "core:path:default" gives table "core:path" and identifier
  // "default".
  const auto colon = member.rfind(':');
  if (colon == std::string::npos) return {table, member};
  return {member.substr(0, colon), member.substr(colon + 1)};
}

struct Resolver {
  const ManifestMap& manifests;
  std::string window;
  AccessTables out;
  std::set<std::pair<std::string, std::string>> seen;  // entries and sets already granted

  GrantedCommand row(std::optional<std::uint64_t> scope) const {
    GrantedCommand r;
    r.window_patterns.push_back(window);
    r.scope_ref = scope;
    return r;
  }

  void grant_entry(const std::string& table, const PermissionEntry& e) {
    const bool has_scope = e.scope_allow || e.scope_deny;
    const bool has_commands = !e.commands_allow.empty() || !e.commands_deny.empty();
    GrantedScope scope;
    if (e.scope_allow) scope.allow = *e.scope_allow;
    if (e.scope_deny) scope.deny = *e.scope_deny;
    std::optional<std::uint64_t> scope_ref;
    if (has_scope && !has_commands) {
      // Scope values without a command hold for the table as a whole.
      auto& held = out.table_scopes[table];
      held.allow.insert(held.allow.end(), scope.allow.begin(), scope.allow.end());
      held.deny.insert(held.deny.end(), scope.deny.begin(), scope.deny.end());
    } else if (has_scope) {
      // Keys start at 1 and follow the map's size; nothing is removed from row_scopes, so each new
      // key is unused.
      scope_ref = out.row_scopes.size() + 1;
      out.row_scopes.emplace(*scope_ref, std::move(scope));
    }
    for (const auto& c : e.commands_allow) out.granted_rows[call_key(table, c)].push_back(row(scope_ref));
    for (const auto& c : e.commands_deny) out.refused_rows[call_key(table, c)].push_back(row(scope_ref));
  }

  void grant(const std::string& table, const std::string& id) {
    // The pair is marked before it is looked up, so a set that reaches itself through its members
    // stops here.
    if (!seen.emplace(table, id).second) return;
    auto m = manifests.find(table);
    if (m == manifests.end()) return;
    const PermissionManifest& manifest = m->second;
    const PermissionGroup* set = nullptr;
    // A named set with the same identifier is checked afterwards and wins over the default set.
    if (manifest.default_set && manifest.default_set->identifier == id) set = &*manifest.default_set;
    if (auto s = manifest.named_sets.find(id); s != manifest.named_sets.end()) set = &s->second;
    if (set) {
      for (const auto& member : set->members) {
        auto [t, i] = qualified(table, member);
        grant(t, i);
      }
      return;
    }
    if (auto e = manifest.permissions.find(id); e != manifest.permissions.end()) grant_entry(table, e->second);
  }
};

}  // namespace

std::string call_key(std::string_view table, std::string_view command) {
  // "core:path" with "open" gives "plugin:path|open"; a table named just "core" has no "core:"
  // prefix and gives "plugin:core|open".
  if (table.starts_with("core:")) table.remove_prefix(5);
  std::string key = "plugin:";
  key.append(table).append("|").append(command);
  return key;
}

const std::vector<std::string>& main_window_grants() {
  static const std::vector<std::string> sets{"core:default", "notification:default", "opener:default",
                                             "store:default", "updater:default"};
  return sets;
}

AccessTables resolve_grants(const ManifestMap& manifests, const std::vector<std::string>& sets,
                            std::string_view window) {
  Resolver r{manifests, std::string(window), {}, {}};
  for (const auto& set : sets) {
    // The empty table applies only to a set with no colon, which then looks up a table named "".
    auto [table, id] = qualified("", set);
    r.grant(table, id);
  }
  // Set here whatever the sets granted; the build tool requires the transcribed table to say false
  // as well.
  r.out.own_commands_checked = false;
  return std::move(r.out);
}

}  // namespace quelt::permissions
