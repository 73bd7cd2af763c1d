#pragma once

#include <string_view>

#include "base/error.h"
#include "tenant/manifest.h"

namespace tenant {

// Decode the first YAML document of a manifest file. Unknown keys are ignored, missing keys
// and null values leave their field empty, zero or false, and a value of the wrong type (or a
// key given twice) is an error naming the line and the key, e.g.
// "line 2: chain_id: want an unsigned integer, got \"abc\"".
[[nodiscard]] base::Result<ChainManifest> DecodeChainManifest(std::string_view text);
[[nodiscard]] base::Result<Tenant> DecodeTenant(std::string_view text);

}  // namespace tenant
