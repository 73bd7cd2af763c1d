#pragma once

#include <string>

#include "config/keys.h"

namespace config {

// LoadKeyShareFromKMS with the token read from tokenPath instead of kKMSTokenPath, so that
// tests can hand it a token file of their own.
[[nodiscard]] base::Result<KMSKeyShare> LoadKeyShareFromKMSWithToken(
    const std::string& endpoint,
    const std::string& keyPath,
    const std::string& tokenPath,
    std::size_t maxResponseBytes = net::kDefaultMaxResponseBytes);

}  // namespace config
