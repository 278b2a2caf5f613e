/*
 * Turns the JSON argument values of a page call into typed requests, with error texts in a fixed
 * wording such as "invalid type: ..., expected ...", "invalid length ..." and "missing field
 * `...`". read_argument looks the key up in the call, hands the value to one of the parse_*
 * readers and prefixes any failure with the key and command name. HttpRequest and StreamRequest
 * share parse_request, which accepts an object or a positional array and fills RequestFields
 * through read_field; the public parsers then copy the fields out and apply defaults.
 * describe_unexpected names a wrong value, quoting strings through debug_quoted and floats through
 * float_text.
 */
#include "lib/args.hpp"

#include <array>
#include <charconv>
#include <cstdio>

namespace quelt {

using nlohmann::json;

namespace {

// For a null given where a string is wanted this gives "invalid type: null, expected a string".
std::string invalid_type(const json& given, std::string_view expected) {
  return "invalid type: " + describe_unexpected(given) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

// A quoted text with the escapes of a debug print: \" \\ \0 \t \r \n, other controls as \u{hex}.
std::string debug_quoted(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char buf[16];
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F are control characters too.
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
      out += buf;
      // Skips the continuation byte that has just been printed.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Fixed notation never uses an exponent; 400 bytes hold the longest double in that form, whose
// integer part alone has 309 digits.
std::string float_text(double d) {
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  std::string s = ec == std::errc() ? std::string(buf.data(), end) : std::to_string(d);
  // A whole value gets ".0", so 2.0 prints "2.0" rather than "2", while 1.5 stays "1.5".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

Result<bool> parse_bool(const json& value) {
  if (!value.is_boolean()) return Error{invalid_type(value, "a boolean")};
  return value.get<bool>();
}

Result<std::optional<Headers>> parse_headers(const json& value) {
  // JSON null reads as absent headers; a member whose value is not a string fails the whole map.
  if (value.is_null()) return std::optional<Headers>{};
  if (!value.is_object()) return Error{invalid_type(value, "a map")};
  Headers headers;
  for (const auto& [name, v] : value.items()) {
    if (!v.is_string()) return Error{invalid_type(v, "a string")};
    headers[name] = v.get<std::string>();
  }
  return std::optional<Headers>{std::move(headers)};
}

// The members that HttpRequest and StreamRequest share, plus their own last one.
struct RequestFields {
  std::optional<std::string> path;
  std::optional<std::string> method;
  std::optional<Headers> headers;
  std::optional<json> body;
  std::optional<bool> stream;
  std::optional<std::string> stream_id;
};

enum class RequestKind { Http, Stream };

// These fix both the keys each kind accepts and the position of each element in the array form;
// only the fifth entry differs.
constexpr std::array<std::string_view, 5> http_fields = {"path", "method", "headers", "body", "stream"};
constexpr std::array<std::string_view, 5> stream_fields = {"path", "method", "headers", "body", "stream_id"};

bool is_field(RequestKind kind, std::string_view key) {
  const auto& fields = kind == RequestKind::Http ? http_fields : stream_fields;
  for (auto f : fields)
    if (f == key) return true;
  return false;
}

// Reads one member into `f`; the error text when its value breaks the member's rule.
MaybeError read_field(RequestFields& f, std::string_view key, const json& value) {
  // The three string members share one check; the conditional picks the member that receives the
  // text.
  if (key == "path" || key == "method" || key == "stream_id") {
    auto s = parse_string(value);
    if (!s) return s.error();
    (key == "path" ? f.path : key == "method" ? f.method : f.stream_id) = std::move(*s);
  } else if (key == "headers") {
    auto h = parse_headers(value);
    if (!h) return h.error();
    f.headers = std::move(*h);
  } else if (key == "body") {
    // A null body is left unset, so null and an absent body read the same; any other JSON kind is
    // kept as given.
    if (!value.is_null()) f.body = value;
  } else if (key == "stream") {
    auto b = parse_bool(value);
    if (!b) return b.error();
    f.stream = *b;
  }
  return std::nullopt;
}

Result<RequestFields> parse_request(const json& value, RequestKind kind) {
  const std::string name = kind == RequestKind::Http ? "struct HttpRequest" : "struct StreamRequest";
  RequestFields f;
  if (value.is_object()) {
    // A parsed object keeps its members in ascending byte order of their keys: errors come in that order.
    for (const auto& [key, v] : value.items()) {
      // Keys that are not members of this kind are skipped rather than rejected.
      if (!is_field(kind, key)) continue;
      if (auto err = read_field(f, key, v)) return Error{*err};
    }
    // Missing members are checked only after every present one was read, so {"method": 1} reports
    // the wrong type of method rather than a missing path.
    if (!f.path) return Error{missing_field("path")};
    if (kind == RequestKind::Stream && !f.stream_id) return Error{missing_field("stream_id")};
    return f;
  }
  if (value.is_array()) {
    const auto& fields = kind == RequestKind::Http ? http_fields : stream_fields;
    const std::string with_all = name + " with 5 elements";
    // An empty array fails as "invalid length 0, expected struct HttpRequest with 5 elements" (or
    // StreamRequest).
    if (value.empty()) return Error{invalid_length(0, with_all)};
    // Element i goes to fields[i], stopping at the shorter of the two, so ["/a"] gives an
    // HttpRequest with only a path and the other members at their defaults.
    for (std::size_t i = 0; i < fields.size() && i < value.size(); ++i) {
      if (auto err = read_field(f, fields[i], value[i])) return Error{*err};
    }
    // A StreamRequest array needs all five elements, since its fifth carries the required
    // stream_id.
    if (kind == RequestKind::Stream && !f.stream_id) return Error{invalid_length(4, with_all)};
    // Checked after the elements were read, so a wrong element type is reported first; six
    // elements give "invalid length 6, expected fewer elements in array".
    if (value.size() > fields.size()) return Error{invalid_length(value.size(), "fewer elements in array")};
    return f;
  }
  // Any other kind, such as the string "x", fails as "invalid type: string \"x\", expected struct
  // HttpRequest".
  return Error{invalid_type(value, name)};
}

// For key request of http_request the text begins "invalid args `request` for command
// `http_request`: ".
std::string wrap(const CommandCall& call, std::string_view key, const std::string& text) {
  return "invalid args `" + std::string(key) + "` for command `" + call.name + "`: " + text;
}

// The value under `key`, or the reader's text for a bytes payload or a missing key.
Result<const json*> lookup(const CommandCall& call, std::string_view key) {
  // A raw bytes payload has no keys, so it fails before args is looked at.
  if (call.bytes_payload) {
    return Error{"command " + call.name + " expected a value for key " + std::string(key) +
                 " but the IPC call used a bytes payload"};
  }
  // Arguments that are not an object are treated as lacking every key.
  if (!call.args.is_object())
    return Error{"command " + call.name + " missing required key " + std::string(key)};
  auto it = call.args.find(key);
  if (it == call.args.end())
    return Error{"command " + call.name + " missing required key " + std::string(key)};
  // The pointer points into call.args and stays valid only while the call does; read_with uses it
  // at once.
  return &*it;
}

template <class T, class Parse>
Result<T> read_with(const CommandCall& call, std::string_view key, Parse parse) {
  auto value = lookup(call, key);
  if (!value) return Error{wrap(call, key, value.error())};
  Result<T> parsed = parse(**value);
  if (!parsed) return Error{wrap(call, key, parsed.error())};
  return parsed;
}

}  // namespace

std::string describe_unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    // Integers are split by signedness so values above the signed 64-bit range print without
    // wrapping.
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case json::value_t::string:
      return "string " + debug_quoted(value.get<std::string>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    // Covers binary values and any other kind the library may report.
    default:
      return "bytes";
  }
}

Result<std::string> parse_string(const json& value) {
  if (!value.is_string()) return Error{invalid_type(value, "a string")};
  return value.get<std::string>();
}

Result<HttpRequest> parse_http_request(const json& value) {
  auto f = parse_request(value, RequestKind::Http);
  if (!f) return Error{f.error()};
  HttpRequest r;
  // Dereferencing is sound because parse_request fails when path is absent.
  r.path = std::move(*f->path);
  // An absent method keeps the HttpRequest default "GET"; stream defaults to false.
  if (f->method) r.method = std::move(*f->method);
  r.headers = std::move(f->headers);
  r.body = std::move(f->body);
  r.stream = f->stream.value_or(false);
  return r;
}

Result<StreamRequest> parse_stream_request(const json& value) {
  auto f = parse_request(value, RequestKind::Stream);
  if (!f) return Error{f.error()};
  StreamRequest r;
  r.path = std::move(*f->path);
  if (f->method) r.method = std::move(*f->method);
  r.headers = std::move(f->headers);
  r.body = std::move(f->body);
  // parse_request guarantees stream_id for the Stream kind.
  r.stream_id = std::move(*f->stream_id);
  return r;
}

Result<RefreshCacheRequest> parse_refresh_cache_request(const json& value) {
  std::optional<std::string> user_id;
  // The object form reads only user_id and ignores other keys; a wrong type is reported before
  // absence.
  if (value.is_object()) {
    if (auto it = value.find("user_id"); it != value.end()) {
      auto s = parse_string(*it);
      if (!s) return Error{s.error()};
      user_id = std::move(*s);
    }
    if (!user_id) return Error{missing_field("user_id")};
    return RefreshCacheRequest{std::move(*user_id)};
  }
  if (value.is_array()) {
    // The array form reads only its first element, and a too-long array is reported after that
    // element's type check.
    if (value.empty()) return Error{invalid_length(0, "struct RefreshCacheRequest with 1 element")};
    auto s = parse_string(value[0]);
    if (!s) return Error{s.error()};
    if (value.size() > 1) return Error{invalid_length(value.size(), "fewer elements in array")};
    return RefreshCacheRequest{std::move(*s)};
  }
  return Error{invalid_type(value, "struct RefreshCacheRequest")};
}

template <>
Result<std::string> read_argument<std::string>(const CommandCall& call, std::string_view key) {
  return read_with<std::string>(call, key, parse_string);
}

template <>
Result<HttpRequest> read_argument<HttpRequest>(const CommandCall& call, std::string_view key) {
  return read_with<HttpRequest>(call, key, parse_http_request);
}

template <>
Result<StreamRequest> read_argument<StreamRequest>(const CommandCall& call, std::string_view key) {
  return read_with<StreamRequest>(call, key, parse_stream_request);
}

template <>
Result<RefreshCacheRequest> read_argument<RefreshCacheRequest>(const CommandCall& call,
                                                               std::string_view key) {
  return read_with<RefreshCacheRequest>(call, key, parse_refresh_cache_request);
}

}  // namespace quelt
