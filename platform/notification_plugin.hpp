#pragma once

#include <functional>

#include "platform/plugin.hpp"

namespace quelt::platform {

// "plugin:notification|…": desktop notifications. Permission is granted without asking, as the page's
// Notification object assumes; a missing notification service is ignored.
class NotificationPlugin final : public Plugin {
 public:
  using Show = std::function<void(const std::string& title, const std::string& body)>;
  explicit NotificationPlugin(Show show) : show_(std::move(show)) {}

  std::string_view name() const override { return "notification"; }
  std::string_view page_script() const override;
  bool handle(std::string_view command, const nlohmann::json& args, Respond& respond) override;

 private:
  Show show_;
};

// The updater's page commands are granted but the front end updates through the app's own commands; the
// plugin holds its place in the order and answers none of them.
class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  bool handle(std::string_view, const nlohmann::json&, Respond&) override { return false; }
};

}  // namespace quelt::platform
