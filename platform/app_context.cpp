/*
 * Assembles the read-only start-up context through one builder: the one-argument form supplies the
 * configured window icon, and the configuration thread's body calls that form.
 */
#include "platform/app_context.hpp"

#include <cstdio>

#include "configuration/app_icon.hpp"
#include "configuration/permissions.hpp"

namespace quelt::platform {

AppContext build_app_context(const EmbeddedFileSet& files, std::span<const unsigned char> icon_png) {
  AppContext ctx;
  ctx.config = app_configuration();
  // The copy is only a span into the asset table, so the table itself must outlive the context.
  ctx.files = std::make_unique<EmbeddedFileSet>(files);
  if (auto icon = decode_icon(icon_png, kDefaultIconSize)) {
    ctx.default_window_icon = std::move(*icon);
  } else {
    // A bad icon is not fatal; the context keeps no icon and start-up goes on.
    std::fprintf(stderr, "quelt: failed to load the default window icon from the application icon resource: %s\n",
                 icon.error().c_str());
  }
  ctx.package = package_details();
  ctx.authority =
      std::make_unique<AccessAuthority>(permissions::build_manifests(), permissions::build_access_tables());
  return ctx;
}

AppContext build_app_context(const EmbeddedFileSet& files) {
  return build_app_context(files, app_config::window_icon_png());
}

AppContext context_creation_thread(const EmbeddedFileSet& files) { return build_app_context(files); }

}  // namespace quelt::platform
