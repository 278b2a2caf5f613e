#pragma once

// The application's fixed identity. The window, permission and updater settings join these later.
namespace quelt::app_config {

inline constexpr const char* identifier = "com.quelt.quelt";
inline constexpr const char* product_name = "Quelt";
inline constexpr const char* version = "0.1.68";

}  // namespace quelt::app_config
