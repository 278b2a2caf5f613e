#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "configuration/permissions.hpp"
#include "lib/result.hpp"

namespace quelt::platform {

// Who is calling: whether the page is the app's own (served from the embedded front end), and the labels of its
// window and web view.
struct Caller {
  bool local = false;
  std::string url;
  std::string window_label;
  std::string webview_label;
};

// "*" stands for any run of characters (slashes included), "?" for one; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// A call that may go ahead, with the rows that admitted it (none for an own command from the app's page).
struct Admission {
  std::vector<const permissions::GrantedCommand*> rows;
};

// The scopes a command reads: its table's and its rows'.
struct CommandScopes {
  std::vector<permissions::GrantedScope> table;
  std::vector<permissions::GrantedScope> rows;
};

// Decides every page call against the permission tables and the resolved grants. Built once at start-up and
// only read afterwards, from any thread, so it takes no lock.
class AccessAuthority {
 public:
  AccessAuthority(permissions::ManifestMap manifests, permissions::AccessTables tables);

  const permissions::ManifestMap& manifests() const { return manifests_; }
  const permissions::AccessTables& tables() const { return tables_; }

  // A "plugin:" name needs a fitting granted row and no fitting refused row; another name goes to the
  // dispatcher unchecked when the app's own page calls it (unless own commands are checked) and is looked up
  // like a plugin command otherwise. The refusal is "Command {name as called} not allowed by ACL".
  std::variant<Admission, std::string> decide(std::string_view name, const Caller& caller) const;

  // The scopes of `table` ("opener") and of the admitting rows; "missing command scope for key {}" when a row
  // points at a scope the tables lack.
  Result<CommandScopes> scopes(std::string_view table, const Admission& admission) const;

  // The link opener's check of one URL against its scopes; `with` names a program to open it with. The
  // refusal is "Not allowed to open url {url}" plus " with {program}" when one was named.
  std::optional<std::string> check_open_url(std::string_view url, const std::optional<std::string>& with,
                                            const Admission& admission = {}) const;

 private:
  permissions::ManifestMap manifests_;
  permissions::AccessTables tables_;
};

}  // namespace quelt::platform
