#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/numbers.h"

namespace relay {

// The RLP encoder for legacy transactions. Integers are written as their minimal big-endian
// bytes (zero is the empty string, 80); a big integer contributes its magnitude.
base::Bytes rlpEncodeUint(std::uint64_t v);
base::Bytes rlpEncodeBigInt(const base::BigInt& v);
base::Bytes rlpEncodeBytes(base::ByteView b);
// items are already-encoded items; the result is the list around their concatenation.
base::Bytes rlpEncodeList(const std::vector<base::Bytes>& items);

// The EIP-155 signing form of a legacy transaction: the nine items nonce, gasPrice, gasLimit,
// to, value, data, chainID and two empty strings in the places of r and s.
base::Bytes rlpEncodeTx(std::uint64_t nonce,
                        const base::BigInt& gasPrice,
                        std::uint64_t gasLimit,
                        base::ByteView to,
                        const base::BigInt& value,
                        base::ByteView data,
                        std::uint64_t chainID);

}  // namespace relay
