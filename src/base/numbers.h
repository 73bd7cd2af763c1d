#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

// Number texts without the big integers: the quantity limits and the unsigned 64-bit parser.
// The integers of any size and their parser are in base/bigint.h.
namespace base {

// The most digits a 256-bit quantity takes in decimal and in hex: with a sign and a prefix,
// 79 and 67 characters.
inline constexpr std::size_t kMaxQuantityDigits10 = 78;
inline constexpr std::size_t kMaxQuantityDigits16 = 64;

// False for a quantity text longer than any 256-bit value can be written in its base (an
// optional sign, then the prefix rules of ParseBigIntPrefixed; leading zeros and underscores
// count). Readers of node answers check it before reading any digit.
bool FitsQuantityText(std::string_view text);

// "value out of range": the text is a valid number too large for the type.
extern const Error ErrRange;

// The prefix rules of ParseBigIntPrefixed for an unsigned 64-bit number, without a sign: the
// flags' unsigned values. Errors read "invalid syntax" or, for a value above 2^64 - 1,
// ErrRange.
[[nodiscard]] Result<std::uint64_t> ParseUint64Prefixed(std::string_view text);

}  // namespace base
