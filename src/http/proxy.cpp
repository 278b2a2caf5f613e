/*
 * Chooses a proxy from environment variables. proxy_for takes the scheme's variable and falls back
 * to ALL_PROXY, and then NO_PROXY may veto it. lookup tries the upper-case name, then the
 * lower-case one, and treats an empty value as unset. no_proxy_matches splits the comma list, and
 * matches_entry tests each entry as a wildcard, an IPv4 prefix or a domain suffix.
 */
#include "http/proxy.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>

namespace quelt {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// A present, non-empty value of NAME or else of its lower-case form.
std::optional<std::string> lookup(const EnvLookup& env, const char* upper_name) {
  // An empty upper-case value does not hide the lower-case one: HTTP_PROXY="" with
  // http_proxy="h:1" gives "h:1".
  if (auto value = env(upper_name); value && !value->empty()) return value;
  const std::string lower_name = lower(upper_name);
  if (auto value = env(lower_name.c_str()); value && !value->empty()) return value;
  return std::nullopt;
}

std::optional<uint32_t> ipv4(std::string_view text) {
  in_addr addr{};
  // AF_INET accepts only dotted-quad text. The result is converted to host byte order so that
  // masks apply as plain integers.
  if (inet_pton(AF_INET, std::string(text).c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

bool matches_entry(std::string_view entry, std::string_view host) {
  if (entry == "*") return true;
  // An entry with a slash is only ever an IPv4 prefix. A host or network that is not IPv4 gives no
  // match, and such an entry is never tried as a name.
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto net = ipv4(entry.substr(0, slash));
    const auto addr = ipv4(host);
    const std::string bits_text(entry.substr(slash + 1));
    char* end = nullptr;
    const long bits = std::strtol(bits_text.c_str(), &end, 10);
    if (!net || !addr || bits_text.empty() || *end != '\0' || bits < 0 || bits > 32) return false;
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (*net & mask) == (*addr & mask);
  }
  // ".example.com" and "example.com" behave the same. A lone "." becomes empty and matches
  // nothing.
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  // The dot check makes "example.com" match "api.example.com" but not "badexample.com".
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

EnvLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

bool no_proxy_matches(std::string_view list, std::string_view host) {
  std::string host_l = lower(host);
  // Bracketed IPv6 hosts are compared without their brackets.
  if (host_l.size() > 1 && host_l.front() == '[' && host_l.back() == ']') host_l = host_l.substr(1, host_l.size() - 2);
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string entry = lower(trim(list.substr(0, comma)));
    // Empty entries, as in "a,,b", are skipped.
    if (!entry.empty() && matches_entry(entry, host_l)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host, const EnvLookup& env) {
  // Any value counts here, even an empty one, since env() is asked directly rather than through
  // lookup.
  if (env("REQUEST_METHOD")) return std::nullopt;
  std::optional<std::string> proxy;
  if (scheme == "http") proxy = lookup(env, "HTTP_PROXY");
  if (scheme == "https") proxy = lookup(env, "HTTPS_PROXY");
  // A scheme other than http or https goes straight to ALL_PROXY.
  if (!proxy) proxy = lookup(env, "ALL_PROXY");
  if (!proxy) return std::nullopt;
  // NO_PROXY is read only once a proxy has been found.
  if (const auto no_proxy = lookup(env, "NO_PROXY"); no_proxy && no_proxy_matches(*no_proxy, host)) {
    return std::nullopt;
  }
  return proxy;
}

}  // namespace quelt
