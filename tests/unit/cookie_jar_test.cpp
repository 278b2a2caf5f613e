/*
 * Checks CookieJar from end to end: how Set-Cookie values are taken in against the request URL and
 * a given time, which stored cookies cookie_header sends, and the saved JSON form written by
 * to_saved_json and strictly read back by from_saved_json. Every call is passed its time, mostly
 * t0, so expiry results never depend on the real clock. The date parsing and formatting helpers
 * and SharedCookieJar are checked at the end.
 */
#include "http/cookie_jar.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quelt {
namespace {

namespace chr = std::chrono;

// 2030-01-01T00:00:00Z, a Tuesday.
const TimePoint t0 = chr::sys_days{chr::year{2030} / 1 / 1};

// Returns nullopt, not an empty string, when no stored cookie matches the URL; the time defaults
// to t0.
std::optional<std::string> header(const CookieJar& jar, const char* url, TimePoint now = t0) {
  return jar.cookie_header(url, now);
}

// Of seven values three are kept: one with non-ASCII bytes, one with an empty name, one without
// '=' and one holding a control byte are refused, while the padding around "d = 4" is trimmed to
// "d=4".
TEST(CookieIntake, StoresEachAcceptableValueOfAResponse) {
  CookieJar jar;
  jar.set_cookies("https://api.example.com/api/auth/login",
                  {"a=1; Path=/", "b=2; Path=/", "u=caf\xc3\xa9; Path=/", "=x; Path=/", "novalue; Path=/",
                   "c=3\x01; Path=/", "  d = 4 ;Path=/"},
                  t0);
  EXPECT_EQ(jar.size(), 3u);
  auto h = header(jar, "https://api.example.com/api/x");
  ASSERT_TRUE(h);
  EXPECT_TRUE(*h == "a=1; b=2; d=4" || *h == "b=2; a=1; d=4") << *h;  // order is not defined, content is
  EXPECT_NE(h->find("a=1"), std::string::npos);
  EXPECT_NE(h->find("d=4"), std::string::npos);
}

// One Set-Cookie value taken in from set_url, then whether any header goes to request_url.
struct MatchCase {
  const char* set_url;
  const char* set_cookie;
  const char* request_url;
  bool sent;
};

// An empty Domain alone means host-only, but after a real Domain an empty one is skipped and the
// earlier value stays, while "Domain=." does override it. Without a usable Path the default is the
// set URL's folder, /a/b for /a/b/c, and "/api" matches "/api/x" but not "/apix". Max-Age wins
// over an Expires in the past, and an unreadable Max-Age leaves a session cookie.
TEST(CookieMatching, DomainPathSecureAndExpiryRules) {
  const MatchCase cases[] = {
      // host-only: the same host only
      {"https://api.example.com/", "a=1", "https://api.example.com/x", true},
      {"https://api.example.com/", "a=1", "https://sub.api.example.com/x", false},
      {"https://api.example.com/", "a=1", "https://example.com/x", false},
      // Domain: the domain and its subdomains, a leading dot ignored
      {"https://api.example.com/", "a=1; Domain=.example.com", "https://www.example.com/", true},
      {"https://api.example.com/", "a=1; Domain=example.com", "https://example.com/", true},
      {"https://api.example.com/", "a=1; Domain=example.com", "https://notexample.com/", false},
      {"https://api.example.com/", "a=1; Domain=other.com", "https://other.com/",
       false},                                                                         // refused at intake
      {"https://api.example.com/", "a=1; Domain=", "https://api.example.com/", true},  // empty: host-only
      {"https://api.example.com/", "a=1; Domain=", "https://x.api.example.com/", false},
      // the last Domain attribute counts, "." as the empty domain (host-only); one with no value is ignored
      {"https://api.example.com/", "a=1; Domain=example.com; Domain=.", "https://api.example.com/", true},
      {"https://api.example.com/", "a=1; Domain=example.com; Domain=.", "https://www.example.com/", false},
      {"https://api.example.com/", "a=1; Domain=example.com; Domain=", "https://www.example.com/", true},
      {"https://api.example.com/", "a=1; Domain=example.com; Domain= ", "https://example.com/", true},
      {"https://api.example.com/", "a=1; Domain=.example.com; Domain=; Path=/", "https://www.example.com/", true},
      {"https://api.example.com/", "a=1; Domain=; Domain=example.com", "https://www.example.com/", true},
      // paths: attribute, or the default path of the request
      {"https://e.com/", "a=1; Path=/api", "https://e.com/api", true},
      {"https://e.com/", "a=1; Path=/api", "https://e.com/api/x", true},
      {"https://e.com/", "a=1; Path=/api", "https://e.com/apix", false},
      {"https://e.com/", "a=1; Path=/api/", "https://e.com/api/x", true},
      {"https://e.com/a/b/c", "a=1", "https://e.com/a/b/z", true},
      {"https://e.com/a/b/c", "a=1", "https://e.com/a/z", false},
      {"https://e.com/a/b/c", "a=1; Path=relative", "https://e.com/a/b", true},
      // Secure: https, or a loopback host over http
      {"https://e.com/", "a=1; Secure", "https://e.com/", true},
      {"https://e.com/", "a=1; Secure", "http://e.com/", false},
      {"http://localhost:8000/", "a=1; Secure", "http://localhost:8000/", true},
      {"http://127.0.0.5:8000/", "a=1; Secure", "http://127.0.0.5:8000/", true},
      {"http://[::1]:8000/", "a=1; Secure", "http://[::1]:8000/", true},
      {"http://10.0.0.1/", "a=1; Secure", "http://10.0.0.1/", false},
      // IP hosts match only themselves
      {"http://127.0.0.1/", "a=1; Domain=0.0.1", "http://127.0.0.1/", false},
      // expiry
      {"https://e.com/", "a=1; Max-Age=0", "https://e.com/", false},
      {"https://e.com/", "a=1; Max-Age=-5", "https://e.com/", false},
      {"https://e.com/", "a=1; Expires=Sun, 06 Nov 1994 08:49:37 GMT", "https://e.com/", false},
      {"https://e.com/", "a=1; Expires=Sun, 06 Nov 2044 08:49:37 GMT", "https://e.com/", true},
      {"https://e.com/", "a=1; Max-Age=60; Expires=Sun, 06 Nov 1994 08:49:37 GMT", "https://e.com/", true},
      {"https://e.com/", "a=1; Max-Age=abc", "https://e.com/", true},  // bad Max-Age ignored: session cookie
      // a Max-Age past the last representable instant lasts as long as any cookie can
      {"https://e.com/", "a=1; Max-Age=10000000000000", "https://e.com/", true},
      {"https://e.com/", "a=1; Max-Age=9223372036854775807", "https://e.com/", true},
  };
  // A fresh jar per case, so no case sees another's cookie; only whether a header exists is
  // compared.
  for (const auto& c : cases) {
    CookieJar jar;
    jar.set_cookies(c.set_url, {c.set_cookie}, t0);
    EXPECT_EQ(header(jar, c.request_url).has_value(), c.sent)
        << c.set_cookie << " from " << c.set_url << " to " << c.request_url;
  }
}

// An empty jar sends nothing, and a host-only cookie for e.com is not sent to other.com.
TEST(CookieMatching, NoHeaderWhenNothingMatches) {
  CookieJar jar;
  EXPECT_FALSE(header(jar, "https://e.com/"));
  jar.set_cookies("https://e.com/", {"a=1"}, t0);
  EXPECT_FALSE(header(jar, "https://other.com/"));
}

// Taken in at t0 with Max-Age 60, the cookie is sent at t0+59 s and dropped at t0+60 s, so it
// expires exactly at the end of its lifetime, not a second later.
TEST(CookieMatching, ACookieExpiresWhileKept) {
  // Leading zeros do not make a Max-Age longer.
  for (const char* value : {"a=1; Max-Age=60", "a=1; Max-Age=0000000000000000060"}) {
    CookieJar jar;
    jar.set_cookies("https://e.com/", {value}, t0);
    EXPECT_TRUE(header(jar, "https://e.com/", t0 + chr::seconds(59))) << value;
    EXPECT_FALSE(header(jar, "https://e.com/", t0 + chr::seconds(60))) << value;
  }
}

// A cookie is keyed by domain, path and name: Max-Age=0 for sid on "/" deletes the stored sid, the
// same name on "/other" leaves keep alone, and keep=2 on "/" replaces keep=1.
TEST(CookieIntake, ExpiredCookieRemovesTheStoredOneOfTheSameKey) {
  CookieJar jar;
  jar.set_cookies("https://e.com/", {"sid=1; Path=/", "keep=1; Path=/"}, t0);
  jar.set_cookies("https://e.com/", {"sid=; Path=/; Max-Age=0"}, t0);
  EXPECT_EQ(header(jar, "https://e.com/"), "keep=1");
  // Another path is another cookie: not removed.
  jar.set_cookies("https://e.com/", {"keep=; Path=/other; Max-Age=0"}, t0);
  EXPECT_EQ(header(jar, "https://e.com/"), "keep=1");
  // A new value replaces the old one of the same domain, path and name.
  jar.set_cookies("https://e.com/", {"keep=2; Path=/"}, t0);
  EXPECT_EQ(header(jar, "https://e.com/"), "keep=2");
}

// Saved at t0+20 s, the session cookie and "short" (expired at t0+10 s) are left out, leaving two.
// Each raw_cookie is rewritten with attributes in a fixed order, Secure added and the Domain
// lowercased without its dot. Path ["/",true] marks an explicit Path; ["/api/auth",false] is the
// default taken from the login URL. Max-Age=3600 from t0 becomes AtUtc 01:00:00 that day.
TEST(SavedJar, WritesOnlyPersistentUnexpiredCookiesInTheExactForm) {
  CookieJar jar;
  jar.set_cookies(
      "https://api.example.com/api/auth/login",
      {"sid=abc; HttpOnly; SameSite=None; Path=/; Domain=.Example.com; Max-Age=3600", "session=1",
       "short=1; Max-Age=10", "p=1; Partitioned; SameSite=Lax; Expires=Wed, 02 Jan 2030 03:04:05 GMT"},
      t0);
  const std::string saved = jar.to_saved_json(t0 + chr::seconds(20));
  auto arr = nlohmann::json::parse(saved);
  ASSERT_EQ(arr.size(), 2u) << saved;
  const std::string sid =
      R"({"raw_cookie":"sid=abc; HttpOnly; SameSite=None; Secure; Path=/; Domain=example.com; Max-Age=3600",)"
      R"("path":["/",true],"domain":{"Suffix":"example.com"},"expires":{"AtUtc":"2030-01-01T01:00:00Z"}})";
  const std::string p =
      R"({"raw_cookie":"p=1; SameSite=Lax; Partitioned; Secure; Expires=Wed, 02 Jan 2030 03:04:05 GMT",)"
      R"("path":["/api/auth",false],"domain":{"HostOnly":"api.example.com"},)"
      R"("expires":{"AtUtc":"2030-01-02T03:04:05Z"}})";
  EXPECT_TRUE(saved == "[" + sid + "," + p + "]" || saved == "[" + p + "," + sid + "]") << saved;
  // An empty jar saves as "[]".
  EXPECT_EQ(CookieJar{}.to_saved_json(t0), "[]");
}

// Taken in at t0+0.5 s with Max-Age 10, the expiry t0+10.5 s is saved as 00:00:10, cut down rather
// than rounded up to 00:00:11.
TEST(SavedJar, FractionsOfASecondAreCutOff) {
  CookieJar jar;
  jar.set_cookies("https://e.com/", {"a=1; Max-Age=10"}, t0 + chr::milliseconds(500));
  EXPECT_NE(jar.to_saved_json(t0).find(R"("AtUtc":"2030-01-01T00:00:10Z")"), std::string::npos);
}

// Save, load and save again must give the same text, and the loaded jar must answer the same
// header for a URL under the default path /a.
TEST(SavedJar, ReadingBackGivesTheSameJar) {
  CookieJar jar;
  jar.set_cookies("https://api.example.com/a/b",
                  {"x=1; Max-Age=100; Secure", "y=2; Path=/; Domain=example.com; Max-Age=50; HttpOnly"}, t0);
  const std::string saved = jar.to_saved_json(t0);
  auto back = CookieJar::from_saved_json(saved, t0);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->to_saved_json(t0), saved);
  EXPECT_EQ(back->cookie_header("https://api.example.com/a/z", t0),
            jar.cookie_header("https://api.example.com/a/z", t0));
}

// Each value must save as a non-empty array, since each has Max-Age or Expires, and must survive a
// load and a second save unchanged.
TEST(SavedJar, TheSavedFormLoadsBackToTheSameForm) {
  // Each value once alone, so that a difference names its attribute form.
  for (const char* value : {"a=1; Max-Age=60", "a=1; Domain=.; Max-Age=60", "a=1; Domain=; Max-Age=60",
                            "a=1; Domain=.example.com; Path=/p; Max-Age=60",
                            "a=1; SameSite=None; Partitioned; Expires=Wed, 02 Jan 2030 03:04:05 GMT"}) {
    CookieJar jar;
    jar.set_cookies("https://example.com/a/b", {value}, t0);
    const std::string saved = jar.to_saved_json(t0);
    ASSERT_NE(saved, "[]") << value;
    auto back = CookieJar::from_saved_json(saved, t0);
    ASSERT_TRUE(back) << value << ": " << back.error();
    EXPECT_EQ(back->to_saved_json(t0), saved) << value;
  }
}

// With "." as the last Domain, the cookie is saved host-only for the request host, and the Domain
// attribute vanishes from raw_cookie.
TEST(SavedJar, ADomainOfOnlyADotIsNoDomain) {
  // Also as the last of two Domain attributes: the last one counts.
  for (const char* value : {"a=1; Domain=.; Max-Age=60", "a=1; Domain=example.com; Domain=.; Max-Age=60"}) {
    CookieJar jar;
    jar.set_cookies("https://example.com/", {value}, t0);
    const auto saved = nlohmann::json::parse(jar.to_saved_json(t0));
    ASSERT_EQ(saved.size(), 1u) << value;
    EXPECT_EQ(saved[0]["raw_cookie"], "a=1; Max-Age=60") << value;
    EXPECT_EQ(saved[0]["domain"], nlohmann::json({{"HostOnly", "example.com"}})) << value;
  }
}

struct LoadCase {
  const char* name;
  std::string text;
  std::optional<std::size_t> cookies;  // none: rejected
};

// One element in the object form, expiring a year after t0 so that loading keeps it.
const std::string valid =
    R"({"raw_cookie":"sid=abc; Path=/","path":["/",true],"domain":{"HostOnly":"e.com"},"expires":{"AtUtc":"2031-01-01T00:00:00Z"}})";

// Joins four raw JSON fragments into an element object, so a case can damage one key while the
// other three stay valid.
std::string element(const std::string& raw, const std::string& path, const std::string& domain,
                    const std::string& expires) {
  return R"({"raw_cookie":)" + raw + R"(,"path":)" + path + R"(,"domain":)" + domain + R"(,"expires":)" +
         expires + "}";
}

// Loading is all or nothing: one bad element fails the whole text. An element is either an object
// with the four keys, where a repeated known key fails but an unknown key is skipped whatever it
// holds, or an array of exactly four. expires is "SessionEnd" or an AtUtc timestamp with a time,
// which may carry an offset and a fraction; an element already expired at t0 is dropped without
// failing.
TEST(SavedJar, ReadingAcceptsExactlyTheSavedShape) {
  const std::string at = R"({"AtUtc":"2031-01-01T00:00:00Z"})";
  const std::string host = R"({"HostOnly":"e.com"})";
  const std::string raw = R"("sid=abc")";
  const std::string path = R"(["/",true])";
  const LoadCase cases[] = {
      {"empty array", "[]", 0},
      {"white space around", " \n[ ]\t ", 0},
      {"one element", "[" + valid + "]", 1},
      {"text after the array", "[] x", std::nullopt},
      {"not an array", "{}", std::nullopt},
      {"not JSON", "[", std::nullopt},
      {"element as array", R"([["sid=abc",["/",true],{"Suffix":"e.com"},"SessionEnd"]])", 1},
      {"element array too long", R"([["sid=abc",["/",true],{"Suffix":"e.com"},"SessionEnd",1]])",
       std::nullopt},
      {"element array too short", R"([["sid=abc",["/",true],{"Suffix":"e.com"}]])", std::nullopt},
      {"fifth key ignored", "[" + valid.substr(0, valid.size() - 1) + R"(,"extra":[1,{"a":2}]}])", 1},
      {"fifth key ignored whatever it holds",
       "[" + valid.substr(0, valid.size() - 1) + R"(,"extra":{"a":1,"a":2}}])", 1},
      {"repeated domain tag", "[" + element(raw, path, R"({"HostOnly":"a","HostOnly":"b"})", at) + "]",
       std::nullopt},
      {"session end", "[" + element(raw, path, host, R"("SessionEnd")") + "]", 1},
      {"offset and fraction",
       "[" + element(raw, path, host, R"({"AtUtc":"2031-01-01T08:00:00.25+08:00"})") + "]", 1},
      {"not present domain", "[" + element(raw, path, R"("NotPresent")", at) + "]", 1},
      {"empty domain", "[" + element(raw, path, R"("Empty")", at) + "]", 1},
      {"expired element dropped", "[" + element(raw, path, host, R"({"AtUtc":"2029-12-31T23:59:59Z"})") + "]",
       0},
      {"damaged date", "[" + element(raw, path, host, R"({"AtUtc":"2031-13-01T00:00:00Z"})") + "]",
       std::nullopt},
      {"date without time", "[" + element(raw, path, host, R"({"AtUtc":"2031-01-01"})") + "]", std::nullopt},
      {"unknown expiry tag", "[" + element(raw, path, host, R"({"At":"2031-01-01T00:00:00Z"})") + "]",
       std::nullopt},
      {"raw without =", "[" + element(R"("sid")", path, host, at) + "]", std::nullopt},
      {"raw with empty name", "[" + element(R"("=abc")", path, host, at) + "]", std::nullopt},
      {"raw not a string", "[" + element("5", path, host, at) + "]", std::nullopt},
      {"path flag not boolean", "[" + element(raw, R"(["/","yes"])", host, at) + "]", std::nullopt},
      {"path of one", "[" + element(raw, R"(["/"])", host, at) + "]", std::nullopt},
      {"two domain tags", "[" + element(raw, path, R"({"HostOnly":"a","Suffix":"b"})", at) + "]",
       std::nullopt},
      {"unknown domain tag", "[" + element(raw, path, R"({"Host":"a"})", at) + "]", std::nullopt},
      {"unknown domain word", "[" + element(raw, path, R"("Other")", at) + "]", std::nullopt},
      {"missing expires", R"([{"raw_cookie":"a=1","path":["/",true],"domain":"Empty"}])", std::nullopt},
      {"repeated key", "[" + valid.substr(0, valid.size() - 1) + R"(,"raw_cookie":"b=2"}])", std::nullopt},
      {"one damaged spoils all", "[" + valid + ",5]", std::nullopt},
  };
  // ok must match whether a count is given; the count is compared only for jars that loaded.
  for (const auto& c : cases) {
    auto jar = CookieJar::from_saved_json(c.text, t0);
    EXPECT_EQ(jar.ok(), c.cookies.has_value()) << c.name;
    if (jar && c.cookies) {
      EXPECT_EQ(jar->size(), *c.cookies) << c.name;
    }
  }
}

// The first element's saved keys, not its raw Path and Domain, decide its identity, so the second
// element with name a, Suffix e.com and path "/" replaces it even though the path flag differs;
// the NotPresent session cookie loads but is not saved again.
TEST(SavedJar, LoadedCookiesTakeTheirJudgementFromTheSavedKeys) {
  // raw_cookie says Path=/x and Domain=other.com, but the saved keys win.
  const std::string text =
      R"([{"raw_cookie":"a=1; Path=/x; Domain=other.com","path":["/",false],"domain":{"Suffix":"e.com"},)"
      R"("expires":{"AtUtc":"2031-01-01T00:00:00Z"}},)"
      R"({"raw_cookie":"a=2","path":["/",true],"domain":{"Suffix":"e.com"},"expires":{"AtUtc":"2031-01-01T00:00:00Z"}},)"
      R"({"raw_cookie":"n=1","path":["/",true],"domain":"NotPresent","expires":"SessionEnd"}])";
  auto jar = CookieJar::from_saved_json(text, t0);
  ASSERT_TRUE(jar) << jar.error();
  EXPECT_EQ(jar->cookie_header("https://www.e.com/any", t0), "a=2");  // the later element replaced the first
  EXPECT_EQ(jar->to_saved_json(t0).find("n=1"), std::string::npos);   // session cookies are not saved
}

// A 0xFF byte in the host or the path is not valid UTF-8; both cookies are still sent within the
// session, but even the Max-Age one is left out of the saved form.
TEST(SavedJar, ACookieWhoseHostOrPathIsNotTextIsKeptForTheSessionOnly) {
  // The saved form is JSON text: such a host would come back altered (U+FFFD) and match nothing.
  for (const char* url : {"https://a\xff.example.com/x", "https://example.com/d\xff/x"}) {
    CookieJar jar;
    jar.set_cookies(url, {"k=1; Max-Age=3600", "s=2"}, t0);
    EXPECT_EQ(header(jar, url), "k=1; s=2") << url;
    EXPECT_EQ(jar.to_saved_json(t0), "[]") << url;
  }
}

// The newline in "a=x\ny" does not fail the load, but cookie_header then returns nullopt for the
// request, so the valid b=1 is not sent either.
TEST(SavedJar, ALoadedValueWithAControlByteDropsTheWholeHeader) {
  const std::string text =
      R"([{"raw_cookie":"a=x\ny","path":["/",true],"domain":{"HostOnly":"e.com"},"expires":"SessionEnd"},)"
      R"({"raw_cookie":"b=1","path":["/",true],"domain":{"HostOnly":"e.com"},"expires":"SessionEnd"}])";
  auto jar = CookieJar::from_saved_json(text, t0);
  ASSERT_TRUE(jar) << jar.error();
  EXPECT_FALSE(jar->cookie_header("https://e.com/", t0));
}

// Three date layouts are read: day, month name and year with GMT; the dashed form with a two-digit
// year; and the one with the year last. Month names ignore case and may be spelled out, times may
// have single digits, and the two-digit year 69 reads as 2069 while 70 and 94 read as 19xx. An
// impossible day, year 1600, a missing time or hour 24 give no value.
TEST(CookieDates, ReadsTheFormsServersSend) {
  const std::pair<const char*, const char*> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {"Sunday, 06-Nov-94 08:49:37 GMT", "1994-11-06T08:49:37Z"},
      {"Sun Nov  6 08:49:37 1994", "1994-11-06T08:49:37Z"},
      {"Thu, 01 Jan 2069 00:00:00 GMT", "2069-01-01T00:00:00Z"},
      {"01-jan-69 1:2:3", "2069-01-01T01:02:03Z"},
      {"01 JANUARY 70 23:59:59", "1970-01-01T23:59:59Z"},
      {"Fri, 31 Dec 9999 23:59:59 GMT", "9999-12-31T23:59:59Z"},
      {"Sun, 30 Feb 2020 08:49:37 GMT", nullptr},
      {"Sun, 06 Nov 1600 08:49:37 GMT", nullptr},
      {"Sun, 06 Nov 1994", nullptr},
      {"Sun, 06 Nov 1994 24:00:00 GMT", nullptr},
      {"garbage", nullptr},
  };
  for (const auto& [text, expected] : cases) {
    auto t = parse_cookie_date(text);
    if (!expected) {
      EXPECT_FALSE(t) << text;
      continue;
    }
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(format_rfc3339(*t), expected) << text;
  }
  // t0 comes back in the day-name, day, month, year, GMT form.
  EXPECT_EQ(format_http_date(to_instant(t0)), "Tue, 01 Jan 2030 00:00:00 GMT");
}

// SharedCookieJar exposes set_cookies, cookies and clear over one jar: a value that is set is read
// back, and after clear nothing matches.
TEST(SharedJar, HooksReadAndFillTheOneJar) {
  SharedCookieJar shared;
  shared.set_cookies("http://127.0.0.1:9/api", {"a=1; Path=/"}, t0);
  EXPECT_EQ(shared.cookies("http://127.0.0.1:9/x", t0), "a=1");
  shared.clear();
  EXPECT_FALSE(shared.cookies("http://127.0.0.1:9/x", t0));
}

}  // namespace
}  // namespace quelt
