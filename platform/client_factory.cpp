/*
 * Hands the setup step the HTTP client builder as its client factory.
 */
#include "platform/client_factory.hpp"

#include "http/client_factory.hpp"

namespace quelt::platform {

ClientFactory host_client_factory() { return build_http_client; }

}  // namespace quelt::platform
