/*
 * Parses absolute http(s) addresses and resolves redirect targets with libcurl's URL API. Both
 * entry points percent-encode the input, set it on a CURLU handle that is freed on every return,
 * and read it back through read_back, which checks host and scheme and fills a Url.
 */
#include "http/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace quelt {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string percent_encode_unsafe(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes up to space, DEL and above, and four quote or bracket marks are encoded: a space
    // becomes "%20", byte 0xE4 becomes "%E4"; '%' itself passes unchanged.
    if (b <= 0x20 || b >= 0x7F || b == '"' || b == '<' || b == '>' || b == '`') {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  // Any curl error or absent value yields nullopt; the curl-owned string is copied, then released
  // with curl_free.
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

UrlResult read_back(CURLU* u) {
  UrlResult result;
  const auto scheme = part(u, CURLUPART_SCHEME);
  const auto full = part(u, CURLUPART_URL);
  if (!scheme || !full) return result;
  auto host = part(u, CURLUPART_HOST);
  // Host is checked before scheme, so an address lacking both reports no_host.
  if (!host || host->empty()) {
    result.fault = UrlFault::no_host;
    return result;
  }
  if (*scheme != "http" && *scheme != "https") {
    result.fault = UrlFault::bad_scheme;
    return result;
  }
  // "[::1]" becomes "::1".
  if (host->size() > 1 && host->front() == '[') *host = host->substr(1, host->size() - 2);
  // With CURLU_DEFAULT_PORT an https address without a port gets "443".
  result.url = Url{*full, *scheme, *host, part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
  return result;
}

}  // namespace

UrlResult parse_url(std::string_view text) {
  UrlHandle u(curl_url());
  const std::string encoded = percent_encode_unsafe(text);
  // Unknown schemes are let through here so read_back reports bad_scheme instead of unparsable.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, encoded.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST || rc == CURLUE_BAD_HOSTNAME) return {std::nullopt, UrlFault::no_host};
  if (rc != CURLUE_OK) return {};
  return read_back(u.get());
}

UrlResult resolve_location(const Url& base, std::string_view location) {
  UrlHandle u(curl_url());
  // The base goes in first; setting a relative location on the same handle then resolves against
  // it.
  if (curl_url_set(u.get(), CURLUPART_URL, base.text.c_str(), 0) != CURLUE_OK) return {};
  const std::string encoded = percent_encode_unsafe(location);
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, encoded.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST || rc == CURLUE_BAD_HOSTNAME) return {std::nullopt, UrlFault::no_host};
  if (rc != CURLUE_OK) return {};
  return read_back(u.get());
}

}  // namespace quelt
