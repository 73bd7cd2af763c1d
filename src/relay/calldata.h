#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bigint.h"
#include "base/bytes.h"

namespace relay {

// The first 4 bytes of the Keccak-256 of a function signature text.
base::Bytes FuncSelector(std::string_view sig);

// Contract ABI call data of mintDeposit(uint256,uint256,address,uint256,bytes): selector,
// four words, the offset word 160, the signature's length and the signature padded to 32.
// The amount's magnitude must fit 256 bits (see codec::FitsUint256).
base::Bytes DepositCalldata(std::uint64_t srcChainID,
                            std::uint64_t nonce,
                            const base::Address& recipient,
                            const base::BigInt& amount,
                            base::ByteView sig);

// Call data of updateBacking(uint256,uint256,uint256,bytes): selector, three words, the
// offset word 128, the length and the padded signature. Same 256-bit rule for the total.
base::Bytes BackingCalldata(std::uint64_t srcChainID,
                            const base::BigInt& totalBacking,
                            std::uint64_t timestamp,
                            base::ByteView sig);

// Call data of the contract's view minted(uint256,uint256): selector and two words.
base::Bytes MintedCalldata(std::uint64_t srcChainID, std::uint64_t nonce);

}  // namespace relay
