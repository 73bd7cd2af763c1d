#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/numbers.h"

namespace signer {

// The signed form of an EIP-155 signing encoding: its first six items byte for byte, then v
// as an integer and r and ss as their minimal big-endian bytes. Nine or more items are
// needed ("unsigned tx has %d fields, expected 9"); decoding errors read
// "decode unsigned tx: ...".
[[nodiscard]] base::Result<base::Bytes> replaceEIP155Sig(base::ByteView unsignedRLP,
                                                         std::uint64_t v,
                                                         const base::BigInt& r,
                                                         const base::BigInt& ss);

// The top-level items of the RLP list at the start of data, each in its complete encoding;
// bytes after the list are ignored. Items are not checked for
// canonical form. A declared length that runs past the end is an error, never a read.
[[nodiscard]] base::Result<std::vector<base::Bytes>> rlpDecodeList(base::ByteView data);

// The declared total length (prefix included) of the RLP item at the start of data: 0 for
// empty data, and possibly more than data holds, which the caller must check. Reads nothing
// beyond data; a length that does not fit 64 bits comes back as UINT64_MAX.
std::uint64_t rlpItemLen(base::ByteView data);

}  // namespace signer
