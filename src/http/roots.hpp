#pragma once

#include <string_view>

namespace quelt {

// The root certificates the client trusts (PEM), compiled into the executable from src/http/roots.pem: a fixed
// copy of Debian's Mozilla set, so trust does not depend on the machine's own store.
std::string_view builtin_root_certificates();

}  // namespace quelt
