#pragma once

#include <functional>

#include "platform/plugin.hpp"

namespace quelt::platform {

// "plugin:opener|open_url": opens a URL of the opener's scope with the desktop's default handler; its page
// script hands new-window clicks on outside links to it.
class OpenerPlugin final : public Plugin {
 public:
  // `launch` opens the URL (never through a shell) and gives an error text on failure.
  using Launch = std::function<std::optional<std::string>(const std::string& url)>;
  OpenerPlugin(const AccessAuthority& authority, Launch launch) : authority_(authority), launch_(std::move(launch)) {}

  std::string_view name() const override { return "opener"; }
  std::string_view page_script() const override;
  bool handle(std::string_view command, const nlohmann::json& args, Respond& respond) override;
  bool handle_admitted(std::string_view command, const nlohmann::json& args, const Admission& admission,
                       Respond& respond) override;
  // The scope check and the launch; also for a refused navigation of the window (no rows, the table's scope).
  std::optional<std::string> open_url(const std::string& url, const std::optional<std::string>& with,
                                      const Admission& admission = {});

 private:
  const AccessAuthority& authority_;
  Launch launch_;
};

// The standard-error line for a navigation of the window that was refused and could not be opened either. It
// names the address's scheme only: the rest of an address may carry credentials or tokens.
std::string refused_navigation_line(std::string_view url);

}  // namespace quelt::platform
