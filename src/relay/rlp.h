#pragma once

#include <cstdint>

#include "base/bigint.h"
#include "base/bytes.h"

namespace relay {

// The EIP-155 signing form of a legacy transaction: the nine items nonce, gasPrice, gasLimit,
// to, value, data, chainID and two empty strings in the places of r and s, built in one
// buffer with codec's RLP encoders. A big integer contributes its magnitude.
base::Bytes RlpEncodeTx(std::uint64_t nonce,
                        const base::BigInt& gasPrice,
                        std::uint64_t gasLimit,
                        base::ByteView to,
                        const base::BigInt& value,
                        base::ByteView data,
                        std::uint64_t chainID);

}  // namespace relay
