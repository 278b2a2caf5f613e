#include <gio/gio.h>

#include "platform/desktop.hpp"
#include "platform/stop_signals.hpp"

namespace quelt::platform {

std::optional<std::string> open_with_default_handler(const std::string& url) {
  GError* err = nullptr;
  const StopSignalsAllowed allowed;  // the handler started here is not ours to shield
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return std::nullopt;
  std::string text = err ? err->message : "no handler";
  if (err) g_error_free(err);
  return "打开链接失败: " + text;
}

}  // namespace quelt::platform
