#pragma once

#include "state/app_state.hpp"

namespace quelt::platform {

// The HTTP client the setup step builds the state with.
ClientFactory host_client_factory();

}  // namespace quelt::platform
