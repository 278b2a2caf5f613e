/*
 * Parses JSON text into nlohmann::json with a hand-written recursive-descent reader that accepts
 * only the strict grammar. parse_json_strict checks the bytes, then calls value(), which looks at
 * the first non-blank byte and hands off to literal(), string(), number() or its own array and
 * object loops, which recurse with depth + 1. Every byte goes through step(), which keeps the line
 * and column that error() adds to each message.
 */
#include "lib/strict_json.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "http/utf8.hpp"
#include "lib/args.hpp"

namespace quelt {

using nlohmann::json;

// A line feed starts a new line at column 0 and any other byte adds one, so columns count bytes,
// not characters. Callers check pos_ against the size before calling.
char JsonReader::step() {
  const char c = text_[pos_++];
  if (c == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
  return c;
}

// White space is skipped through step() so that line feeds are counted. A NUL byte in the text
// also returns '\0', so callers that must find the real end compare pos_ with the size afterwards.
char JsonReader::peek_token() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    step();
  }
  return '\0';
}

Error JsonReader::error(std::string_view message) const {
  return Error{std::string(message) + " at line " + std::to_string(line_) + " column " + std::to_string(column_)};
}

Error JsonReader::error_at_next(std::string_view message) {
  if (pos_ < text_.size()) step();
  return error(message);
}

// Text that ends early, as in "tru", is an EOF error; a wrong byte, as in "nul!", is reported at
// that byte.
Result<json> JsonReader::literal(std::string_view word, json result) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return error("EOF while parsing a value");
    if (text_[pos_] != expected) return error_at_next("expected ident");
    step();
  }
  return result;
}

// Called only when the next byte is '-' or a digit. A lone 0 may not be followed by more digits,
// and a point or an exponent must be followed by at least one digit.
Result<json> JsonReader::number() {
  const std::size_t start = pos_;
  bool integral = true;
  if (text_[pos_] == '-') step();
  const auto digit = [this] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  if (!digit()) return error_at_next("invalid number");
  if (text_[pos_] == '0') {
    step();
    if (digit()) return error_at_next("invalid number");
  } else {
    while (digit()) step();
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    step();
    if (!digit()) return error_at_next("invalid number");
    while (digit()) step();
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    step();
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) step();
    if (!digit()) return error_at_next("invalid number");
    while (digit()) step();
  }
  // Integers become int64 when negative and uint64 otherwise. When strtoll or strtoull overflows
  // and sets errno, the token goes on to strtod, so 18446744073709551616 becomes a double instead
  // of an error.
  const std::string token(text_.substr(start, pos_ - start));
  if (integral) {
    errno = 0;
    if (token[0] == '-') {
      const long long v = std::strtoll(token.c_str(), nullptr, 10);
      if (errno == 0) return json(static_cast<std::int64_t>(v));
    } else {
      const unsigned long long v = std::strtoull(token.c_str(), nullptr, 10);
      if (errno == 0) return json(static_cast<std::uint64_t>(v));
    }
  }
  // Only a value too large for a double is refused: 1e400 gives infinity.
  const double v = std::strtod(token.c_str(), nullptr);
  if (!std::isfinite(v)) return error("number out of range");
  return json(v);
}

namespace {

// Writes one to four bytes. U+00E9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> JsonReader::string() {
  if (peek_token() != '"') {
    if (pos_ >= text_.size()) return error("EOF while parsing a value");
    return error_at_next("expected value");
  }
  step();
  std::string out;
  // Each byte is read before it is checked, so an invalid escape is reported at the bad digit.
  const auto hex4 = [this]() -> Result<std::uint32_t> {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= text_.size()) return error("EOF while parsing a string");
      const int h = hex_value(text_[pos_]);
      step();
      if (h < 0) return error("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  };
  while (true) {
    if (pos_ >= text_.size()) return error("EOF while parsing a string");
    const char c = step();
    if (c == '"') return out;
    // Raw bytes below 0x20 must be escaped. Bytes from 0x80 up are copied unchanged.
    if (static_cast<unsigned char>(c) < 0x20) {
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos_ >= text_.size()) return error("EOF while parsing a string");
    switch (step()) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto first = hex4();
        if (!first) return Error{first.error()};
        std::uint32_t cp = *first;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return error("unexpected end of hex escape");
          }
          step();
          step();
          auto second = hex4();
          if (!second) return Error{second.error()};
          if (*second < 0xDC00 || *second > 0xDFFF) return error("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return error("invalid escape");
    }
  }
}

Result<json> JsonReader::value(int depth) {
  const char c = peek_token();
  if (pos_ >= text_.size()) return error("EOF while parsing a value");
  switch (c) {
    case 'n': return literal("null", json(nullptr));
    case 't': return literal("true", json(true));
    case 'f': return literal("false", json(false));
    case '"': {
      auto s = string();
      if (!s) return Error{s.error()};
      return json(std::move(*s));
    }
    case '[': {
      // The limit is checked before recursing, so at most max_depth containers nest and the call
      // stack stays bounded.
      if (depth + 1 > max_depth) return error_at_next("recursion limit exceeded");
      step();
      json array = json::array();
      if (peek_token() == ']') {
        step();
        return array;
      }
      while (true) {
        auto item = value(depth + 1);
        if (!item) return item;
        array.push_back(std::move(*item));
        const char next = peek_token();
        if (pos_ >= text_.size()) return error("EOF while parsing a list");
        step();
        if (next == ']') return array;
        if (next != ',') return error("expected `,` or `]`");
        // A comma must be followed by a value: "[1,]" is reported at the closing bracket.
        if (peek_token() == ']') return error_at_next("trailing comma");
      }
    }
    case '{': {
      if (depth + 1 > max_depth) return error_at_next("recursion limit exceeded");
      step();
      json object = json::object();
      if (peek_token() == '}') {
        step();
        return object;
      }
      while (true) {
        const char k = peek_token();
        if (pos_ >= text_.size()) return error("EOF while parsing an object");
        // After a comma, a closing brace means a trailing comma; any other byte there is not a
        // key.
        if (k != '"') return error_at_next(k == '}' ? "trailing comma" : "key must be a string");
        auto key = string();
        if (!key) return Error{key.error()};
        const char colon = peek_token();
        if (pos_ >= text_.size()) return error("EOF while parsing an object");
        if (colon != ':') return error_at_next("expected `:`");
        step();
        auto item = value(depth + 1);
        if (!item) return item;
        object[*key] = std::move(*item);  // a repeated key keeps its last value
        const char next = peek_token();
        if (pos_ >= text_.size()) return error("EOF while parsing an object");
        step();
        if (next == '}') return object;
        if (next != ',') return error("expected `,` or `}`");
      }
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return number();
      return error_at_next("expected value");
  }
}

// Text that utf8_complete_prefix does not cover completely is refused before parsing. A leading
// byte-order mark that passes this check fails in value() as "expected value".
Result<json> parse_json_strict(std::string_view text) {
  if (utf8_complete_prefix(text) != text.size()) return Error{"the text is not valid UTF-8"};
  JsonReader reader(text);
  auto value = reader.value();
  if (!value) return value;
  // "1 2" reports trailing characters at column 3.
  if (!reader.at_end()) return reader.error_at_next("trailing characters");
  return value;
}

std::string wrong_type_text(const json& found, std::string_view expected) {
  return "invalid type: " + describe_unexpected(found) + ", expected " + std::string(expected);
}

}  // namespace quelt
