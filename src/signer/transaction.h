#pragma once

#include <cstdint>

#include "base/bigint.h"
#include "base/bytes.h"
#include "base/error.h"

namespace signer {

// The signed form of an EIP-155 signing encoding: its first six items byte for byte, then v
// as an integer and r and ss as their minimal big-endian bytes. Nine or more items are
// needed ("unsigned tx has %d fields, expected 9"); decoding errors (codec::RlpDecodeList)
// read "decode unsigned tx: ...".
[[nodiscard]] base::Result<base::Bytes> ReplaceEIP155Sig(base::ByteView unsignedRLP,
                                                         std::uint64_t v,
                                                         const base::BigInt& r,
                                                         const base::BigInt& ss);

}  // namespace signer
