#pragma once

#include <functional>

#include "configuration/permissions.hpp"
#include "platform/plugin.hpp"

namespace quelt::platform {

// "plugin:opener|open_url": opens a URL of the opener's scope with the desktop's default handler; its page
// script hands new-window clicks on outside links to it.
class OpenerPlugin final : public Plugin {
 public:
  // `launch` opens the URL (never through a shell) and gives an error text on failure.
  using Launch = std::function<std::optional<std::string>(const std::string& url)>;
  OpenerPlugin(const permissions::AccessTables& tables, Launch launch) : tables_(tables), launch_(std::move(launch)) {}

  std::string_view name() const override { return "opener"; }
  std::string_view page_script() const override;
  bool handle(std::string_view command, const nlohmann::json& args, Respond& respond) override;
  // The same check and launch for a refused navigation of the window.
  std::optional<std::string> open_url(const std::string& url, const std::optional<std::string>& with);

 private:
  const permissions::AccessTables& tables_;
  Launch launch_;
};

}  // namespace quelt::platform
