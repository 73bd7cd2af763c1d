#pragma once

#include <string_view>

#include "base/bytes.h"

namespace support {

// Hex written with spaces to show structure ("f8 6b 80 ..."); a malformed literal aborts
// the test binary, since it is a mistake in the test itself.
base::Bytes SpacedHex(std::string_view text);

}  // namespace support
