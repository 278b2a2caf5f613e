#pragma once

// The application's fixed identity. The window, permission and updater settings join these later.
namespace quelt::app_config {

inline constexpr const char* identifier = "com.quelt.quelt";
inline constexpr const char* product_name = "Quelt";
inline constexpr const char* version = "0.1.68";

}  // namespace quelt::app_config

// The one window, "main", created at start and showing "index.html" of the embedded front end.
namespace quelt::app_config::main_window {

inline constexpr const char* label = "main";
inline constexpr const char* title = "枢砾";
inline constexpr int width = 1440;
inline constexpr int height = 900;
inline constexpr int min_width = 1024;
inline constexpr int min_height = 700;

}  // namespace quelt::app_config::main_window
