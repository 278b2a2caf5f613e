#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/records.hpp"
#include "lib/result.hpp"
#include "updater/manifest.hpp"
#include "updater/updater_setup.hpp"
#include "updater/version.hpp"

namespace quelt {

class App;
class HttpClient;

// An updater set up for one check or install: its settings, the parsed current version and an HTTP client of
// its own (no cookie jar, the system certificate store or the test authority, redirects followed).
struct Updater {
  UpdaterSetup settings;
  SemVer current;
  std::vector<std::string> platform_keys;
  std::shared_ptr<HttpClient> client;
};

// Errors: "Updater does not have any endpoints set.", "Failed to determine updater package extract path.",
// or the version parser's text for a bad current version.
Result<Updater> make_updater(UpdaterSetup settings, std::vector<std::string> platform_keys = linux_platform_keys());

// "quelt-updater/0.1.68".
std::string updater_user_agent(const Updater& updater);

// One request for the manifest (each endpoint in turn until one answers usably) and its outcome.
CheckOutcome fetch_update(const Updater& updater);

// The package's bytes. Errors: "Download request failed with status: 404 Not Found", the client's texts.
Result<std::string> download_package(const Updater& updater, const std::string& url);

// "404 Not Found"; a code without a standard reason: "599 <unknown status code>".
std::string status_with_reason(int status);

// One check turned into an UpdateInfo; an offer is sent as "update_available" before it is returned.
// Error: "初始化 updater 失败: {}" when the updater cannot be set up.
Result<UpdateInfo> run_update_check(App& app, const UpdaterSetup& settings);
Result<UpdateInfo> run_update_check(App& app);

}  // namespace quelt
