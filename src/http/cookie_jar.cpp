#include "http/cookie_jar.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

namespace quelt {

namespace chr = std::chrono;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// ---- small text helpers ----

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// ---- instants ----

// Instants are kept between the first year of the Gregorian cookie dates and the last four-digit year.
const Instant earliest = chr::sys_days{chr::year{1601} / 1 / 1};
const Instant latest =
    Instant{chr::sys_days{chr::year{9999} / 12 / 31}} + chr::hours{23} + chr::minutes{59} + chr::seconds{59};

Instant clamp(Instant t) {
  return std::clamp(t, earliest, latest);
}

std::optional<Instant> make_instant(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  chr::year_month_day ymd{chr::year{y}, chr::month{mo}, chr::day{d}};
  if (!ymd.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
  return Instant{chr::sys_days{ymd}} + chr::hours{h} + chr::minutes{mi} + chr::seconds{s};
}

struct Civil {
  int year;
  unsigned month, day, weekday;
  long hour, minute, second;
};

Civil civil(Instant t) {
  auto secs = chr::floor<chr::seconds>(t);
  auto days = chr::floor<chr::days>(secs);
  chr::year_month_day ymd{days};
  chr::hh_mm_ss hms{secs - days};
  return {int(ymd.year()),
          unsigned(ymd.month()),
          unsigned(ymd.day()),
          chr::weekday{days}.c_encoding(),
          long(hms.hours().count()),
          long(hms.minutes().count()),
          long(hms.seconds().count())};
}

constexpr std::array<const char*, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> weekday_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// ---- URLs ----

struct RequestUrl {
  std::string scheme;
  std::string host;  // lower case; IPv6 in brackets
  std::string path;
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<RequestUrl> parse_url(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  const std::string text(url);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(h.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  return RequestUrl{to_lower(*scheme), to_lower(*host), part(CURLUPART_PATH).value_or("/")};
}

bool is_ip_address(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view p = host.substr(i, j - i);
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), is_digit) ||
        std::stoi(std::string(p)) > 255)
      return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

bool is_loopback(std::string_view host) {
  return host == "localhost" || host == "[::1]" || (is_ip_address(host) && host.starts_with("127."));
}

bool domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return !is_ip_address(host) && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

std::string default_path(std::string_view uri_path) {
  if (uri_path.empty() || uri_path.front() != '/') return "/";
  std::size_t last = uri_path.rfind('/');
  if (last == 0) return "/";
  return std::string(uri_path.substr(0, last));
}

bool visible_ascii_or_tab(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == 0x09 || (b >= 0x20 && b <= 0x7e);
  });
}

bool has_control_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x08 || (b >= 0x0a && b <= 0x1f) || b == 0x7f;
  });
}

// ---- saved form ----

std::string domain_key(const CookieDomain& d) {
  return d.host;
}

ordered_json domain_to_json(const CookieDomain& d) {
  switch (d.kind) {
    case CookieDomain::Kind::HostOnly:
      return ordered_json{{"HostOnly", d.host}};
    case CookieDomain::Kind::Suffix:
      return ordered_json{{"Suffix", d.host}};
    case CookieDomain::Kind::NotPresent:
      return "NotPresent";
    case CookieDomain::Kind::Empty:
      return "Empty";
  }
  return "NotPresent";
}

// The one entry of an object used as a tagged value ({"HostOnly": "x"}), or none.
const json* single_entry(const json& value, std::string& tag) {
  if (!value.is_object() || value.size() != 1) return nullptr;
  tag = value.begin().key();
  return &value.begin().value();
}

std::optional<CookieDomain> domain_from_json(const json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s == "NotPresent") return CookieDomain{CookieDomain::Kind::NotPresent, {}};
    if (s == "Empty") return CookieDomain{CookieDomain::Kind::Empty, {}};
    return std::nullopt;
  }
  std::string tag;
  const json* inner = single_entry(value, tag);
  if (!inner || !inner->is_string()) return std::nullopt;
  if (tag == "HostOnly") return CookieDomain{CookieDomain::Kind::HostOnly, inner->get<std::string>()};
  if (tag == "Suffix") return CookieDomain{CookieDomain::Kind::Suffix, inner->get<std::string>()};
  return std::nullopt;
}

// Expiry: an instant, or none for "SessionEnd"; the outer none means a damaged value.
std::optional<std::optional<Instant>> expires_from_json(const json& value) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>() == "SessionEnd") return std::optional<Instant>{};
    return std::nullopt;
  }
  std::string tag;
  const json* inner = single_entry(value, tag);
  if (!inner || tag != "AtUtc" || !inner->is_string()) return std::nullopt;
  auto at = parse_rfc3339(inner->get_ref<const std::string&>());
  if (!at) return std::nullopt;
  return std::optional<Instant>{*at};
}

constexpr std::array<std::string_view, 4> saved_keys = {"raw_cookie", "path", "domain", "expires"};

std::optional<Cookie> cookie_from_json(const json& element) {
  const json *raw = nullptr, *path = nullptr, *domain = nullptr, *expires = nullptr;
  if (element.is_object()) {
    auto get = [&](std::string_view key) -> const json* {
      auto it = element.find(key);
      return it == element.end() ? nullptr : &*it;
    };
    raw = get("raw_cookie");
    path = get("path");
    domain = get("domain");
    expires = get("expires");
  } else if (element.is_array() && element.size() == 4) {
    raw = &element[0];
    path = &element[1];
    domain = &element[2];
    expires = &element[3];
  }
  if (!raw || !path || !domain || !expires) return std::nullopt;
  if (!raw->is_string()) return std::nullopt;
  auto cookie = parse_set_cookie(raw->get_ref<const std::string&>());
  if (!cookie) return std::nullopt;
  if (!path->is_array() || path->size() != 2 || !(*path)[0].is_string() || !(*path)[1].is_boolean())
    return std::nullopt;
  auto d = domain_from_json(*domain);
  auto e = expires_from_json(*expires);
  if (!d || !e) return std::nullopt;
  cookie->path = (*path)[0].get<std::string>();
  cookie->path_from_attr = (*path)[1].get<bool>();
  cookie->domain = std::move(*d);
  cookie->expires = *e;
  return cookie;
}

}  // namespace

// ---- dates ----

std::string format_http_date(Instant t) {
  Civil c = civil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02ld:%02ld:%02ld GMT", weekday_names[c.weekday], c.day,
                month_names[c.month - 1], c.year, c.hour, c.minute, c.second);
  return buf;
}

std::string format_rfc3339(Instant t) {
  Civil c = civil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

// The cookie-date algorithm of Set-Cookie's Expires: tokens in any order, each field taken once.
std::optional<Instant> parse_cookie_date(std::string_view text) {
  auto is_delimiter = [](unsigned char c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
           (c >= 0x7b && c <= 0x7e);
  };
  // Leading digits (between min and max of them) followed by nothing or a non-digit.
  auto digits = [](std::string_view s, std::size_t min, std::size_t max, int& value) -> std::size_t {
    std::size_t n = 0;
    while (n < s.size() && is_digit(s[n])) ++n;
    if (n < min || n > max) return 0;
    value = std::stoi(std::string(s.substr(0, n)));
    return n;
  };
  std::optional<int> hour, minute, second, day, month, year;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_delimiter(static_cast<unsigned char>(text[j]))) ++j;
    std::string_view token = text.substr(i, j - i);
    i = j;
    if (token.empty()) continue;
    int h = 0, m = 0, s = 0;
    if (!hour) {
      std::size_t a = digits(token, 1, 2, h);
      if (a && a < token.size() && token[a] == ':') {
        std::string_view rest = token.substr(a + 1);
        std::size_t b = digits(rest, 1, 2, m);
        if (b && b < rest.size() && rest[b] == ':') {
          if (digits(rest.substr(b + 1), 1, 2, s)) {
            hour = h, minute = m, second = s;
            continue;
          }
        }
      }
    }
    int v = 0;
    if (!day && digits(token, 1, 2, v)) {
      day = v;
      continue;
    }
    if (!month && token.size() >= 3) {
      bool found = false;
      for (int k = 0; k < 12 && !found; ++k) {
        if (iequals(token.substr(0, 3), month_names[k])) month = k + 1, found = true;
      }
      if (found) continue;
    }
    if (!year && digits(token, 2, 4, v)) {
      year = v;
      continue;
    }
  }
  if (!hour || !day || !month || !year) return std::nullopt;
  int y = *year;
  if (y >= 70 && y <= 99) y += 1900;
  if (y >= 0 && y <= 69) y += 2000;
  if (y < 1601 || *day < 1 || *day > 31) return std::nullopt;
  return make_instant(y, *month, *day, *hour, *minute, *second);
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (std::size_t k = pos; k < pos + len; ++k) {
      if (!is_digit(s[k])) return false;
      out = out * 10 + (s[k] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) ||
      s[16] != ':' || !num(17, 2, sec))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  auto at = make_instant(y, unsigned(mo), unsigned(d), h, mi, sec);
  if (!at) return std::nullopt;
  std::size_t i = 19;
  if (s[i] == '.') {
    std::size_t start = ++i;
    chr::microseconds fraction{0};
    long scale = 100000;
    while (i < s.size() && is_digit(s[i])) {
      fraction += chr::microseconds{(s[i] - '0') * scale};
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
    *at += fraction;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) return at;
  int oh, om;
  if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !num(i + 1, 2, oh) || s[i + 3] != ':' ||
      !num(i + 4, 2, om) || oh > 23 || om > 59)
    return std::nullopt;
  chr::minutes offset{oh * 60 + om};
  return s[i] == '+' ? *at - offset : *at + offset;
}

// ---- Set-Cookie text ----

std::optional<Cookie> parse_set_cookie(std::string_view text) {
  std::size_t semi = text.find(';');
  std::string_view pair = text.substr(0, semi);
  std::size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  Cookie c;
  c.name = std::string(trim_blanks(pair.substr(0, eq)));
  c.value = std::string(trim_blanks(pair.substr(eq + 1)));
  if (c.name.empty()) return std::nullopt;

  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
  while (!rest.empty() || semi != std::string_view::npos) {
    semi = rest.find(';');
    std::string_view av = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    std::size_t e = av.find('=');
    std::string_view name = trim_blanks(av.substr(0, e));
    std::string_view value = e == std::string_view::npos ? std::string_view{} : trim_blanks(av.substr(e + 1));
    if (iequals(name, "expires")) {
      if (auto t = parse_cookie_date(value)) c.expires_attr = clamp(*t);
    } else if (iequals(name, "max-age")) {
      bool valid = !value.empty() && (is_digit(value[0]) || value[0] == '-') &&
                   std::all_of(value.begin() + 1, value.end(), is_digit) && value != "-";
      if (valid) {
        // Saturate: anything beyond the representable range is as good as forever.
        std::string_view digits = value[0] == '-' ? value.substr(1) : value;
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);  // "0060" is 60
        std::int64_t n = digits.size() > 15 ? 999'999'999'999'999 : std::stoll(std::string(digits));
        c.max_age = value[0] == '-' ? -n : n;
      }
    } else if (iequals(name, "domain")) {
      if (!value.empty()) {
        if (value.front() == '.') value.remove_prefix(1);
        c.domain_attr = to_lower(value);
      }
    } else if (iequals(name, "path")) {
      c.path_attr = std::string(value);
    } else if (iequals(name, "secure")) {
      c.secure = true;
    } else if (iequals(name, "httponly")) {
      c.http_only = true;
    } else if (iequals(name, "partitioned")) {
      c.partitioned = true;
    } else if (iequals(name, "samesite")) {
      if (iequals(value, "strict"))
        c.same_site = SameSite::Strict;
      else if (iequals(value, "lax"))
        c.same_site = SameSite::Lax;
      else if (iequals(value, "none"))
        c.same_site = SameSite::None;
    }
    if (semi == std::string_view::npos) break;
  }
  return c;
}

std::string raw_cookie(const Cookie& c) {
  std::string out = c.name + "=" + c.value;
  if (c.http_only) out += "; HttpOnly";
  if (c.same_site) {
    out += "; SameSite=";
    out += *c.same_site == SameSite::Strict ? "Strict" : *c.same_site == SameSite::Lax ? "Lax" : "None";
  }
  if (c.partitioned) {
    out += "; Partitioned; Secure";
  } else if (c.secure || c.same_site == SameSite::None) {
    out += "; Secure";
  }
  if (c.path_attr) out += "; Path=" + *c.path_attr;
  if (c.domain_attr) out += "; Domain=" + *c.domain_attr;
  if (c.max_age) out += "; Max-Age=" + std::to_string(*c.max_age);
  if (c.expires_attr) out += "; Expires=" + format_http_date(*c.expires_attr);
  return out;
}

// ---- the jar ----

void CookieJar::set_cookies(std::string_view url, const std::vector<std::string>& values, TimePoint now) {
  for (const auto& value : values) {
    if (!visible_ascii_or_tab(value)) continue;
    if (auto cookie = parse_set_cookie(value)) store(url, std::move(*cookie), now);
  }
}

bool CookieJar::store(std::string_view url, Cookie c, TimePoint now_point) {
  auto request = parse_url(url);
  if (!request) return false;
  const Instant now = to_instant(now_point);

  if (c.max_age) {
    // Compared in seconds first: a large Max-Age added to `now` in microseconds would overflow.
    const auto seconds_left = chr::floor<chr::seconds>(latest - now).count();
    c.expires = *c.max_age <= 0              ? earliest
                : *c.max_age >= seconds_left ? latest
                                             : now + chr::seconds{*c.max_age};
  } else if (c.expires_attr) {
    c.expires = c.expires_attr;
  } else {
    c.expires.reset();
  }

  if (c.domain_attr && !c.domain_attr->empty()) {
    if (!domain_matches(request->host, *c.domain_attr)) return false;
    c.domain = {CookieDomain::Kind::Suffix, *c.domain_attr};
  } else {
    c.domain = {CookieDomain::Kind::HostOnly, request->host};
  }

  if (c.path_attr && c.path_attr->starts_with('/')) {
    c.path = *c.path_attr;
    c.path_from_attr = true;
  } else {
    c.path = default_path(request->path);
    c.path_from_attr = false;
  }

  Key key{domain_key(c.domain), c.path, c.name};
  if (c.expired_at(now)) {
    // An expired cookie removes the stored one of the same key and is not kept itself.
    cookies_.erase(key);
    return false;
  }
  cookies_[std::move(key)] = std::move(c);
  return true;
}

std::optional<std::string> CookieJar::cookie_header(std::string_view url, TimePoint now_point) const {
  auto request = parse_url(url);
  if (!request) return std::nullopt;
  const Instant now = to_instant(now_point);
  const bool http = request->scheme == "http" || request->scheme == "https";
  const bool secure_channel = request->scheme == "https" || is_loopback(request->host);

  std::string header;
  for (const auto& [key, c] : cookies_) {
    switch (c.domain.kind) {
      case CookieDomain::Kind::HostOnly:
        if (request->host != c.domain.host) continue;
        break;
      case CookieDomain::Kind::Suffix:
        if (!domain_matches(request->host, c.domain.host)) continue;
        break;
      default:
        continue;
    }
    if (!path_matches(request->path, c.path) || c.expired_at(now)) continue;
    if (c.secure && !secure_channel) continue;
    if (c.http_only && !http) continue;
    if (!header.empty()) header += "; ";
    header += c.name + "=" + c.value;
  }
  // A header with a control byte would be refused by the transport; the request goes without one.
  if (header.empty() || has_control_byte(header)) return std::nullopt;
  return header;
}

std::string CookieJar::to_saved_json(TimePoint now_point) const {
  const Instant now = to_instant(now_point);
  ordered_json out = ordered_json::array();
  for (const auto& [key, c] : cookies_) {
    if (!c.expires || c.expired_at(now)) continue;
    ordered_json element = ordered_json::object();
    element["raw_cookie"] = raw_cookie(c);
    element["path"] = ordered_json::array({c.path, c.path_from_attr});
    element["domain"] = domain_to_json(c.domain);
    element["expires"] = ordered_json{{"AtUtc", format_rfc3339(*c.expires)}};
    out.push_back(std::move(element));
  }
  return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<CookieJar> CookieJar::from_saved_json(std::string_view text, TimePoint now_point) {
  // The reader keeps only the last of a repeated key, so repeats are caught while parsing: the element's own
  // keys (depth 2) and the keys of its tagged values (depth 3). A member that is not one of the four is not
  // looked into: it is ignored whatever it holds, repeats included.
  bool repeated = false;
  bool in_ignored_member = false;
  std::vector<std::set<std::string>> seen;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) seen.emplace_back();
    if (event == json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    if (depth == 1 &&
        (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start))
      in_ignored_member = false;
    if (event == json::parse_event_t::key && !seen.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (depth == 2)
        in_ignored_member = std::find(saved_keys.begin(), saved_keys.end(), key) == saved_keys.end();
      const bool counted = (depth == 2 || depth == 3) && !in_ignored_member;
      if (counted && !seen.back().insert(key).second) repeated = true;
    }
    return true;
  };
  json parsed = json::parse(text.begin(), text.end(), watch, false);
  if (parsed.is_discarded()) return Error{"cookie jar is not valid JSON"};
  if (repeated) return Error{"cookie jar repeats a key"};
  if (!parsed.is_array()) return Error{"cookie jar is not an array"};

  const Instant now = to_instant(now_point);
  CookieJar jar;
  for (const auto& element : parsed) {
    auto cookie = cookie_from_json(element);
    if (!cookie) return Error{"cookie jar holds a damaged cookie"};
    if (cookie->expired_at(now)) continue;
    jar.insert(std::move(*cookie));
  }
  return jar;
}

void CookieJar::insert(Cookie cookie) {
  Key key{domain_key(cookie.domain), cookie.path, cookie.name};
  cookies_[std::move(key)] = std::move(cookie);
}

std::vector<Cookie> CookieJar::all() const {
  std::vector<Cookie> out;
  for (const auto& [key, c] : cookies_) out.push_back(c);
  return out;
}

// ---- shared ----

void SharedCookieJar::set_cookies(std::string_view url, const std::vector<std::string>& values,
                                  TimePoint now) {
  std::unique_lock lock(mutex_);
  jar_.set_cookies(url, values, now);
}

std::optional<std::string> SharedCookieJar::cookies(std::string_view url, TimePoint now) const {
  std::shared_lock lock(mutex_);
  return jar_.cookie_header(url, now);
}

void SharedCookieJar::clear() {
  std::unique_lock lock(mutex_);
  jar_.clear();
}

std::string SharedCookieJar::to_saved_json(TimePoint now) const {
  std::shared_lock lock(mutex_);
  return jar_.to_saved_json(now);
}

CookieJar SharedCookieJar::snapshot() const {
  std::shared_lock lock(mutex_);
  return jar_;
}

}  // namespace quelt
