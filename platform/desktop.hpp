#pragma once

#include <optional>
#include <string>

namespace quelt::platform {

// Opens a URL with the desktop's default handler (never through a shell); an error text on failure.
std::optional<std::string> open_with_default_handler(const std::string& url);

// Shows a freedesktop notification; a missing notification service is ignored.
void show_desktop_notification(const std::string& title, const std::string& body);

}  // namespace quelt::platform
