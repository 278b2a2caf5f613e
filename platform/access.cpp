/*
 * Decides whether a caller may run a named command. A refused row that matches the caller wins
 * over any granted row, and the matching granted rows come back as an Admission. scopes() then
 * gathers the table-wide scope and the row scopes those admitted rows reference, and
 * check_open_url applies the opener's scopes to a URL. glob_match, with '*' and '?', matches both
 * remote URLs and window or webview labels.
 */
#include "platform/access.hpp"

#include <algorithm>

namespace quelt::platform {

namespace {

using permissions::GrantedCommand;
using Rows = std::map<std::string, std::vector<GrantedCommand>>;

// A local row admits only local callers, and a remote row admits only non-local callers whose URL
// matches its pattern; then a webview label or the window label must match one of the row's
// patterns, and an empty pattern list matches nothing.
bool row_admits(const GrantedCommand& row, const Caller& caller) {
  if (row.context == permissions::CallContext::local) {
    if (!caller.local) return false;
  } else if (caller.local || !glob_match(row.remote_url_pattern, caller.url)) {
    return false;
  }
  auto label_fits = [](const std::vector<std::string>& patterns, const std::string& label) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return glob_match(p, label); });
  };
  return label_fits(row.webview_patterns, caller.webview_label) ||
         label_fits(row.window_patterns, caller.window_label);
}

// Returns pointers into the tables, valid only while this AccessAuthority lives.
std::vector<const GrantedCommand*> admitting(const Rows& rows, std::string_view name, const Caller& caller) {
  std::vector<const GrantedCommand*> out;
  auto it = rows.find(std::string(name));
  if (it == rows.end()) return out;
  for (const auto& row : it->second)
    if (row_admits(row, caller)) out.push_back(&row);
  return out;
}

// Scope values that aren't objects with a string "url" never match.
bool url_matches(const nlohmann::json& value, std::string_view url) {
  return value.is_object() && value.contains("url") && value["url"].is_string() &&
         glob_match(value["url"].get<std::string>(), url);
}

}  // namespace

// On a mismatch, goes back to the latest '*' and lets it swallow one more character. For "a*c"
// against "abbc", the star first matches nothing, then "b", then "bb", and then 'c' matches;
// earlier stars are never revisited.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear enough for URLs and labels.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++, mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1, t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

AccessAuthority::AccessAuthority(permissions::ManifestMap manifests, permissions::AccessTables tables)
    : manifests_(std::move(manifests)), tables_(std::move(tables)) {}

std::variant<Admission, std::string> AccessAuthority::decide(std::string_view name, const Caller& caller) const {
  // A local caller's non-plugin commands skip every check unless own_commands_checked is set.
  if (!name.starts_with("plugin:") && caller.local && !tables_.own_commands_checked) return Admission{};
  std::string refused = "Command " + std::string(name) + " not allowed by ACL";
  // Refused rows are checked before granted ones, so a matching refusal wins even when a grant
  // also matches.
  if (!admitting(tables_.refused_rows, name, caller).empty()) return refused;
  Admission admission{admitting(tables_.granted_rows, name, caller)};
  if (admission.rows.empty()) return refused;
  return admission;
}

// The table scope comes first, then each admitted row's referenced scope; a reference with no
// stored scope is an error rather than being skipped.
Result<CommandScopes> AccessAuthority::scopes(std::string_view table, const Admission& admission) const {
  CommandScopes out;
  if (auto it = tables_.table_scopes.find(std::string(table)); it != tables_.table_scopes.end())
    out.table.push_back(it->second);
  for (const GrantedCommand* row : admission.rows) {
    if (!row->scope_ref) continue;
    auto it = tables_.row_scopes.find(*row->scope_ref);
    if (it == tables_.row_scopes.end())
      return Error{"missing command scope for key " + std::to_string(*row->scope_ref)};
    out.rows.push_back(it->second);
  }
  return out;
}

std::optional<std::string> AccessAuthority::check_open_url(std::string_view url,
                                                           const std::optional<std::string>& with,
                                                           const Admission& admission) const {
  std::string refused = "Not allowed to open url " + std::string(url) + (with ? " with " + *with : "");
  // Any "with" value is refused, whatever the scopes say.
  if (with) return refused;
  auto found = scopes("opener", admission);
  if (!found) return found.error();
  bool allowed = false;
  // A deny match in any scope refuses at once, even after an earlier allow match; otherwise at
  // least one allow match is needed.
  for (const auto* list : {&found->table, &found->rows}) {
    for (const auto& scope : *list) {
      if (std::any_of(scope.deny.begin(), scope.deny.end(), [&](const auto& v) { return url_matches(v, url); }))
        return refused;
      allowed = allowed ||
                std::any_of(scope.allow.begin(), scope.allow.end(), [&](const auto& v) { return url_matches(v, url); });
    }
  }
  if (!allowed) return refused;
  return std::nullopt;
}

}  // namespace quelt::platform
