// Versions, release dates, the update manifest and the choice of its platform entry: pure functions.
#include <gtest/gtest.h>

#include "updater/manifest.hpp"
#include "updater/release_date.hpp"
#include "updater/updater.hpp"
#include "updater/version.hpp"

namespace quelt {
namespace {

// Unit tests for the updater's pure functions: version parsing and ordering, release-date parsing
// and formatting, HTTP status text, and the offer-or-error decision made from a manifest response.
// The helper v parses a version strictly; on failure it flags the current test and returns a
// default SemVer, so the test keeps running. The parameterised suites turn each table row into one
// rendered string and compare it with the expected one. Every decide_update call uses current
// version 0.1.68 and the two Windows keys, msi first.
SemVer v(std::string_view text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error());
  return parsed.ok() ? *parsed : SemVer{};
}

// The chain fixes the expected precedence. Pre-release parts sort below the plain release. Build
// parts then sort above it: numeric ones by value (2 before 10), ahead of alphanumeric ones, and
// shorter before longer when one is a prefix.
TEST(VersionOrder, FollowsThePrecedenceChainThenTheBuildParts) {
  // Each is lower than the next.
  const std::vector<std::string> chain = {
      "1.0.0-alpha",     "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",     "1.0.0-beta.2",
      "1.0.0-beta.11",   "1.0.0-rc.1",    "1.0.0",            "1.0.0+0",        "1.0.0+2",
      "1.0.0+10",        "1.0.0+a",       "1.0.0+a.1",        "1.0.1",          "1.1.0",
      "2.0.0",           "10.0.0",
  };
  // Each adjacent pair is checked in both orders, so a comparator that returns the same sign
  // either way fails.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    EXPECT_TRUE(compare_versions(v(chain[i]), v(chain[i + 1])) < 0) << chain[i] << " < " << chain[i + 1];
    EXPECT_TRUE(compare_versions(v(chain[i + 1]), v(chain[i])) > 0) << chain[i + 1] << " > " << chain[i];
  }
  EXPECT_TRUE(compare_versions(v("1.2.3-rc.1+b.7"), v("1.2.3-rc.1+b.7")) == 0);
  EXPECT_TRUE(compare_versions(v("1.2.3+x"), v("1.2.3+y")) < 0);
  // Equal numeric value is not enough for equality here: "01" must sort above "1".
  EXPECT_TRUE(compare_versions(v("1.0.0+01"), v("1.0.0+1")) > 0);
}

// One parsing case; an empty text means the input must be refused.
struct VersionText {
  std::string input;
  std::string text;  // empty: refused
};

class VersionParsing : public ::testing::TestWithParam<VersionText> {};

TEST_P(VersionParsing, ReadsStrictlyAndNormalises) {
  const auto& c = GetParam();
  // The lenient reader strips every leading lowercase 'v', so "vv1.0.0" yields "1.0.0". "V1.2.3"
  // keeps its 'V' and is refused by both readers.
  auto parsed = parse_version_lenient(c.input);
  // Without the leading "v", the configuration's reader agrees.
  std::string_view plain = c.input;
  while (!plain.empty() && plain.front() == 'v') plain.remove_prefix(1);
  // Both readers must agree on acceptance for every row, refused rows included.
  EXPECT_EQ(SemVer::parse(plain).has_value(), parsed.ok()) << c.input;
  if (c.text.empty()) {
    EXPECT_FALSE(parsed.ok()) << c.input;
    // The guard is needed because EXPECT_FALSE does not stop the test, and error() is only read
    // from a failed result.
    if (!parsed.ok()) {
      EXPECT_FALSE(parsed.error().empty());
    }
  } else {
    // ASSERT stops here so parsed-> is never dereferenced on a failed parse.
    ASSERT_TRUE(parsed.ok()) << c.input << ": " << parsed.error();
    EXPECT_EQ(parsed->text(), c.text);
  }
}

// Leading zeros are refused in numeric core parts and numeric pre-release identifiers, but
// "build.007" keeps them in build metadata. Wrong part counts, empty identifiers, non-ASCII,
// surrounding space, empty input and a part too large for its integer are refused too.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionParsing,
    ::testing::Values(VersionText{"0.1.68", "0.1.68"}, VersionText{"v0.2.0", "0.2.0"}, VersionText{"vv1.0.0", "1.0.0"},
                      VersionText{"1.2.3-beta.1+build.007", "1.2.3-beta.1+build.007"},
                      VersionText{"01.2.3", ""}, VersionText{"1.02.3", ""}, VersionText{"1.2.03", ""},
                      VersionText{"1.2.3-01", ""}, VersionText{"1.2", ""}, VersionText{"1.2.3.4", ""},
                      VersionText{"1.2.3-", ""}, VersionText{"1.2.3-a..b", ""}, VersionText{"1.2.3+", ""},
                      VersionText{"1.2.3-ß", ""}, VersionText{" 1.2.3", ""}, VersionText{"", ""},
                      VersionText{"V1.2.3", ""}, VersionText{"99999999999999999999.0.0", ""}));

// The formatter writes the hour without padding, trims trailing zeros from the fraction while
// keeping at least one digit (".250" becomes ".25", none becomes ".0"), and gives the offset with
// seconds. Lowercase 't' and 'z' are accepted.
TEST(ReleaseDate, WritesTheOffsetItWasGivenWith) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024-05-06T07:08:09Z", "2024-05-06 7:08:09.0 +00:00:00"},
      {"2025-01-15T18:30:00.250+08:00", "2025-01-15 18:30:00.25 +08:00:00"},
      {"2024-12-31T23:59:59.123456789-05:30", "2024-12-31 23:59:59.123456789 -05:30:00"},
      {"2024-05-06T00:00:00Z", "2024-05-06 0:00:00.0 +00:00:00"},
      {"2024-02-29t12:00:00.000000001z", "2024-02-29 12:00:00.000000001 +00:00:00"},
      // A leap second, and a fraction finer than a nanosecond, which is cut.
      {"2016-12-31T23:59:60Z", "2016-12-31 23:59:60.0 +00:00:00"},
      {"2024-05-06T07:08:09.1234567891234Z", "2024-05-06 7:08:09.123456789 +00:00:00"},
  };
  for (const auto& [input, text] : cases) {
    auto parsed = parse_release_date(input);
    ASSERT_TRUE(parsed.ok()) << input << ": " << parsed.error();
    EXPECT_EQ(format_release_date(*parsed), text) << input;
  }
  // Refused: no time, no offset, Feb 29 outside a leap year, month 13, hour 24, second 61 (60 is
  // allowed), an empty fraction, an offset without a colon, and trailing space.
  for (const char* bad : {"2024-05-06", "2024-05-06T07:08:09", "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z",
                          "2024-05-06T24:00:00Z", "2024-05-06T07:08:61Z", "2024-05-06T07:08:09.Z",
                          "2024-05-06T07:08:09+0800", "2024-05-06T07:08:09Z ", "May 6, 2024"}) {
    EXPECT_FALSE(parse_release_date(bad).ok()) << bad;
  }
}

// Each code is written before its reason phrase; a code with no registered phrase gets "<unknown
// status code>", even inside a range with known codes.
TEST(StatusWithReason, GivesTheStandardReasonOfEveryRegisteredCode) {
  const std::pair<int, std::string> cases[] = {
      {404, "404 Not Found"},
      {402, "402 Payment Required"},
      {407, "407 Proxy Authentication Required"},
      {411, "411 Length Required"},
      {418, "418 I'm a teapot"},
      {421, "421 Misdirected Request"},
      {426, "426 Upgrade Required"},
      {428, "428 Precondition Required"},
      {431, "431 Request Header Fields Too Large"},
      {451, "451 Unavailable For Legal Reasons"},
      {505, "505 HTTP Version Not Supported"},
      {511, "511 Network Authentication Required"},
      // Unregistered codes, inside and outside the used ranges.
      {419, "419 <unknown status code>"},
      {509, "509 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_with_reason(code), text) << code;
}

// List order is preference order: in both_keys_msi_first the msi entry wins even though the JSON
// lists the plain key first.
const std::vector<std::string> windows_keys = {"windows-x86_64-msi", "windows-x86_64"};
const std::string entry_a = R"({"url":"https://h/a.msi","signature":"sigA"})";
const std::string entry_b = R"({"url":"https://h/b.zip","signature":"sigB"})";

// One manifest case; name also becomes the generated test name through the lambda after the
// values.
struct ManifestCase {
  std::string name;
  int status;
  std::string body;
  std::string outcome;  // "none", "offer:<version>:<url>", or "error:<text>"
};

class ManifestDecision : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestDecision, GivesTheOutcome) {
  const auto& c = GetParam();
  const CheckOutcome outcome = decide_update(c.status, c.body, v("0.1.68"), windows_keys);
  std::string got;
  // Error is checked before offer, so an outcome carrying both renders as an error.
  if (outcome.error) {
    got = "error:" + *outcome.error;
  } else if (outcome.offer) {
    got = "offer:" + outcome.offer->version + ":" + outcome.offer->package.url;
  } else {
    got = "none";
  }
  // A trailing "*" means a prefix match, for error texts whose tail comes from the date or version
  // parser.
  if (c.outcome.ends_with("*")) {
    EXPECT_TRUE(got.starts_with(c.outcome.substr(0, c.outcome.size() - 1))) << got;
  } else {
    EXPECT_EQ(got, c.outcome);
  }
}

std::string with(const std::string& members) { return "{" + members + "}"; }

// 204 means no update whatever the body, and other non-200 codes are errors. A "name" is used only
// when "version" is absent. Equal or pre-release versions give none, while a build part offers. A
// missing platform key fails even for an older version. A null url counts as absent, but a null
// signature or platforms is a type error. Every platform entry is validated, even one never
// chosen.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestDecision,
    ::testing::Values(
        ManifestCase{"both_keys_msi_first", 200,
                     with(R"("version":"0.2.0","platforms":{"windows-x86_64":)" + entry_b +
                          R"(,"windows-x86_64-msi":)" + entry_a + "}"),
                     "offer:0.2.0:https://h/a.msi"},
        ManifestCase{"only_the_plain_key", 200,
                     with(R"("version":"0.2.0","platforms":{"windows-x86_64":)" + entry_b + "}"),
                     "offer:0.2.0:https://h/b.zip"},
        ManifestCase{"no_key_even_when_older", 200,
                     with(R"("version":"0.0.1","platforms":{"linux-x86_64":)" + entry_b + "}"),
                     "error:None of the fallback platforms `[\"windows-x86_64-msi\", \"windows-x86_64\"]` were found "
                     "in the response `platforms` object"},
        ManifestCase{"top_level_url_and_signature", 200,
                     with(R"("version":"0.2.0","url":"https://h/c","signature":"s")"), "offer:0.2.0:https://h/c"},
        ManifestCase{"name_in_place_of_version", 200, with(R"("name":"v0.2.0","url":"https://h/c","signature":"s")"),
                     "offer:0.2.0:https://h/c"},
        ManifestCase{"version_wins_over_name", 200,
                     with(R"("name":"9.0.0","version":"0.1.68","url":"https://h/c","signature":"s")"), "none"},
        ManifestCase{"status_204_any_body", 204, "not json at all", "none"},
        ManifestCase{"status_500", 500, with(R"("version":"9.0.0")"),
                     "error:Could not fetch a valid release JSON from the remote"},
        ManifestCase{"status_404", 404, "", "error:Could not fetch a valid release JSON from the remote"},
        ManifestCase{"equal_version", 200, with(R"("version":"0.1.68","url":"u","signature":"s")"), "none"},
        ManifestCase{"pre_release_of_current", 200, with(R"("version":"0.1.68-beta","url":"u","signature":"s")"),
                     "none"},
        ManifestCase{"build_part_is_greater", 200, with(R"("version":"0.1.68+1","url":"u","signature":"s")"),
                     "offer:0.1.68+1:u"},
        ManifestCase{"missing_url", 200, with(R"("version":"0.2.0","signature":"s")"),
                     "error:the `url` field was not set on the updater response"},
        ManifestCase{"null_url_is_absent", 200, with(R"("version":"0.2.0","url":null,"signature":"s")"),
                     "error:the `url` field was not set on the updater response"},
        ManifestCase{"missing_signature", 200, with(R"("version":"0.2.0","url":"u")"),
                     "error:the `signature` field was not set on the updater response"},
        ManifestCase{"null_signature", 200, with(R"("version":"0.2.0","url":"u","signature":null)"),
                     "error:invalid type: null, expected a string for `signature`"},
        ManifestCase{"null_platforms", 200, with(R"("version":"0.2.0","platforms":null,"url":"u","signature":"s")"),
                     "error:invalid type: null, expected a map for `platforms`"},
        ManifestCase{"malformed_unused_entry", 200,
                     with(R"("version":"0.2.0","platforms":{"windows-x86_64-msi":)" + entry_a +
                          R"(,"other":{"url":"u"}})"),
                     "error:missing field `signature` in platform `other`"},
        ManifestCase{"notes_as_array", 200, with(R"("version":"0.2.0","notes":["a"],"url":"u","signature":"s")"),
                     "error:invalid type: sequence, expected a string for `notes`"},
        ManifestCase{"bad_pub_date", 200,
                     with(R"("version":"0.2.0","pub_date":"2024-05-06","url":"u","signature":"s")"),
                     "error:invalid value for `pub_date`: *"},
        ManifestCase{"no_version", 200, with(R"("url":"u","signature":"s")"), "error:missing field `version`"},
        ManifestCase{"not_semver", 200, with(R"("version":"1.2","url":"u","signature":"s")"),
                     "error:invalid version `1.2`: *"},
        ManifestCase{"not_json", 200, "<html>", "error:expected value at line 1 column 1"},
        ManifestCase{"an_array", 200, "[]", "error:invalid type: sequence, expected an update manifest object"}),
    [](const auto& info) { return info.param.name; });

// The leading 'v' is dropped from the offered version, the date is re-rendered in the formatter's
// style, and notes keep their non-ASCII text and blank lines unchanged.
TEST(ManifestFields, KeepNotesAndDate) {
  const auto outcome = decide_update(
      200, R"({"version":"v0.1.70","pub_date":"2024-05-06T07:08:09Z","notes":"修复\n\n新增","url":"u","signature":"s"})",
      v("0.1.68"), windows_keys);
  ASSERT_TRUE(outcome.offer);
  EXPECT_EQ(outcome.offer->version, "0.1.70");
  EXPECT_EQ(outcome.offer->date, "2024-05-06 7:08:09.0 +00:00:00");
  EXPECT_EQ(outcome.offer->notes, "修复\n\n新增");
  EXPECT_EQ(outcome.offer->package.signature, "s");
}

// The two-key count is checked on every build, but the key names only on x86_64.
TEST(PlatformKeys, NameOurExecutablePackageFirst) {
  const auto keys = linux_platform_keys();
  ASSERT_EQ(keys.size(), 2u);
#if defined(__x86_64__)
  EXPECT_EQ(keys[0], "linux-x86_64-bin");
  EXPECT_EQ(keys[1], "linux-x86_64");
#endif
}

}  // namespace
}  // namespace quelt
