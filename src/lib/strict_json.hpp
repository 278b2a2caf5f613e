#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace quelt {

// A small strict JSON reader for outside text (cache files, service bodies, update manifests). Unlike
// nlohmann's parser it refuses a byte-order mark, bounds nesting at 512 levels (so no recursive reader or
// writer later runs out of stack), and words its errors with the place they were found:
// "EOF while parsing a value at line 1 column 0".
class JsonReader {
 public:
  static constexpr int max_depth = 512;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // The next byte after white space (space, tab, line feed, carriage return), or '\0' at the end.
  char peek_token();
  bool at_end() { return peek_token() == '\0' && pos_ >= text_.size(); }
  void advance() { step(); }

  // One whole value of any kind. `depth` is the nesting of the value's container.
  Result<nlohmann::json> value(int depth = 0);
  // A JSON string at the current place (after white space).
  Result<std::string> string();

  // The error text for `message` at the last byte read: "{message} at line L column C".
  Error error(std::string_view message) const;
  // The same at the next byte (which counts as read).
  Error error_at_next(std::string_view message);

 private:
  char step();
  Result<nlohmann::json> number();
  Result<nlohmann::json> literal(std::string_view word, nlohmann::json result);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

// Reads `text` as exactly one JSON value with white space around it; anything after it is "trailing
// characters".
Result<nlohmann::json> parse_json_strict(std::string_view text);

// "invalid type: {found}, expected {expected}", the value named as the argument reader names it.
std::string wrong_type_text(const nlohmann::json& found, std::string_view expected);

}  // namespace quelt
