#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/result.hpp"

namespace quelt {

class App;

// What the updater is set up from: the configuration's endpoints, public key and package version, the
// executable it replaces, and the transfer bounds.
struct UpdaterSetup {
  std::vector<std::string> endpoints;
  std::string pubkey;           // Base64 of a minisign public key file
  std::string current_version;  // the package version's text
  std::string ca_pem;           // extra trust for tests; empty: the system certificate store
  std::filesystem::path target; // the running executable; empty when it cannot be found
  std::chrono::seconds connect_limit{10};
  std::chrono::seconds stall_limit{60};
  std::size_t manifest_limit = 1u << 20;    // 1 MiB
  std::size_t package_limit = 512u << 20;   // 512 MiB
};

// The settings of this process, gathered in this one place: the configuration's values, the running
// executable (/proc/self/exe), and the test hooks. QUELT_UPDATE_ENDPOINT replaces the endpoint when it is a
// loopback address (any other value is ignored with a warning); QUELT_UPDATE_PUBKEY and QUELT_UPDATE_CA_FILE
// count only under --automation.
UpdaterSetup updater_settings_for(App& app);

// The executable this process was started from (/proc/self/exe, read once; empty when it cannot be read).
// The setup step reads it first, before any install can replace the file.
const std::filesystem::path& running_executable();

// True for http(s) addresses whose host is 127.0.0.0/8, ::1 or localhost.
bool is_loopback_url(const std::string& url);

}  // namespace quelt
