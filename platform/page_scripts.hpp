#pragma once

#include <string>
#include <string_view>

namespace quelt::platform {

// The app's one origin; only its top frame gets the bridge.
inline constexpr std::string_view kAppScheme = "quelt";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "quelt://localhost";

// Injected at document start into the top frame: defines the frozen global window.__QUELT_IPC__ with
// invoke(cmd, args) and listen(event, handler). `token` travels with every call so that a frame that merely
// reaches the message handler cannot call the host.
std::string bridge_script(std::string_view token);

// The link opener's page script: new-window clicks on http(s), mailto and tel links go to the opener.
std::string_view link_click_script();

// The notification plugin's page script: a Notification object over the plugin's commands.
std::string_view notification_script();

// Whether a page URL belongs to the app's own origin.
bool is_app_url(std::string_view url);

}  // namespace quelt::platform
