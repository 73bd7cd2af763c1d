#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bigint.h"
#include "base/bytes.h"

namespace codec {

// The 32-byte words of the contract ABI, as the attestation messages and the destination
// contract's call data use them. Each encoder appends to the end of to and touches nothing
// before it, so that a caller builds a whole message in one buffer.

inline constexpr std::size_t kWordSize = 32;

// Whether the magnitude of n fits a 256-bit word (absent fits).
bool FitsUint256(const std::optional<base::BigInt>& n);

// An unsigned integer as a 256-bit big-endian word; absent is the zero word and a negative
// value is written as its magnitude. A magnitude wider than 256 bits has no word: callers
// check FitsUint256 first, and passing one anyway is a programming error that aborts.
void Uint256Bytes(base::Bytes& to, const std::optional<base::BigInt>& n);
void Uint256Bytes(base::Bytes& to, const base::BigInt& n);
void Uint256Bytes(base::Bytes& to, std::uint64_t n);

// b right-aligned in n bytes after zero bytes (a 20-byte address in a 32-byte word). A b
// longer than n is a programming error that aborts.
void LeftPad(base::Bytes& to, base::ByteView b, std::size_t n);

// b followed by zero bytes up to the next multiple of align; b alone when already aligned
// (nothing for an empty b).
void RightPad(base::Bytes& to, base::ByteView b, std::size_t align);

// The ASCII tag from offset 0, zero bytes up to 32. Tags longer than 32 abort.
void ABIEncodeBytes32Tag(base::Bytes& to, std::string_view tag);

// A dynamic bytes value: its length word, then b right-padded to a multiple of 32. The offset
// word that points at it is the caller's.
void ABIEncodeBytes(base::Bytes& to, base::ByteView b);

}  // namespace codec
