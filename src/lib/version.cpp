/*
 * Returns the version text from the generated app configuration.
 */
#include "app_config.hpp"

namespace quelt {

const char* version() { return app_config::version; }

}  // namespace quelt
