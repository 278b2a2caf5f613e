/*
 * Checks the permission manifests that build_manifests produces and the access tables derived from
 * them. Covered are table, entry and member counts, the rule tying each entry id to its single
 * command, byte order in entry maps against given order in sets, exact-match lookups, the opener's
 * URL scope and the grants resolved for the "main" window. manifests() builds the map once and
 * shares it across tests, while the grant tests build their tables afresh. The last test resolves
 * a tiny hand-made map to show how members are followed across tables and where a scope-only entry
 * lands.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "configuration/permissions.hpp"

namespace quelt::permissions {
namespace {

const ManifestMap& manifests() {
  // A function-local static, built on first call and reused by every later test.
  static const ManifestMap map = build_manifests();
  return map;
}

// Returns ids in the map's iteration order, which the ordering tests rely on.
std::vector<std::string> entry_ids(const std::string& table) {
  std::vector<std::string> ids;
  for (const auto& [id, e] : manifests().at(table).permissions) ids.push_back(id);
  return ids;
}

// The rows follow the map's own order, and the iterator walks alongside them, so a renamed or
// reordered table fails at the name check.
TEST(Manifests, HoldTheFourteenTablesWithTheirEntryAndMemberCounts) {
  struct Row {
    const char* name;
    size_t entries, members;
  } rows[] = {
      {"core", 0, 9},         {"core:app", 32, 8},     {"core:event", 8, 4},     {"core:image", 10, 5},
      {"core:menu", 44, 22},  {"core:path", 16, 8},    {"core:resources", 2, 1}, {"core:tray", 24, 12},
      {"core:webview", 36, 4}, {"core:window", 158, 28}, {"notification", 34, 17}, {"opener", 7, 3},
      {"store", 28, 14},      {"updater", 8, 4},
  };
  // The size is checked first so the iterator never runs past the end.
  ASSERT_EQ(manifests().size(), std::size(rows));
  auto it = manifests().begin();
  size_t entries = 0, members = 0;
  for (const auto& row : rows) {
    ASSERT_EQ(it->first, row.name) << "the map's order";
    const PermissionManifest& m = it->second;
    EXPECT_EQ(m.permissions.size(), row.entries) << row.name;
    ASSERT_TRUE(m.default_set) << row.name;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "") << "present and empty";
    EXPECT_EQ(m.default_set->members.size(), row.members) << row.name;
    EXPECT_TRUE(m.named_sets.empty()) << row.name;
    EXPECT_FALSE(m.scope_schema) << row.name;
    entries += m.permissions.size();
    members += m.default_set->members.size();
    ++it;
  }
  // 407 entries and 139 set members in total. Of those members, the 9 in "core" name other tables'
  // sets and the opener's allow-default-urls grants no command, which leaves the 129 granted keys
  // checked below.
  EXPECT_EQ(entries, 407u);
  EXPECT_EQ(members, 139u);
}

// Apart from allow-default-urls, an entry names exactly one command in the list that matches its
// prefix, and its id is that prefix plus the command with '_' turned into '-'; for example,
// commands_allow {"set_title"} gives "allow-set-title".
TEST(Manifests, EveryEntryFollowsTheNamingRuleAndCarriesNoOptionalField) {
  for (const auto& [table, m] : manifests()) {
    for (const auto& [id, e] : m.permissions) {
      EXPECT_EQ(e.identifier, id);
      EXPECT_FALSE(e.version || e.description || e.scope_deny || e.platforms) << table << " " << id;
      // This entry carries a URL scope and no command, so the one-command rule doesn't apply to
      // it.
      if (id == "allow-default-urls") continue;
      EXPECT_FALSE(e.scope_allow) << table << " " << id;
      const bool allows = id.starts_with("allow-");
      const auto& commands = allows ? e.commands_allow : e.commands_deny;
      ASSERT_EQ(commands.size(), 1u) << table << " " << id;
      EXPECT_TRUE((allows ? e.commands_deny : e.commands_allow).empty()) << table << " " << id;
      std::string dashed = commands[0];
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      EXPECT_EQ(id, (allows ? "allow-" : "deny-") + dashed);
    }
  }
}

// Entry maps sort ids by bytes: "allow-remove" precedes "allow-remove-at" because a prefix comes
// first, "allow-set-temp-dir-path" precedes "allow-set-title" because 'e' < 'i', and every
// "allow-" id precedes every "deny-" id.
TEST(Manifests, KeepByteOrderInMapsAndGivenOrderInSets) {
  struct Probe {
    const char* table;
    const char* first;   // in the map (or the set, below)
    const char* second;  // comes after `first`
  } map_order[] = {
      {"core:app", "allow-version", "deny-app-hide"},
      {"core:menu", "allow-remove", "allow-remove-at"},
      {"core:event", "allow-emit", "allow-emit-to"},
      {"core:tray", "allow-set-icon", "allow-set-icon-as-template"},
      {"core:tray", "allow-set-temp-dir-path", "allow-set-title"},
      {"core:tray", "allow-set-title", "allow-set-tooltip"},
      {"store", "allow-get", "allow-get-store"},
      {"updater", "allow-download", "allow-download-and-install"},
  };
  for (const auto& p : map_order) {
    auto ids = entry_ids(p.table);
    auto a = std::find(ids.begin(), ids.end(), p.first), b = std::find(ids.begin(), ids.end(), p.second);
    ASSERT_TRUE(a != ids.end() && b != ids.end()) << p.table << " " << p.first << " " << p.second;
    // ids is a vector, so comparing iterators compares positions.
    EXPECT_LT(a, b) << p.table << " " << p.first << " " << p.second;
  }
  struct Ends {
    const char* table;
    const char* first;
    const char* last;
  } ends[] = {
      {"core:app", "allow-app-hide", "deny-version"},
      {"core:window", "allow-activity-name", "deny-unminimize"},
      {"core:tray", "allow-get-by-id", "deny-set-visible"},
      {"core:webview", "allow-clear-all-browsing-data", "deny-webview-size"},
  };
  for (const auto& e : ends) {
    auto ids = entry_ids(e.table);
    EXPECT_EQ(ids.front(), e.first);
    EXPECT_EQ(ids.back(), e.last);
  }
  EXPECT_EQ(entry_ids("core:event"),
            (std::vector<std::string>{"allow-emit", "allow-emit-to", "allow-listen", "allow-unlisten", "deny-emit",
                                      "deny-emit-to", "deny-listen", "deny-unlisten"}));
  EXPECT_EQ(entry_ids("opener"),
            (std::vector<std::string>{"allow-default-urls", "allow-open-path", "allow-open-url",
                                      "allow-reveal-item-in-dir", "deny-open-path", "deny-open-url",
                                      "deny-reveal-item-in-dir"}));

  // Set members keep the order the data gives, not byte order: store's set has "allow-get-store"
  // second and "allow-get" fourth, the reverse of the map order checked above.
  struct SetPlace {
    const char* table;
    const char* member;
    size_t place;  // 1-based
  } places[] = {
      {"core", "core:path:default", 1},
      {"core", "core:resources:default", 7},
      {"core", "core:tray:default", 9},
      {"core:app", "allow-version", 1},
      {"core:app", "allow-supports-multiple-windows", 8},
      {"core:event", "allow-listen", 1},
      {"core:event", "allow-emit-to", 4},
      {"core:tray", "allow-new", 1},
      {"core:tray", "allow-set-show-menu-on-left-click", 12},
      {"core:window", "allow-get-all-windows", 1},
      {"core:window", "allow-internal-toggle-maximize", 28},
      {"store", "allow-get-store", 2},
      {"store", "allow-get", 4},
      {"updater", "allow-download-and-install", 4},
      {"opener", "allow-default-urls", 3},
  };
  for (const auto& p : places) {
    const auto& members = manifests().at(p.table).default_set->members;
    // Guards the place - 1 index below.
    ASSERT_GE(members.size(), p.place) << p.table;
    EXPECT_EQ(members[p.place - 1], p.member) << p.table;
  }
}

// Lookups are exact std::map finds, so "_" instead of "-", a bare command name, or an id that
// exists only in another table all miss.
TEST(Manifests, LookupsMatchIdentifiersExactlyWithinTheirTable) {
  struct Lookup {
    const char* table;
    const char* id;
    const char* allows;  // nullptr: not found
  } cases[] = {
      {"core:window", "allow-set-title", "set_title"},
      {"core:window", "allow_set_title", nullptr},  // "_" where the rule has "-"
      {"core:window", "set_title", nullptr},        // a bare command name
      {"core:webview", "allow-print", "print"},
      {"core:tray", "allow-print", nullptr},
      {"core:image", "allow-new", "new"},
      {"core:menu", "allow-new", "new"},
      {"core", "core:resources:default", nullptr},  // names a set of another table, not an entry
      {"core", "allow-version", nullptr},
      {"core:app", "allow-exit", "exit"},
      {"notification", "allow-register-listener", "register_listener"},
  };
  for (const auto& c : cases) {
    const auto& entries = manifests().at(c.table).permissions;
    auto it = entries.find(c.id);
    if (!c.allows) {
      EXPECT_EQ(it, entries.end()) << c.table << " " << c.id;
    } else {
      ASSERT_NE(it, entries.end()) << c.table << " " << c.id;
      EXPECT_EQ(it->second.commands_allow, std::vector<std::string>{c.allows});
    }
  }
  // "core" holds only a set whose members name other tables' sets, so it has no entries of its
  // own.
  EXPECT_TRUE(manifests().at("core").permissions.empty());
  const auto& deny = manifests().at("core:window").permissions.at("deny-set-title");
  // A deny entry's command sits in commands_deny and leaves commands_allow empty.
  EXPECT_EQ(deny.commands_deny, std::vector<std::string>{"set_title"});
  EXPECT_TRUE(deny.commands_allow.empty());
}

TEST(Manifests, TheOpenersDefaultUrlsEntryCarriesFourUrlPatternsAndNoCommand) {
  // Only the identifier and scope are set, so comparing the whole entry also proves every other
  // field is empty or absent.
  PermissionEntry expected;
  expected.identifier = "allow-default-urls";
  expected.scope_allow = std::vector<nlohmann::json>{
      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  EXPECT_EQ(manifests().at("opener").permissions.at("allow-default-urls"), expected);
  // Every other entry has no scope list at all, not an empty one.
  EXPECT_FALSE(manifests().at("opener").permissions.at("allow-open-url").scope_allow);
}

// rfind(':') + 1 keeps the text after the last colon of a qualified member; for a plain id rfind
// gives npos, which wraps to 0 after + 1, so the whole id is checked.
TEST(Manifests, NoSetNamesADenyEntry) {
  for (const auto& [table, m] : manifests())
    for (const auto& member : m.default_set->members)
      EXPECT_FALSE(member.substr(member.rfind(':') + 1).starts_with("deny-")) << table << " " << member;
}

// --- the resolved grants ------------------------------------------------------------------------------------

TEST(Grants, HoldOneLocalMainWindowRowForEachOfTheGrantedKeys) {
  // Keys have the form "plugin:<group>|<command>" and sort by bytes, hence the first and last keys
  // checked below.
  const AccessTables t = build_access_tables();
  ASSERT_EQ(t.granted_rows.size(), 129u);
  EXPECT_EQ(t.granted_rows.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(t.granted_rows.rbegin()->first, "plugin:window|title");
  // Every row must be local, with an empty remote pattern, the single window pattern "main", no
  // webview patterns and no row scope.
  const GrantedCommand row{CallContext::local, "", {"main"}, {}, std::nullopt};
  for (const auto& [key, rows] : t.granted_rows) EXPECT_EQ(rows, std::vector<GrantedCommand>{row}) << key;
  EXPECT_TRUE(t.refused_rows.empty());
  EXPECT_TRUE(t.row_scopes.empty());
  EXPECT_FALSE(t.own_commands_checked);
  // The opener's allow-default-urls scope is the only scope, and it lands on the table rather than
  // on any row.
  ASSERT_EQ(t.table_scopes.size(), 1u);
  const GrantedScope opener{{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}},
                            {}};
  EXPECT_EQ(t.table_scopes.at("opener"), opener);
}

TEST(Grants, CountPerGroupAsTheDefaultSetsGive) {
  const AccessTables t = build_access_tables();
  std::map<std::string, size_t> counts;
  // substr(7, …) skips "plugin:" up to the '|': in "plugin:window|title" the '|' is at 13, so 13 −
  // 7 = 6 characters give "window".
  for (const auto& [key, rows] : t.granted_rows) ++counts[key.substr(7, key.find('|') - 7)];
  // These match the default-set member counts from the first test, except that "core" adds no keys
  // and the opener drops from 3 to 2 because allow-default-urls grants no command.
  const std::map<std::string, size_t> expected{
      {"app", 8},   {"event", 4},     {"image", 5}, {"menu", 22},  {"notification", 17},
      {"opener", 2}, {"path", 8},     {"resources", 1}, {"store", 14}, {"tray", 12},
      {"updater", 4}, {"webview", 4}, {"window", 28}};
  EXPECT_EQ(counts, expected);
  struct Probe {
    const char* key;
    // The same command name is granted in some groups and not others, such as set_icon for menu
    // and tray but not window, and internal_toggle_maximize without toggle_maximize.
    bool granted;
  } probes[] = {
      {"plugin:image|new", true},          {"plugin:menu|new", true},         {"plugin:tray|new", true},
      {"plugin:menu|set_icon", true},      {"plugin:tray|set_icon", true},    {"plugin:window|set_icon", false},
      {"plugin:store|get", true},          {"plugin:menu|get", true},         {"plugin:app|register_listener", true},
      {"plugin:window|internal_toggle_maximize", true}, {"plugin:window|toggle_maximize", false},
      {"plugin:window|close", false},      {"plugin:app|exit", false},        {"plugin:opener|open_path", false},
      {"plugin:webview|print", false},     {"plugin:app|framework_version", true},
  };
  for (const auto& p : probes) EXPECT_EQ(t.granted_rows.contains(p.key), p.granted) << p.key;
}

TEST(Grants, EqualWhatTheDefaultSetsResolveTo) {
  // The compiled tables must equal resolving the main window's grants against freshly built
  // manifests for "main".
  EXPECT_EQ(build_access_tables(), resolve_grants(build_manifests(), main_window_grants(), "main"));
}

// Builds an entry with only its identifier and command lists set.
PermissionEntry entry(std::string id, std::vector<std::string> allow, std::vector<std::string> deny) {
  PermissionEntry e;
  e.identifier = std::move(id);
  e.commands_allow = std::move(allow);
  e.commands_deny = std::move(deny);
  return e;
}

// Resolving starts at core:a's default set. allow-x grants x under "plugin:a", since the "core:"
// prefix is dropped from the key. b:default adds deny-y-here, refusing plugin:b|y, and
// core:a:deny-y, refusing plugin:a|y. Its member core:a:default leads back to the start, and the
// walk still ends. allow-u has no command, so its scope goes to core:a's table scope and it adds
// no row.
TEST(Grants, ResolvingFollowsMembersAcrossTablesAndGivesScopesWithoutCommandsToTheTable) {
  ManifestMap m;
  PermissionManifest& a = m["core:a"];
  a.default_set = PermissionGroup{"default", "", {"allow-x", "b:default", "allow-u"}};
  a.permissions["allow-x"] = entry("allow-x", {"x"}, {});
  a.permissions["deny-y"] = entry("deny-y", {}, {"y"});
  a.permissions["allow-u"] = entry("allow-u", {}, {});
  a.permissions["allow-u"].scope_allow = std::vector<nlohmann::json>{1};
  PermissionManifest& b = m["b"];
  // Members of another table, and a way back to where the walk began.
  b.default_set = PermissionGroup{"default", "", {"deny-y-here", "core:a:deny-y", "core:a:default"}};
  b.permissions["deny-y-here"] = entry("deny-y-here", {}, {"y"});
  const AccessTables t = resolve_grants(m, {"core:a:default"}, "w");
  EXPECT_EQ(t.granted_rows.size(), 1u);
  ASSERT_TRUE(t.granted_rows.contains("plugin:a|x"));
  // The window pattern comes from the label passed to resolve_grants.
  EXPECT_EQ(t.granted_rows.at("plugin:a|x")[0].window_patterns, std::vector<std::string>{"w"});
  EXPECT_TRUE(t.refused_rows.contains("plugin:b|y"));
  EXPECT_TRUE(t.refused_rows.contains("plugin:a|y"));
  ASSERT_TRUE(t.table_scopes.contains("core:a"));
  EXPECT_EQ(t.table_scopes.at("core:a").allow, std::vector<nlohmann::json>{1});
}

}  // namespace
}  // namespace quelt::permissions
