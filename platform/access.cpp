#include "platform/access.hpp"

#include <algorithm>

namespace quelt::platform {

namespace {

bool row_admits(const permissions::GrantedCommand& row, const Caller& caller) {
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

bool any_row_admits(const std::map<std::string, std::vector<permissions::GrantedCommand>>& rows,
                    std::string_view name, const Caller& caller) {
  auto it = rows.find(std::string(name));
  if (it == rows.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const auto& r) { return row_admits(r, caller); });
}

}  // namespace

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

std::optional<std::string> check_command(const permissions::AccessTables& tables, std::string_view name,
                                         const Caller& caller) {
  const std::string refused = "Command " + std::string(name) + " not allowed by ACL";
  const bool plugin = name.starts_with("plugin:");
  if (!plugin && caller.local && !tables.own_commands_checked) return std::nullopt;
  if (any_row_admits(tables.refused_rows, name, caller)) return refused;
  if (!any_row_admits(tables.granted_rows, name, caller)) return refused;
  return std::nullopt;
}

std::optional<std::string> check_open_url(const permissions::AccessTables& tables, std::string_view url,
                                          const std::optional<std::string>& with) {
  std::string refused = "Not allowed to open url " + std::string(url) + (with ? " with " + *with : "");
  if (with) return refused;
  auto it = tables.table_scopes.find("opener");
  if (it == tables.table_scopes.end()) return refused;
  auto matches = [&](const nlohmann::json& entry) {
    return entry.is_object() && entry.contains("url") && entry["url"].is_string() &&
           glob_match(entry["url"].get<std::string>(), url);
  };
  if (std::any_of(it->second.deny.begin(), it->second.deny.end(), matches)) return refused;
  if (std::none_of(it->second.allow.begin(), it->second.allow.end(), matches)) return refused;
  return std::nullopt;
}

}  // namespace quelt::platform
