#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// The permission data as constant arrays. quelt_permissions writes their definitions from
// configuration/permissions/*.json after checking them; build_manifests() and build_access_tables() turn them
// into the model's values.
namespace quelt::permissions::data {

// A scope value: a JSON object with one text member ({"url": "mailto:*"}).
struct ScopeValue {
  std::string_view key;
  std::string_view text;
};

struct EntryRecord {
  std::string_view identifier;
  std::string_view allow;  // the one allowed command, or empty
  std::string_view deny;   // the one denied command, or empty
  bool has_scope_allow;
  std::span<const ScopeValue> scope_allow;
};

struct TableRecord {
  std::string_view name;
  std::span<const std::string_view> default_members;  // in their given order
  std::span<const EntryRecord> entries;                // in byte order of their identifiers
};

struct GrantGroupRecord {
  std::string_view group;                      // the table's name without "core:"
  std::span<const std::string_view> commands;  // in byte order
};

// The one row every granted key holds.
struct RowRecord {
  bool local;
  std::span<const std::string_view> window_patterns;
  std::span<const std::string_view> webview_patterns;
  bool has_scope_ref;
  std::uint64_t scope_ref;
};

struct TableScopeRecord {
  std::string_view table;
  std::span<const ScopeValue> allow;
  std::span<const ScopeValue> deny;
};

// The resolved grants; the refused rows and the row scopes are empty (the tool refuses anything else).
struct ResolvedRecord {
  std::span<const GrantGroupRecord> granted;
  RowRecord row;
  std::span<const TableScopeRecord> table_scopes;
  bool own_commands_checked;
};

std::span<const TableRecord> tables();  // in the map's order
const ResolvedRecord& resolved();

}  // namespace quelt::permissions::data
