#include <gtest/gtest.h>

#include "platform/access.hpp"

namespace quelt::platform {
namespace {

const Caller kMainPage{true, "quelt://localhost/index.html", "main", "main"};
const Caller kRemotePage{false, "https://evil.example/", "main", "main"};
const Caller kOtherWindow{true, "quelt://localhost/index.html", "settings", "settings"};

TEST(AccessTables, GrantTheDefaultSetsAsOneRowPerKey) {
  auto t = permissions::build_access_tables();
  ASSERT_EQ(t.granted_rows.size(), 129u);
  EXPECT_EQ(t.granted_rows.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(t.granted_rows.rbegin()->first, "plugin:window|title");
  for (const auto& [key, rows] : t.granted_rows) EXPECT_EQ(rows.size(), 1u) << key;
  EXPECT_TRUE(t.refused_rows.empty());
  EXPECT_TRUE(t.row_scopes.empty());
  ASSERT_EQ(t.table_scopes.size(), 1u);
  const auto& allow = t.table_scopes.at("opener").allow;
  ASSERT_EQ(allow.size(), 4u);
  EXPECT_EQ(allow[0]["url"], "mailto:*");
  EXPECT_EQ(allow[3]["url"], "https://*");
}

TEST(AccessCheck, AdmitsGrantedPluginCommandsOnlyFromTheMainWindowsOwnPage) {
  auto t = permissions::build_access_tables();
  struct Case {
    const char* name;
    Caller caller;
    bool admitted;
  } cases[] = {
      {"plugin:store|get", kMainPage, true},
      {"plugin:event|listen", kMainPage, true},
      {"plugin:notification|notify", kMainPage, true},
      {"plugin:menu|new", kMainPage, true},
      {"plugin:window|close", kMainPage, false},    // has a permission, but not in a default set
      {"plugin:app|exit", kMainPage, false},
      {"plugin:opener|open_path", kMainPage, false},
      {"plugin:store|get", kRemotePage, false},
      {"plugin:store|get", kOtherWindow, false},
      {"plugin:Store|get", kMainPage, false},       // names match exactly
      {"http_request", kMainPage, true},            // own commands go to the dispatcher unchecked
      {"nope", kMainPage, true},                    // ... which then answers "not found"
      {"http_request", kRemotePage, false},
  };
  for (const auto& c : cases) {
    auto refusal = check_command(t, c.name, c.caller);
    if (c.admitted) {
      EXPECT_FALSE(refusal) << c.name << " " << c.caller.url;
    } else {
      ASSERT_TRUE(refusal) << c.name << " " << c.caller.url;
      EXPECT_EQ(*refusal, std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
}

TEST(AccessCheck, RefusedRowsWinOverGrantedOnes) {
  auto t = permissions::build_access_tables();
  permissions::GrantedCommand row;
  row.window_patterns = {"*"};
  t.refused_rows["plugin:store|set"] = {row};
  EXPECT_EQ(check_command(t, "plugin:store|set", kMainPage), "Command plugin:store|set not allowed by ACL");
  EXPECT_FALSE(check_command(t, "plugin:store|get", kMainPage));
}

TEST(OpenerScope, AdmitsTheFourSchemesAndNothingElse) {
  auto t = permissions::build_access_tables();
  struct Case {
    const char* url;
    std::optional<std::string> with;
    const char* refusal;  // nullptr: admitted
  } cases[] = {
      {"https://example.com/a/b?c", std::nullopt, nullptr},
      {"http://127.0.0.1:8080/", std::nullopt, nullptr},
      {"mailto:someone@example.com", std::nullopt, nullptr},
      {"tel:+861234", std::nullopt, nullptr},
      {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
      {"javascript:alert(1)", std::nullopt, "Not allowed to open url javascript:alert(1)"},
      {"HTTPS://example.com", std::nullopt, "Not allowed to open url HTTPS://example.com"},
      {"https://example.com", std::string("firefox"), "Not allowed to open url https://example.com with firefox"},
  };
  for (const auto& c : cases) {
    auto refusal = check_open_url(t, c.url, c.with);
    if (!c.refusal) {
      EXPECT_FALSE(refusal) << c.url;
    } else {
      EXPECT_EQ(refusal.value_or("<admitted>"), c.refusal) << c.url;
    }
  }
}

TEST(GlobMatch, StarSpansSlashesAndBacktracks) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},     {"main", "main2", false}, {"*", "", true},
      {"m*n", "main", true},      {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
      {"https://*", "https://a/b/c", true}, {"?ain", "main", true}, {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

}  // namespace
}  // namespace quelt::platform
