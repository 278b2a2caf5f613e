/*
 * Reads and writes the per-user cache file. parse_cache_data looks at the first token and hands an
 * object to read_object and an array to read_array. Both fill one CacheData through field_index
 * and store_field, so the order of field_names is also the array order. After either reader,
 * leftover text is an error. cache_file_name and cache_file_path give the file location, and
 * cache_file_text gives the written form.
 */
#include "cache/cache_file.hpp"

#include <array>

#include "lib/app.hpp"
#include "lib/strict_json.hpp"
#include "state/store.hpp"

namespace quelt {
namespace {

using nlohmann::json;

// The position here is the index store_field switches on and the element order of the array form;
// the first two entries must be strings.
constexpr std::array<const char*, 4> field_names = {"user_id", "fetched_at", "workspaces", "novels"};

// Linear search; -1 marks a key outside the record, which read_object parses and drops.
int field_index(std::string_view key) {
  for (std::size_t i = 0; i < field_names.size(); ++i) {
    if (key == field_names[i]) return static_cast<int>(i);
  }
  return -1;
}

// Callers check that indexes 0 and 1 hold strings first, so get<std::string> does not throw here;
// every index from 3 up lands in novels.
void store_field(CacheData& data, int index, json value) {
  switch (index) {
    case 0: data.user_id = value.get<std::string>(); break;
    case 1: data.fetched_at = value.get<std::string>(); break;
    case 2: data.workspaces = std::move(value); break;
    default: data.novels = std::move(value); break;
  }
}

Result<CacheData> read_object(JsonReader& reader) {
  reader.advance();  // "{"
  CacheData data;
  // One flag per field_names entry: it catches a repeated key during the loop and a missing one
  // after it.
  std::array<bool, 4> seen{};
  // "{}" skips the loop but still fails below with "missing field `user_id`".
  if (reader.peek_token() == '}') {
    reader.advance();
  } else {
    while (true) {
      const char k = reader.peek_token();
      if (reader.at_end()) return reader.error("EOF while parsing an object");
      // A '}' where a key should start can only follow a comma, hence the "trailing comma" text.
      if (k != '"') return reader.error_at_next(k == '}' ? "trailing comma" : "key must be a string");
      auto key = reader.string();
      if (!key) return Error{key.error()};
      const char colon = reader.peek_token();
      if (reader.at_end()) return reader.error("EOF while parsing an object");
      if (colon != ':') return reader.error_at_next("expected `:`");
      reader.advance();
      auto value = reader.value(1);
      if (!value) return Error{value.error()};
      const int index = field_index(*key);
      // An unknown key's value must still be valid JSON, because it was read above before being
      // ignored.
      if (index >= 0) {
        if (seen[index]) return reader.error("duplicate field `" + *key + "`");
        // Only user_id and fetched_at are type-checked; workspaces and novels accept any JSON
        // value.
        if (index < 2 && !value->is_string()) return reader.error(wrong_type_text(*value, "a string"));
        seen[index] = true;
        store_field(data, index, std::move(*value));
      }
      const char next = reader.peek_token();
      if (reader.at_end()) return reader.error("EOF while parsing an object");
      reader.advance();
      if (next == '}') break;
      if (next != ',') return reader.error("expected `,` or `}`");
    }
  }
  // Reports the first gap in field order: {"user_id":"a","novels":[]} gives "missing field
  // `fetched_at`".
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (!seen[i]) return reader.error("missing field `" + std::string(field_names[i]) + "`");
  }
  return data;
}

Result<CacheData> read_array(JsonReader& reader) {
  reader.advance();  // "["
  CacheData data;
  // count is both the number of elements read and the field index passed to store_field.
  int count = 0;
  if (reader.peek_token() == ']') {
    reader.advance();
    return reader.error("invalid length 0, expected struct CacheData with 4 elements");
  }
  while (true) {
    // A fifth element is refused before it is read, so the error points at its start.
    if (count == 4) return reader.error_at_next("trailing characters");
    auto value = reader.value(1);
    if (!value) return Error{value.error()};
    if (count < 2 && !value->is_string()) return reader.error(wrong_type_text(*value, "a string"));
    store_field(data, count, std::move(*value));
    ++count;
    const char next = reader.peek_token();
    if (reader.at_end()) return reader.error("EOF while parsing a list");
    reader.advance();
    if (next == ']') break;
    if (next != ',') return reader.error("expected `,` or `]`");
  }
  // ["a","b",[]] ends here with "invalid length 3".
  if (count < 4) {
    return reader.error("invalid length " + std::to_string(count) + ", expected struct CacheData with 4 elements");
  }
  return data;
}

}  // namespace

// Encoding '%' itself as "%25" keeps the mapping one-to-one: "a%2Fb" becomes "a%252Fb.json", while
// "a/b" becomes "a%2Fb.json". The extra 5 reserved bytes are for ".json".
std::string cache_file_name(std::string_view user_id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(user_id.size() + 5);
  for (const char c : user_id) {
    if (c == '%' || c == '/' || c == '\\' || c == '\0') {
      out += '%';
      out += hex[static_cast<unsigned char>(c) >> 4];
      out += hex[static_cast<unsigned char>(c) & 0xF];
    } else {
      out += c;
    }
  }
  return out + ".json";
}

Result<std::filesystem::path> cache_file_path(const App& app, std::string_view user_id) {
  if (!app.data_dir()) return Error{"获取 app_data_dir 失败: unknown path"};
  return *app.data_dir() / "cache" / cache_file_name(user_id);
}

std::string cache_file_text(const CacheData& data) { return pretty_json(to_ordered_json(data)); }

Result<CacheData> parse_cache_data(std::string_view text) {
  JsonReader reader(text);
  const char first = reader.peek_token();
  // Placeholder only: every branch below either assigns data or returns.
  Result<CacheData> data = Error{""};
  if (first == '{') {
    data = read_object(reader);
  } else if (first == '[') {
    data = read_array(reader);
  } else {
    // Any other first token is read as a whole value so that the error can name its JSON type.
    auto value = reader.value();
    if (!value) return Error{value.error()};
    return reader.error(wrong_type_text(*value, "struct CacheData"));
  }
  if (!data) return data;
  // A complete record followed by more text, as in "{...} x", is refused.
  if (!reader.at_end()) return reader.error_at_next("trailing characters");
  return data;
}

}  // namespace quelt
