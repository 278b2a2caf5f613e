/*
 * Checks that the built-in application configuration, its updater settings, the main window's
 * settings, the package details and the SemVer parser hold exactly the expected values. Each test
 * calls the configuration functions afresh and compares fields or whole serialised objects, so any
 * added, dropped or retyped setting fails somewhere. The updater's public key is compared with a
 * committed file by decoding it with a local base64 helper, so the configured text must stay
 * byte-for-byte the base64 of that file. SemVer parsing and ordering run through tables of texts,
 * each with its expected normalised output, refusal or place in an ascending sequence.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "configuration/app_config.hpp"

namespace quelt {
namespace {

// Decodes standard base64 by pushing 6 bits per character into a buffer and emitting one byte
// whenever 8 or more bits are held; for example, 4 characters give 24 bits and so 3 bytes. Padding
// '=' ends the loop, and leftover bits fewer than 8 are dropped. A character outside the alphabet
// returns a fixed marker instead of partial output.
std::string base64_decode(std::string_view in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const auto v = alphabet.find(c);
    if (v == std::string::npos) return "<not base64>";
    // Older bits shift off the top of the unsigned buffer, which wraps by definition; only the
    // bits just above `bits` are read, so the lost ones never matter.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // After subtracting 8, the oldest complete byte sits just above the `bits` still pending;
      // with bits = 4, (buffer >> 4) & 0xff picks it out.
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

TEST(AppConfiguration, HoldsTheIdentityFoldersIconsAndNoSecuritySettingOrTray) {
  const AppConfiguration c = app_configuration();
  EXPECT_EQ(c.app_identifier, "com.quelt.quelt");
  EXPECT_EQ(c.app_identifier.size(), 15u);
  EXPECT_EQ(c.display_name, "Quelt");
  EXPECT_EQ(c.app_version, "0.1.68");
  EXPECT_EQ(c.dev_server_address.text(), "http://localhost:1420/");
  EXPECT_EQ(c.dev_server_address.port, 1420);
  EXPECT_EQ(c.frontend_folder, "../dist");
  EXPECT_EQ(c.icon_files, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                    "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_FALSE(c.security.content_security_policy);
  EXPECT_TRUE(c.security.capabilities.empty() && c.security.asset_scope.empty() && c.security.headers.empty());
  EXPECT_FALSE(c.global_interface_object);
  EXPECT_FALSE(c.tray_icon);
  // Adding settings for any other plugin changes this count and fails the test.
  ASSERT_EQ(c.plugin_settings.size(), 1u) << "only the updater has settings";
  EXPECT_TRUE(c.plugin_settings.contains("updater"));
  ASSERT_EQ(c.window_entries.size(), 1u);
  EXPECT_EQ(c.window_entries[0].label, "main");
}

TEST(AppConfiguration, TheUpdaterObjectIsExactlyTheseSortedKeys) {
  const AppConfiguration c = app_configuration();
  // nlohmann::json keeps object keys sorted by default, so this exact dump pins the key set, their
  // order and every value at once; any extra key fails.
  EXPECT_EQ(c.plugin_settings.at("updater").dump(),
            R"({"active":true,"dialog":false,"endpoints":["https://quelt.tech/releases/latest.json"],)"
            R"("pubkey":"dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTg5OEYyMEYxRTk4RjM5OApSV1NZODVnZUQvS1ltUEJLZkltTUlLdXpsYld5MUJIU1lWNUlRMlUyV2xmcjUrRlc1SWtJNmY5QQo="})");
  // updater_settings reads typed fields out of the JSON object checked just above.
  const UpdaterSettings u = updater_settings(c);
  EXPECT_TRUE(u.active);
  EXPECT_FALSE(u.dialog);
  ASSERT_EQ(u.endpoints.size(), 1u);
  EXPECT_EQ(u.endpoints[0].size(), 39u);
  EXPECT_TRUE(u.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(u.endpoints[0].ends_with("/releases/latest.json"));
  EXPECT_EQ(u.pubkey.size(), 152u);
}

TEST(AppConfiguration, ThePubkeyIsTheCommittedMinisignPublicKeyFile) {
  const std::string pubkey = updater_settings(app_configuration()).pubkey;
  // QUELT_MINISIGN_PUB is a path supplied at build time; the whole file is read in binary so line
  // endings are compared as stored.
  std::ifstream in(QUELT_MINISIGN_PUB, std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  // Decoding the configured key must reproduce the file exactly, which ties the configuration to
  // the committed key file.
  const std::string decoded = base64_decode(pubkey);
  EXPECT_EQ(decoded, file.str());
  const auto nl = decoded.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(decoded.starts_with("untrusted comment: "));
  EXPECT_EQ(decoded.back(), '\n');
  // Takes the text between the first newline and the final one: it starts at nl + 1 and its length
  // drops both that newline and the last character. With size 10 and nl at 3, substr(4, 5) covers
  // indexes 4 to 8 and leaves index 9, the trailing '\n'.
  const std::string key_line = decoded.substr(nl + 1, decoded.size() - nl - 2);
  // A third line would leave a newline inside key_line, so this proves the file has exactly two
  // lines.
  EXPECT_EQ(key_line.find('\n'), std::string::npos) << "two lines";
  const std::string key = base64_decode(key_line);
  // A minisign public key is a 2-byte algorithm tag, an 8-byte key id and a 32-byte Ed25519 key,
  // 42 bytes in all, with the tag "Ed".
  EXPECT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(AppConfiguration, UpdaterSettingsKeepDefaultsForMissingOrMistypedKeys) {
  AppConfiguration c;
  // A default configuration has no "updater" entry at all, and updater_settings still returns
  // defaults instead of failing.
  EXPECT_TRUE(updater_settings(c).endpoints.empty());
  // Each value here has the wrong type except the first endpoint: 3 is not a string, 5 is not a
  // string and "yes" is not a boolean.
  c.plugin_settings["updater"] = {{"endpoints", {"https://a/x", 3}}, {"pubkey", 5}, {"active", "yes"}};
  const UpdaterSettings u = updater_settings(c);
  // Only the string endpoint survives; the number in the same array is skipped rather than
  // rejecting the whole list.
  EXPECT_EQ(u.endpoints, std::vector<std::string>{"https://a/x"});
  EXPECT_EQ(u.pubkey, "");
  // "yes" leaves active at its default false instead of being read as true.
  EXPECT_FALSE(u.active);
}

TEST(WindowSettings, MainIsTitledAndSizedWithEveryOtherKeyAtItsDefault) {
  const nlohmann::json keys = window_keys(main_window_settings());
  EXPECT_EQ(keys["label"], "main");
  EXPECT_EQ(keys["url"], "index.html");
  EXPECT_EQ(keys["title"], "枢砾");
  // EXPECT_EQ alone would also pass for integers equal to these values, so the floating-point type
  // is checked separately.
  for (const char* k : {"width", "height", "minWidth", "minHeight"}) EXPECT_TRUE(keys[k].is_number_float()) << k;
  EXPECT_EQ(keys["width"], 1440.0);
  EXPECT_EQ(keys["height"], 900.0);
  EXPECT_EQ(keys["minWidth"], 1024.0);
  EXPECT_EQ(keys["minHeight"], 700.0);
  EXPECT_EQ(keys["titleBarStyle"], "Visible");
  EXPECT_EQ(keys["scrollBarStyle"], "default");
  const std::set<std::string> on{"create",     "dragDropEnabled", "resizable", "maximizable",      "minimizable",
                                 "closable",   "focus",           "focusable", "visible",          "decorations",
                                 "shadow",     "allowLinkPreview", "generalAutofillEnabled"};
  const std::set<std::string> off{"center",           "fullscreen",         "transparent",
                                  "maximized",        "alwaysOnBottom",     "alwaysOnTop",
                                  "visibleOnAllWorkspaces", "contentProtected", "skipTaskbar",
                                  "noRedirectionBitmap", "hiddenTitle",     "acceptFirstMouse",
                                  "incognito",        "zoomHotkeysEnabled", "browserExtensionsEnabled",
                                  "useHttpsScheme",   "javascriptDisabled", "disableInputAccessoryView",
                                  "limitNavigationsToAppBoundDomains"};
  std::set<std::string> seen_on, seen_off;
  // Sorts every boolean key by its value so both sets can be compared whole; non-boolean keys are
  // skipped here and counted at the end.
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (!it->is_boolean()) continue;
    (it->get<bool>() ? seen_on : seen_off).insert(it.key());
  }
  EXPECT_EQ(seen_on, on);
  EXPECT_EQ(seen_off, off);
  // Settings left unset must be omitted, not written as null, so each of these keys must be
  // absent.
  for (const char* absent : {"userAgent", "x", "y", "maxWidth", "maxHeight", "preventOverflow", "windowClassname",
                             "theme", "trafficLightPosition", "tabbingIdentifier", "additionalBrowserArgs",
                             "windowEffects", "parent", "proxyUrl", "devtools", "backgroundColor",
                             "backgroundThrottling", "dataDirectory", "dataStoreIdentifier", "activityName",
                             "createdByActivityName", "requestedBySceneIdentifier"})
    EXPECT_FALSE(keys.contains(absent)) << absent;
  // 5 + 2 + 13 + 19 + 2 gives 41 keys; a key added anywhere else changes the total.
  EXPECT_EQ(keys.size(), 5u + 2u + on.size() + off.size() + 2u) << "nothing else is set";
}

TEST(PackageDetails, NameTheProductAndCarryTheParsedVersion) {
  const PackageDetails p = package_details();
  EXPECT_EQ(p.name, "Quelt");
  // The parsed version carries empty pre-release and build parts.
  EXPECT_EQ(p.version, (SemVer{0, 1, 68, "", ""}));
  EXPECT_EQ(p.version.text(), "0.1.68");
  // The version appears both as parsed text here and as a plain string in the app configuration,
  // so changing one without the other fails this check.
  EXPECT_EQ(p.version.text(), app_configuration().app_version) << "the version is held twice, written alike";
  EXPECT_EQ(p.authors, "you");
  EXPECT_EQ(p.description.size(), 11u);
  EXPECT_EQ(p.package_name, "desktop");
  EXPECT_NE(main_window_settings().title, p.name) << "the window's title is 枢砾, the product Quelt";
}

// Each case gives an input and either its expected normalised text or nullptr for a refusal.
// 18446744073709551615 is 2^64 − 1, the largest uint64_t, so the next case overflows and must be
// refused.
TEST(SemVer, ParsesStrictlyAndWritesTheNormalisedText) {
  struct Case {
    const char* text;
    const char* parsed;  // nullptr: refused
  } cases[] = {
      {"0.1.68", "0.1.68"},
      {"1.0.0-rc.1+build.7", "1.0.0-rc.1+build.7"},
      {"1.0.0-alpha-1.0a", "1.0.0-alpha-1.0a"},
      {"1.0.0+001", "1.0.0+001"},  // leading zeros are fine in build parts
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"18446744073709551616.0.0", nullptr},
      {"v0.1.68", nullptr},
      {"0.1", nullptr},
      {"0.1.68.1", nullptr},
      {"00.1.68", nullptr},
      {"0.01.68", nullptr},
      {"0.1.68 ", nullptr},
      {" 0.1.68", nullptr},
      {"0.1.68-", nullptr},
      {"0.1.68-01", nullptr},
      {"0.1.68-a..b", nullptr},
      {"0.1.68+", nullptr},
      {"0.1.68-a_b", nullptr},
      {"0.1.-1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto v = SemVer::parse(c.text);
    if (!c.parsed) {
      EXPECT_FALSE(v) << c.text;
    } else {
      ASSERT_TRUE(v) << c.text;
      // The output is compared as text, so parsing and writing back must round-trip exactly.
      EXPECT_EQ(v->text(), c.parsed);
    }
  }
}

TEST(SemVer, OrdersByPrecedenceIgnoringTheBuildPart) {
  // Each neighbouring pair must be strictly ascending: "beta.2" < "beta.11" because numeric
  // identifiers compare by value, "alpha" < "alpha.1" because fewer identifiers come first, and
  // "0.1.68-rc.1" < "0.1.68" because a pre-release precedes its release.
  const char* ascending[] = {"0.1.9",       "0.1.68-alpha",  "0.1.68-alpha.1", "0.1.68-alpha.beta",
                             "0.1.68-beta", "0.1.68-beta.2", "0.1.68-beta.11", "0.1.68-rc.1",
                             "0.1.68",      "0.2.0",         "1.0.0",          "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = *SemVer::parse(ascending[i]), b = *SemVer::parse(ascending[i + 1]);
    EXPECT_LT(a, b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(b, a);
  }
  auto x = *SemVer::parse("1.0.0+a"), y = *SemVer::parse("1.0.0+b");
  // The two versions differ only in the build part, so they are equivalent under <=> while the
  // defaulted == still tells them apart.
  EXPECT_TRUE(std::is_eq(x <=> y));
  EXPECT_NE(x, y);
}

}  // namespace
}  // namespace quelt
