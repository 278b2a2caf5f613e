#pragma once

#include <memory>
#include <optional>
#include <span>

#include "configuration/app_config.hpp"
#include "platform/access.hpp"
#include "platform/assets.hpp"
#include "platform/icon.hpp"

namespace quelt::platform {

// The embedded front end's file table as start-up hands it over; the context stores it unread.
struct EmbeddedFileSet {
  std::span<const EmbeddedAsset> assets;
};

// Everything start-up builds before the event loop exists; read-only afterwards.
struct AppContext {
  AppConfiguration config;
  PackageDetails package;
  std::optional<RgbaImage> default_window_icon;
  std::unique_ptr<AccessAuthority> authority;
  std::unique_ptr<EmbeddedFileSet> files;
};

// The icon's size: the Linux stand-in for the system's icon size.
inline constexpr int kDefaultIconSize = 32;

// Builds the configuration, the file set's copy, the default window icon (from `icon_png`; on failure a
// warning on standard error and no icon), the package details and the access authority, in that order.
AppContext build_app_context(const EmbeddedFileSet& files, std::span<const unsigned char> icon_png);
AppContext build_app_context(const EmbeddedFileSet& files);

// The configuration thread's body (see run_on_config_thread): builds the context from the file set.
AppContext context_creation_thread(const EmbeddedFileSet& files);

}  // namespace quelt::platform
