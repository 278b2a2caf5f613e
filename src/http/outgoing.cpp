/*
 * Turns a page's method, path, headers and JSON body into an OutgoingRequest for the shared
 * client. parse_method normalises the method through upper_ascii and accepts only the five listed
 * names. build_outgoing joins address and path, lower-cases header names and serialises the body.
 * prepare_request reads the client and server address from AppState before checking the method,
 * and it nests build errors inside PreparedRequest so that callers report them as failed sends.
 */
#include "http/outgoing.hpp"

#include <array>
#include <cctype>

#include "http/headers.hpp"
#include "state/app_state.hpp"

namespace quelt {
namespace {

// Full upper-casing, as far as it can lead to an ASCII method name: ASCII letters, and the three characters
// whose upper case is ASCII ("ſ" is S, the ligatures "ﬅ" and "ﬆ" are ST). Anything else cannot match.
std::optional<std::string> upper_ascii(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // ASCII bytes are upper-cased one at a time. Any other byte must begin one of the three
    // recognised sequences or parsing stops, so "get" becomes "GET" and any other non-ASCII text
    // never reaches the match.
    if (b < 0x80) {
      out += static_cast<char>(std::toupper(b));
      ++i;
    } else if (text.substr(i, 2) == "\xC5\xBF") {
      out += 'S';
      i += 2;
    } else if (text.substr(i, 3) == "\xEF\xAC\x85" || text.substr(i, 3) == "\xEF\xAC\x86") {
      out += "ST";
      i += 3;
    } else {
      // A null result sends parse_method straight to its error.
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

Result<std::string> parse_method(std::string_view method) {
  static constexpr std::array<std::string_view, 5> methods{"GET", "POST", "PUT", "DELETE", "PATCH"};
  // "Patch" upper-cases to "PATCH" and matches. "HEAD" upper-cases cleanly but is not listed, so
  // it falls through to the error, which quotes the method as given, not upper-cased.
  if (const auto upper = upper_ascii(method)) {
    for (const auto known : methods) {
      if (*upper == known) return std::string(known);
    }
  }
  return Error{"不支持的 HTTP 方法: " + std::string(method)};
}

Result<OutgoingRequest> build_outgoing(std::string_view server_url, std::string method, std::string_view path,
                                       const std::optional<std::map<std::string, std::string>>& headers,
                                       const std::optional<nlohmann::json>& body,
                                       std::chrono::milliseconds time_limit) {
  OutgoingRequest request;
  request.method = std::move(method);
  // The address is joined before the path check because that error names the joined URL. An empty
  // path also fails the check, since starts_with('/') is false on empty text.
  request.url = std::string(server_url) + std::string(path);
  request.time_limit = time_limit;
  if (!path.starts_with('/')) return Error{"builder error for url (" + request.url + ")"};
  bool has_content_type = false;
  if (headers) {
    for (const auto& [name, value] : *headers) {
      // One bad name or value rejects the whole request with a bare "builder error" that names no
      // header.
      if (!valid_header_name(name) || !valid_header_value(value)) return Error{"builder error"};
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // This tracks a page-given content-type in any letter case, so the default below is not
      // added as a second one.
      has_content_type = has_content_type || lower == "content-type";
      request.headers.emplace_back(std::move(lower), value);
    }
  }
  // A JSON null counts as no body: no text is sent and no content-type is added.
  if (body && !body->is_null()) {
    // nlohmann::json keeps object members sorted by key bytes, so the text is canonical whatever the page
    // sent.
    request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!has_content_type) request.headers.emplace_back("content-type", "application/json");
  }
  return request;
}

Result<PreparedRequest> prepare_request(const AppState& state, std::string_view method, std::string_view path,
                                        const std::optional<std::map<std::string, std::string>>& headers,
                                        const std::optional<nlohmann::json>& body,
                                        std::chrono::milliseconds time_limit) {
  std::shared_ptr<HttpClient> client = read_http_client(state);
  if (!client) return Error{"HTTP client 未初始化"};
  const std::string server_url = read_server_url(state);
  auto parsed = parse_method(method);
  // A refused method is the command's own error, not a failed send.
  if (!parsed) return Error{parsed.error()};
  return PreparedRequest{std::move(client),
                         build_outgoing(server_url, std::move(*parsed), path, headers, body, time_limit)};
}

}  // namespace quelt
