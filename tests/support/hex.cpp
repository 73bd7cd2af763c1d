#include "support/hex.h"

#include <string>

#include "base/log.h"

namespace support {

base::Bytes SpacedHex(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c != ' ' && c != '\n') digits += c;
    }
    auto bytes = base::HexDecode(digits);
    if (!bytes) base::Panic("SpacedHex: bad literal: " + std::string(text));
    return *bytes;
}

}  // namespace support
