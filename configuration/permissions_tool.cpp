// Build step: checks the permission data files (one per table, plus resolved.json) and writes them as constant
// arrays for configuration/permission_data.hpp. Any fault stops the build with the file and the entry named, so
// a slip in either transcription cannot build.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "configuration/permissions.hpp"

#include "platform/tool_files.hpp"

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace quelt::permissions;

namespace {

// Every check appends here and carries on, so one run reports all faults; main writes no output
// unless this stays empty.
std::vector<std::string> faults;

void fault(const fs::path& file, const std::string& where, const std::string& what) {
  // Messages read "file: where: what", with the "where" part left out when it is empty.
  faults.push_back(file.string() + ": " + (where.empty() ? "" : where + ": ") + what);
}

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

using quelt::tool_files::read_file;
using quelt::tool_files::write_atomically;

// Command names: lower-case words joined by "_".
bool command_name_ok(const std::string& c) {
  // Rejects empty names, a leading or trailing "_" and "__"; "set_title" passes while "_set",
  // "set__title" and "Set" fail.
  if (c.empty() || c.front() == '_' || c.back() == '_' || c.find("__") != std::string::npos) return false;
  return std::all_of(c.begin(), c.end(), [](char ch) { return (ch >= 'a' && ch <= 'z') || ch == '_'; });
}

std::string dashed(std::string s) {
  // "set_title" becomes "set-title", from which read_entry builds the expected identifier
  // "allow-set-title" or "deny-set-title".
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// A single non-text element fails the whole list the same way a non-array does.
std::optional<std::vector<std::string>> text_list(const ojson& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& x : v) {
    if (!x.is_string()) return std::nullopt;
    out.push_back(x.get<std::string>());
  }
  return out;
}

// Scope values are objects with one text member, the only form the compiled arrays carry.
std::optional<std::vector<nlohmann::json>> scope_list(const ojson& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<nlohmann::json> out;
  for (const auto& x : v) {
    if (!x.is_object() || x.size() != 1 || !x.begin().value().is_string()) return std::nullopt;
    // Printing and parsing again turns the ordered_json element into the plain nlohmann::json the
    // model holds.
    out.push_back(nlohmann::json::parse(x.dump()));
  }
  return out;
}

std::optional<ojson> parse_file(const fs::path& file) {
  try {
    // Any std::exception raised while reading or parsing becomes one fault, and main skips the
    // file.
    return ojson::parse(read_file(file));
  } catch (const std::exception& e) {
    fault(file, "", std::string("not valid JSON: ") + e.what());
    return std::nullopt;
  }
}

// Every unknown key is reported on its own; the callers ignore the result, so the remaining checks
// still run and the fault alone stops the build.
bool has_only(const fs::path& file, const std::string& where, const ojson& object,
              std::initializer_list<const char*> keys) {
  bool ok = true;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return it.key() == k; })) {
      fault(file, where, "unknown key " + in_quotes(it.key()));
      ok = false;
    }
  }
  return ok;
}

// One entry: the naming rule (only "allow-default-urls" stands outside it, carrying scope values and no
// command), exactly one of the command lists filled.
std::optional<PermissionEntry> read_entry(const fs::path& file, const ojson& e, size_t index) {
  // Until the identifier is known, the entry is named by its 1-based position; afterwards by its
  // identifier.
  std::string where = "entry " + std::to_string(index + 1);
  if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) {
    fault(file, where, "an entry is an object with a text \"id\"");
    return std::nullopt;
  }
  PermissionEntry entry;
  entry.identifier = e["id"].get<std::string>();
  where = "entry " + in_quotes(entry.identifier);
  has_only(file, where, e, {"id", "allow", "deny", "scope_allow"});
  // A missing key counts as bad here, so both lists must be present, even when empty.
  auto allow = e.contains("allow") ? text_list(e["allow"]) : std::nullopt;
  auto deny = e.contains("deny") ? text_list(e["deny"]) : std::nullopt;
  if (!allow || !deny) {
    fault(file, where, "\"allow\" and \"deny\" are lists of command names");
    return std::nullopt;
  }
  entry.commands_allow = *allow;
  entry.commands_deny = *deny;
  if (e.contains("scope_allow")) {
    entry.scope_allow = scope_list(e["scope_allow"]);
    if (!entry.scope_allow) {
      fault(file, where, "\"scope_allow\" is a list of objects with one text member");
      return std::nullopt;
    }
  }
  const bool scope_only = entry.identifier == "allow-default-urls";
  if (scope_only) {
    // The fault is recorded but the entry is still returned, so it enters the manifest and members
    // naming it do not fault as well.
    if (!allow->empty() || !deny->empty() || !entry.scope_allow)
      fault(file, where, "allows and denies no command and carries scope values");
    return entry;
  }
  // Reported without dropping the entry, which goes on to the command checks.
  if (entry.scope_allow) fault(file, where, "only \"allow-default-urls\" carries scope values");
  // Exactly one list must be filled: both empty or both filled fail and drop the entry.
  if (allow->empty() == deny->empty()) {
    fault(file, where, allow->empty() ? "neither command list is filled" : "both command lists are filled");
    return std::nullopt;
  }
  const bool allows = !allow->empty();
  const auto& commands = allows ? *allow : *deny;
  if (commands.size() != 1 || !command_name_ok(commands[0])) {
    fault(file, where, "names one command of lower-case words joined by \"_\"");
    return std::nullopt;
  }
  // A deny list ["set_title"] expects "deny-set-title"; a mismatch is a fault but the entry is
  // kept.
  const std::string expected = (allows ? "allow-" : "deny-") + dashed(commands[0]);
  if (entry.identifier != expected)
    fault(file, where, "off the naming rule: " + std::string(allows ? "allowing " : "denying ") +
                           in_quotes(commands[0]) + " it is " + in_quotes(expected));
  return entry;
}

// Ties each read table to its file, so check_members can name the right file in its faults.
struct TableFile {
  fs::path file;
  std::string name;
  std::vector<std::string> entry_order;  // as written
};

void read_table(const fs::path& file, const ojson& doc, ManifestMap& map, std::vector<TableFile>& files) {
  if (!doc.is_object() || !doc.contains("table") || !doc["table"].is_string()) {
    fault(file, "", "a table file is an object with a text \"table\"");
    return;
  }
  has_only(file, "", doc, {"table", "default", "permissions"});
  const std::string name = doc["table"].get<std::string>();
  std::string stem = name;
  // Colons become dots in the file name: table "core:window" must live in "core.window.json".
  std::replace(stem.begin(), stem.end(), ':', '.');
  if (file.filename() != stem + ".json") fault(file, "", "table " + in_quotes(name) + " belongs in " + stem + ".json");
  // A second file for the same table is dropped whole; the first one read, in sorted file order,
  // stays.
  if (map.contains(name)) {
    fault(file, "", "table " + in_quotes(name) + " is given twice");
    return;
  }
  PermissionManifest manifest;
  auto members = doc.contains("default") ? text_list(doc["default"]) : std::nullopt;
  if (!members) fault(file, "set \"default\"", "\"default\" is a list of member identifiers");
  // The default set is created even when "default" is missing or bad, so check_members and
  // generate can dereference it without testing.
  manifest.default_set = PermissionGroup{"default", "", members.value_or(std::vector<std::string>{})};
  TableFile tf{file, name, {}};
  if (!doc.contains("permissions") || !doc["permissions"].is_array()) {
    fault(file, "", "\"permissions\" is a list of entries");
  } else {
    // Points at the key stored in the map, which stays in place while later entries are inserted.
    const std::string* previous = nullptr;
    const auto& list = doc["permissions"];
    for (size_t i = 0; i < list.size(); ++i) {
      auto entry = read_entry(file, list[i], i);
      if (!entry) continue;
      const std::string id = entry->identifier;
      // File order must match the map's strictly increasing key order; a twin right after its
      // match reads as "repeated", any other step back as out of order.
      if (previous && id == *previous) {
        fault(file, "entry " + in_quotes(id), "repeated");
      } else if (previous && id < *previous) {
        fault(file, "entry " + in_quotes(id), "out of byte order: it comes before " + in_quotes(*previous));
      }
      auto [it, fresh] = manifest.permissions.emplace(id, std::move(*entry));
      // For ids "a", "b", "a" the third is out of order and also not fresh, so it is reported as
      // repeated here; an adjacent twin was already reported above and is not reported twice.
      if (!fresh && !(previous && id == *previous)) fault(file, "entry " + in_quotes(id), "repeated");
      // When the insert failed this is the earlier entry with the same identifier, which equals
      // the current one.
      previous = &it->first;
      tf.entry_order.push_back(id);
    }
  }
  map.emplace(name, std::move(manifest));
  files.push_back(std::move(tf));
}

// Every member names an allowing entry or a set, of its own table or (table:identifier) of another.
void check_members(const ManifestMap& map, const std::vector<TableFile>& files) {
  for (const auto& tf : files) {
    // Each TableFile was pushed only after its table entered the map with a default set, so at and
    // the dereference find both.
    const auto& set = *map.at(tf.name).default_set;
    std::set<std::string> listed;
    for (const auto& member : set.members) {
      const std::string where = "set \"default\", member " + in_quotes(member);
      // A repeated member is reported and still checked below.
      if (!listed.insert(member).second) fault(tf.file, where, "repeated");
      const auto colon = member.rfind(':');
      // The same split as in permissions.cpp: text after the last colon is the identifier, before
      // it the table; a bare member belongs to the file's own table.
      const std::string table = colon == std::string::npos ? tf.name : member.substr(0, colon);
      const std::string id = colon == std::string::npos ? member : member.substr(colon + 1);
      if (id.starts_with("deny-")) {
        fault(tf.file, where, "a set holds no \"deny-\" entry");
        continue;
      }
      auto m = map.find(table);
      // Only default sets and entries can be targets; no table file fills named sets, so they are
      // always empty here.
      const bool names_set = m != map.end() && m->second.default_set && m->second.default_set->identifier == id;
      const bool names_entry = m != map.end() && m->second.permissions.contains(id);
      if (!names_set && !names_entry) fault(tf.file, where, "names nothing");
    }
  }
}

// Strictly increasing, so ["a", "a"] fails as well as ["b", "a"]; empty and one-element lists
// pass.
bool is_sorted_bytes(const std::vector<std::string>& v) {
  for (size_t i = 1; i < v.size(); ++i)
    if (!(v[i - 1] < v[i])) return false;
  return true;
}

std::optional<AccessTables> read_resolved(const fs::path& file, const ojson& doc) {
  if (!doc.is_object()) {
    fault(file, "", "the resolved table is an object");
    return std::nullopt;
  }
  has_only(file, "", doc,
           {"row", "granted_rows", "refused_rows", "row_scopes", "table_scopes", "own_commands_checked"});
  AccessTables t;
  GrantedCommand row;
  // A missing key yields null, which fails the object test below.
  const ojson& r = doc.value("row", ojson());
  auto windows = r.is_object() && r.contains("window_patterns") ? text_list(r["window_patterns"]) : std::nullopt;
  auto webviews = r.is_object() && r.contains("webview_patterns") ? text_list(r["webview_patterns"]) : std::nullopt;
  // The row must be local with a null scope_ref because generate writes the shared row as local
  // with no scope reference.
  if (!r.is_object() || r.value("context", "") != "local" || !windows || !webviews || !r.contains("scope_ref") ||
      !r["scope_ref"].is_null()) {
    fault(file, "row", "the row is {context: \"local\", window_patterns, webview_patterns, scope_ref: null}");
    return std::nullopt;
  }
  row.window_patterns = *windows;
  row.webview_patterns = *webviews;

  const ojson& granted = doc.value("granted_rows", ojson());
  if (!granted.is_object()) {
    fault(file, "granted_rows", "an object from group to its commands");
    return std::nullopt;
  }
  std::vector<std::string> groups;
  for (auto it = granted.begin(); it != granted.end(); ++it) {
    groups.push_back(it.key());
    auto commands = text_list(it.value());
    if (!commands) {
      fault(file, "group " + in_quotes(it.key()), "a list of command names");
      continue;
    }
    if (!is_sorted_bytes(*commands)) fault(file, "group " + in_quotes(it.key()), "commands out of byte order or repeated");
    // Each command gets one copy of the shared row; groups "core:path" and "path" give the same
    // call key, and the later one overwrites.
    for (const auto& c : *commands) t.granted_rows[call_key(it.key(), c)] = {row};
  }
  // Checked on the keys as written, since ordered_json keeps the file's order.
  if (!is_sorted_bytes(groups)) fault(file, "granted_rows", "groups out of byte order");
  // Both must be present as empty objects, since the compiled records have no field for them.
  for (const char* empty : {"refused_rows", "row_scopes"}) {
    if (!doc.contains(empty) || !doc[empty].is_object() || !doc[empty].empty())
      fault(file, empty, "the compiled tables carry none: give {}");
  }
  const ojson& scopes = doc.value("table_scopes", ojson());
  if (!scopes.is_object()) fault(file, "table_scopes", "an object from table name to {allow, deny}");
  // The is_object test in the condition keeps a non-object value, already reported, from being
  // iterated.
  for (auto it = scopes.begin(); scopes.is_object() && it != scopes.end(); ++it) {
    const ojson& s = it.value();
    auto allow = s.is_object() && s.contains("allow") ? scope_list(s["allow"]) : std::nullopt;
    auto deny = s.is_object() && s.contains("deny") ? scope_list(s["deny"]) : std::nullopt;
    if (!allow || !deny) {
      fault(file, "table scope " + in_quotes(it.key()), "allow and deny are lists of objects with one text member");
      continue;
    }
    t.table_scopes[it.key()] = GrantedScope{*allow, *deny};
  }
  if (!doc.contains("own_commands_checked") || !doc["own_commands_checked"].is_boolean())
    fault(file, "own_commands_checked", "a boolean");
  else
    t.own_commands_checked = doc["own_commands_checked"].get<bool>();
  return t;
}

// Names every difference between the transcribed resolved table and what the default sets resolve to.
void compare_resolved(const fs::path& file, const AccessTables& written, const AccessTables& resolved) {
  // Resolved rows hold window pattern "main", no web-view pattern, local context and no scope, so
  // a transcribed key only matches when its shared row is exactly that.
  for (const auto& [key, rows] : written.granted_rows) {
    auto it = resolved.granted_rows.find(key);
    if (it == resolved.granted_rows.end())
      fault(file, "granted key " + in_quotes(key), "no granted set gives it");
    else if (it->second != rows)
      fault(file, "granted key " + in_quotes(key), "its rows differ from the ones the sets give");
  }
  for (const auto& [key, rows] : resolved.granted_rows)
    if (!written.granted_rows.contains(key)) fault(file, "granted key " + in_quotes(key), "missing: the sets grant it");
  // read_resolved leaves refused_rows empty, so every refused key the sets give is missing from
  // the file.
  for (const auto& [key, rows] : resolved.refused_rows) fault(file, "refused key " + in_quotes(key), "missing");
  for (const auto& [table, scope] : written.table_scopes) {
    auto it = resolved.table_scopes.find(table);
    if (it == resolved.table_scopes.end() || it->second != scope)
      fault(file, "table scope " + in_quotes(table), "differs from the scope the sets give");
  }
  for (const auto& [table, scope] : resolved.table_scopes)
    if (!written.table_scopes.contains(table)) fault(file, "table scope " + in_quotes(table), "missing");
  // Row scopes likewise have no place in the compiled records.
  if (!resolved.row_scopes.empty()) fault(file, "row_scopes", "the sets give row scopes the compiled tables lack");
  // resolve_grants always gives false, so only false can match.
  if (written.own_commands_checked != resolved.own_commands_checked)
    fault(file, "own_commands_checked", "must be false");
}

// --- output ---------------------------------------------------------------------------------------------------

std::string literal(std::string_view s) {
  // Only '"' and '\\' are escaped; every other byte is copied as it is.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string texts_array(const std::string& name, const std::vector<std::string>& values) {
  // An empty list declares no array, since a zero-length array cannot be declared; span_of writes
  // "{}" in its place.
  if (values.empty()) return "";
  std::string out = "constexpr std::string_view " + name + "[] = {";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + literal(values[i]);
  return out + "};\n";
}

std::string scope_array(const std::string& name, const std::vector<nlohmann::json>& values) {
  if (values.empty()) return "";
  std::string out = "constexpr ScopeValue " + name + "[] = {";
  for (size_t i = 0; i < values.size(); ++i)
    out += (i ? ", " : "") + std::string("{") + literal(values[i].begin().key()) + ", " +
           literal(values[i].begin().value().get<std::string>()) + "}";
  return out + "};\n";
}

std::string span_of(const std::string& name, size_t size) { return size ? name : std::string("{}"); }

// Runs only after every check passed, so default sets and the resolved document's lists and
// objects are dereferenced without testing.
std::string generate(const ManifestMap& map, const ojson& resolved_doc) {
  std::string out =
      "// Written by quelt_permissions from configuration/permissions/*.json; edit those files instead.\n"
      "#include \"configuration/permission_data.hpp\"\n\n"
      "namespace quelt::permissions::data {\n\nnamespace {\n\n";
  std::string tables = "constexpr TableRecord table_records[] = {\n";
  size_t t = 0;
  for (const auto& [name, manifest] : map) {
    // Tables are numbered t0, t1… in name order and entries e0, e1… in identifier order, so every
    // generated name is unique.
    const std::string prefix = "t" + std::to_string(t++);
    const auto& members = manifest.default_set->members;
    out += texts_array(prefix + "_members", members);
    std::string entries;
    size_t e = 0;
    for (const auto& [id, entry] : manifest.permissions) {
      const std::string scope_name = prefix + "_e" + std::to_string(e++) + "_scope";
      const auto scope = entry.scope_allow.value_or(std::vector<nlohmann::json>{});
      out += scope_array(scope_name, scope);
      // Only the first allowed and denied command is written; read_entry lets an entry name at
      // most one command.
      entries += "    {" + literal(id) + ", " +
                 literal(entry.commands_allow.empty() ? "" : entry.commands_allow[0]) + ", " +
                 literal(entry.commands_deny.empty() ? "" : entry.commands_deny[0]) + ", " +
                 (entry.scope_allow ? "true" : "false") + ", " + span_of(scope_name, scope.size()) + "},\n";
    }
    // A table without entries declares no entries array, and span_of gives it "{}".
    if (!manifest.permissions.empty()) out += "constexpr EntryRecord " + prefix + "_entries[] = {\n" + entries + "};\n";
    tables += "    {" + literal(name) + ", " + span_of(prefix + "_members", members.size()) + ", " +
              span_of(prefix + "_entries", manifest.permissions.size()) + "},\n";
  }
  out += tables + "};\n\n";

  std::string groups = "constexpr GrantGroupRecord granted_groups[] = {\n";
  size_t g = 0;
  // Groups and commands are written in file order, which read_resolved has checked to be byte
  // order.
  for (auto it = resolved_doc["granted_rows"].begin(); it != resolved_doc["granted_rows"].end(); ++it) {
    const std::string name = "g" + std::to_string(g++) + "_commands";
    const auto commands = *text_list(it.value());
    out += texts_array(name, commands);
    groups += "    {" + literal(it.key()) + ", " + span_of(name, commands.size()) + "},\n";
  }
  out += groups + "};\n";
  const auto windows = *text_list(resolved_doc["row"]["window_patterns"]);
  const auto webviews = *text_list(resolved_doc["row"]["webview_patterns"]);
  out += texts_array("row_windows", windows) + texts_array("row_webviews", webviews);
  std::string scopes = "constexpr TableScopeRecord table_scope_records[] = {\n";
  size_t s = 0;
  for (auto it = resolved_doc["table_scopes"].begin(); it != resolved_doc["table_scopes"].end(); ++it) {
    const std::string name = "s" + std::to_string(s++);
    const auto allow = *scope_list(it.value()["allow"]);
    const auto deny = *scope_list(it.value()["deny"]);
    out += scope_array(name + "_allow", allow) + scope_array(name + "_deny", deny);
    scopes += "    {" + literal(it.key()) + ", " + span_of(name + "_allow", allow.size()) + ", " +
              span_of(name + "_deny", deny.size()) + "},\n";
  }
  // With no table scopes the array is not declared and the record gets "{}" instead.
  out += (s ? scopes + "};\n" : std::string()) + "\n}  // namespace\n\n";
  out += "std::span<const TableRecord> tables() { return table_records; }\n\n";
  out += "const ResolvedRecord& resolved() {\n  static constexpr ResolvedRecord record{\n";
  out += "      " + span_of("granted_groups", g) + ",\n";
  // The shared row is written as local (true), with no scope reference (false, 0), matching what
  // read_resolved required.
  out += "      {true, " + span_of("row_windows", windows.size()) + ", " + span_of("row_webviews", webviews.size()) +
         ", false, 0},\n";
  out += "      " + span_of("table_scope_records", s) + ",\n";
  out += std::string("      ") + (resolved_doc["own_commands_checked"].get<bool>() ? "true" : "false") + "};\n";
  out += "  return record;\n}\n\n}  // namespace quelt::permissions::data\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: quelt_permissions <data folder> <output.cpp>\n";
    return 2;
  }
  const fs::path folder = argv[1], output = argv[2];
  std::vector<fs::path> files;
  std::error_code ec;
  // Only ".json" files are taken; an error reported through ec stops the run after the loop.
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  if (ec) {
    std::cerr << folder.string() << ": " << ec.message() << "\n";
    return 1;
  }
  // Sorting makes the processing order, and so which duplicate table wins and the order of faults,
  // independent of the directory listing.
  std::sort(files.begin(), files.end());

  ManifestMap map;
  std::vector<TableFile> tables;
  std::optional<ojson> resolved_doc;
  fs::path resolved_file = folder / "resolved.json";
  for (const auto& file : files) {
    auto doc = parse_file(file);
    if (!doc) continue;
    // resolved.json is set aside; every other ".json" file is read as one table.
    if (file.filename() == "resolved.json")
      resolved_doc = std::move(doc);
    else
      read_table(file, *doc, map, tables);
  }
  check_members(map, tables);
  // The comparison runs only when the tables read cleanly; a missing resolved.json is reported
  // only when nothing else has failed.
  if (!resolved_doc) {
    if (faults.empty()) fault(resolved_file, "", "missing");
  } else if (auto written = read_resolved(resolved_file, *resolved_doc); written && faults.empty()) {
    compare_resolved(resolved_file, *written, resolve_grants(map, main_window_grants(), "main"));
  }
  // Each granted set's table must have been read: "store:default" needs store.json, "core:default"
  // needs core.json.
  for (const auto& set : main_window_grants()) {
    const std::string table = set.substr(0, set.rfind(':'));
    if (!map.contains(table)) fault(folder / (table + ".json"), "", "the granted table " + in_quotes(table) + " is missing");
  }

  if (!faults.empty()) {
    for (const auto& f : faults) std::cerr << "quelt_permissions: " << f << "\n";
    return 1;
  }
  // resolved_doc holds a value here: when it is missing a fault was recorded and the run ended
  // above.
  if (!write_atomically(output, generate(map, *resolved_doc))) {
    std::cerr << "quelt_permissions: cannot write " << output.string() << "\n";
    return 1;
  }
  return 0;
}
