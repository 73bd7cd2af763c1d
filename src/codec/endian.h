#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bigint.h"
#include "base/bytes.h"

namespace codec {

// Fixed-width reads of the first 4 or 8 bytes of b: big-endian, and little-endian for Solana's
// account data. A shorter b is a programming error and aborts; callers check lengths first.
std::uint32_t ReadBigEndian32(base::ByteView b);
std::uint64_t ReadBigEndian64(base::ByteView b);
std::uint64_t ReadLittleEndian64(base::ByteView b);

// Length of the minimal big-endian form of the magnitude of v (0 for zero). Reads the limbs in
// place, so a secret scalar leaves no copy behind.
std::size_t BigEndianLen(const base::BigInt& v);
std::size_t BigEndianLen(const base::SecretBigInt& v);

// Writes the magnitude of v big-endian into the whole of out, zero-filled on the left, without
// temporaries. A magnitude wider than out is a programming error and aborts.
void PutBigEndian(std::span<std::uint8_t> out, const base::BigInt& v);
void PutBigEndian(std::span<std::uint8_t> out, const base::SecretBigInt& v);

}  // namespace codec
