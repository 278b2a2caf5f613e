/*
 * Checks how AccessAuthority admits or refuses commands by caller, both against the built
 * manifests and tables and against a hand-made table with refused, remote and scoped rows. It also
 * checks the opener's URL scope through check_open_url and the glob_match patterns the rows use.
 * An admitted call yields an Admission whose rows feed scopes() and check_open_url. A refused call
 * yields the refusal text.
 */
#include <gtest/gtest.h>

#include "platform/access.hpp"

namespace quelt::platform {
namespace {

// kRemotePage differs from kMainPage only in its first flag and URL, and kOtherWindow only in its
// window labels, so each refusal below traces to one field.
const Caller kMainPage{true, "quelt://localhost/index.html", "main", "main"};
const Caller kRemotePage{false, "https://evil.example/", "main", "main"};
const Caller kOtherWindow{true, "quelt://localhost/index.html", "settings", "settings"};

// Built once, on the first call, from the built manifests and tables, and then shared by every
// test that does not need a hand-made table.
const AccessAuthority& authority() {
  static const AccessAuthority a(permissions::build_manifests(), permissions::build_access_tables());
  return a;
}

// Cases may repeat a name, as "plugin:store|get" does. Only the command group and the caller
// decide, so e.g. "new" is admitted for image, menu and tray but refused for window.
TEST(AccessAuthority, DecidesEachCallByItsRowsWithTheNameAsCalledInTheRefusal) {
  struct Case {
    const char* name;
    Caller caller;
    bool admitted;
  } cases[] = {
      {"plugin:store|get", kMainPage, true},
      {"plugin:event|listen", kMainPage, true},
      {"plugin:window|close", kMainPage, false},     // has a permission, but in no default set
      {"plugin:app|exit", kMainPage, false},
      {"plugin:opener|open_path", kMainPage, false},
      // The same command name is granted per group only.
      {"plugin:image|new", kMainPage, true},
      {"plugin:menu|new", kMainPage, true},
      {"plugin:tray|new", kMainPage, true},
      {"plugin:window|new", kMainPage, false},
      {"plugin:menu|set_icon", kMainPage, true},
      {"plugin:window|set_icon", kMainPage, false},
      {"plugin:store|get", kMainPage, true},
      {"plugin:menu|get", kMainPage, true},
      {"plugin:path|get", kMainPage, false},
      // Every row is local and names the window "main" only.
      {"plugin:store|get", kOtherWindow, false},
      {"plugin:store|get", kRemotePage, false},
      {"plugin:Store|get", kMainPage, false},
      {"plugin:store|get ", kMainPage, false},
      // Own commands go to the dispatcher unchecked from the app's page, and are looked up from anywhere else.
      {"http_request", kMainPage, true},
      {"nope", kMainPage, true},
      {"http_request", kRemotePage, false},
      {"http_request", Caller{false, "quelt://localhost/frame.html", "main", "main"}, false},
  };
  for (const auto& c : cases) {
    auto decision = authority().decide(c.name, c.caller);
    if (c.admitted) {
      ASSERT_TRUE(std::holds_alternative<Admission>(decision)) << c.name << " " << c.caller.url;
      const auto& rows = std::get<Admission>(decision).rows;
      // A "plugin:" command is admitted through exactly one row. An own command such as
      // "http_request" from kMainPage is admitted with zero rows, because it goes to the
      // dispatcher unchecked.
      EXPECT_EQ(rows.size(), std::string_view(c.name).starts_with("plugin:") ? 1u : 0u) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(decision)) << c.name << " " << c.caller.window_label;
      // The refusal quotes the name exactly as called, so "plugin:store|get " shows its trailing
      // space and "plugin:Store|get" its capital, which also shows that names are matched
      // case-sensitively.
      EXPECT_EQ(std::get<std::string>(decision), std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
}

// A hand-made table for what the built one never holds: refused rows, remote rows, row scopes.
permissions::AccessTables hand_made() {
  using permissions::GrantedCommand;
  // Starting from the built tables keeps untouched commands admitted, which is why
  // "plugin:store|get" still passes the check against the main page.
  permissions::AccessTables t = permissions::build_access_tables();
  GrantedCommand any;
  any.window_patterns = {"*"};
  // A refused row with the window pattern "*" matches every window, so it refuses store|set from
  // the main page even though it is local.
  t.refused_rows["plugin:store|set"] = {any};
  GrantedCommand remote;
  remote.context = permissions::CallContext::remote;
  remote.remote_url_pattern = "https://docs.example/*";
  remote.window_patterns = {"main"};
  // This replaces any built rows for store|keys with the one remote row, so only a non-local
  // caller whose URL matches and whose window is "main" is admitted. kMainPage fails as local, and
  // kRemotePage fails on its URL.
  t.granted_rows["plugin:store|keys"] = {remote};
  GrantedCommand scoped;
  scoped.window_patterns = {"main"};
  // scope_ref is a key into row_scopes. Key 7 is filled in below, and key 8 is never filled, which
  // leaves the reveal_item_in_dir row dangling.
  scoped.scope_ref = 7;
  t.granted_rows["plugin:opener|open_url"] = {scoped};
  scoped.scope_ref = 8;
  t.granted_rows["plugin:opener|reveal_item_in_dir"] = {scoped};
  t.row_scopes[7] = permissions::GrantedScope{{{{"url", "ftp://*"}}}, {{{"url", "https://blocked.example/*"}}}};
  return t;
}

TEST(AccessAuthority, RefusedRowsWinAndRemoteRowsAdmitOnlyTheirPages) {
  const AccessAuthority a({}, hand_made());
  EXPECT_EQ(std::get<std::string>(a.decide("plugin:store|set", kMainPage)),
            "Command plugin:store|set not allowed by ACL");
  EXPECT_TRUE(std::holds_alternative<Admission>(a.decide("plugin:store|get", kMainPage)));
  EXPECT_TRUE(std::holds_alternative<Admission>(
      a.decide("plugin:store|keys", Caller{false, "https://docs.example/a", "main", "main"})));
  EXPECT_TRUE(std::holds_alternative<std::string>(a.decide("plugin:store|keys", kRemotePage)));
  EXPECT_TRUE(std::holds_alternative<std::string>(a.decide("plugin:store|keys", kMainPage)));
}

TEST(AccessAuthority, ACommandsScopesAreItsTablesPlusItsRowsAndAMissingRowScopeIsAnError) {
  const AccessAuthority a({}, hand_made());
  auto admitted = std::get<Admission>(a.decide("plugin:opener|open_url", kMainPage));
  auto scopes = a.scopes("opener", admitted);
  ASSERT_TRUE(scopes) << scopes.error();
  ASSERT_EQ(scopes->table.size(), 1u);
  // The opener's own table scope has one entry with four allow patterns, while the row adds the
  // ftp one, so the scopes are the table's and the rows' side by side.
  EXPECT_EQ(scopes->table[0].allow.size(), 4u);
  ASSERT_EQ(scopes->rows.size(), 1u);
  EXPECT_EQ(scopes->rows[0].allow[0]["url"], "ftp://*");
  EXPECT_FALSE(a.check_open_url("ftp://files.example/x", std::nullopt, admitted));
  // https is allowed by the table, as the built-table cases show, yet the row's deny refuses this
  // URL, so a deny in a row outweighs an allow in the table.
  EXPECT_EQ(a.check_open_url("https://blocked.example/x", std::nullopt, admitted),
            "Not allowed to open url https://blocked.example/x");

  auto dangling = std::get<Admission>(a.decide("plugin:opener|reveal_item_in_dir", kMainPage));
  auto missing = a.scopes("opener", dangling);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing command scope for key 8");
  // A row pointing at a missing scope makes scopes() fail, and check_open_url returns that same
  // error as its refusal text.
  EXPECT_EQ(a.check_open_url("https://example.com", std::nullopt, dangling), "missing command scope for key 8");
}

TEST(AccessAuthority, TheOpenersScopeAdmitsTheFourSchemesAndNothingElse) {
  auto admitted = std::get<Admission>(authority().decide("plugin:opener|open_url", kMainPage));
  struct Case {
    const char* url;
    std::optional<std::string> with;
    const char* refusal;  // nullptr: admitted
  } cases[] = {
      {"https://example.com/a/b?c", std::nullopt, nullptr},  // "*" spans "/"
      {"http://127.0.0.1:8080/", std::nullopt, nullptr},
      {"mailto:someone@example.com", std::nullopt, nullptr},
      {"tel:+861234", std::nullopt, nullptr},
      {"file:///etc/passwd", std::nullopt, "Not allowed to open url file:///etc/passwd"},
      {"javascript:alert(1)", std::nullopt, "Not allowed to open url javascript:alert(1)"},
      {"HTTPS://example.com", std::nullopt, "Not allowed to open url HTTPS://example.com"},
      {"https:example.com", std::nullopt, "Not allowed to open url https:example.com"},
      {"https://example.com", std::string("firefox"), "Not allowed to open url https://example.com with firefox"},
  };
  // check_open_url returns no value when a URL is admitted, or the refusal text when not.
  // value_or("<admitted>") makes a wrongly admitted URL show up in the failure message.
  for (const auto& c : cases) {
    auto refusal = authority().check_open_url(c.url, c.with, admitted);
    if (!c.refusal) {
      EXPECT_FALSE(refusal) << c.url;
    } else {
      EXPECT_EQ(refusal.value_or("<admitted>"), c.refusal) << c.url;
    }
  }
  // A refused navigation has no rows: the table's scope alone decides.
  EXPECT_FALSE(authority().check_open_url("https://example.com", std::nullopt));
}

// "*" matches any run of characters, empty runs and "/" included, and "?" matches exactly one.
// Matching is whole-string: "main" does not match "main2", and "a*b*c" fails on "axxbyy", which
// lacks the final "c".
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
