#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// A 20-byte account address (destination-chain recipient, signer address).
using Address = std::array<std::uint8_t, 20>;
using Hash32 = std::array<std::uint8_t, 32>;

// Lower-case hex without a prefix, as the log's %x writes bytes.
std::string HexEncode(ByteView data);

// Strict hex: an even number of digits of either case, nothing else (no prefix, no spaces).
[[nodiscard]] Result<Bytes> HexDecode(std::string_view text);

// Standard Base64 with padding; decoding is strict (standard alphabet, padding required,
// no white space, unused bits zero).
std::string Base64Encode(ByteView data);
[[nodiscard]] Result<Bytes> Base64Decode(std::string_view text);

inline ByteView AsBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Overwrites secret bytes in a way the optimiser may not drop.
void SecureZero(void* data, std::size_t size);
inline void SecureZero(Bytes& b) {
    SecureZero(b.data(), b.size());
}
inline void SecureZero(std::string& s) {
    SecureZero(s.data(), s.size());
}

}  // namespace base
