#include "relay/calldata.h"

#include "codec/abi.h"
#include "crypto/keccak.h"

namespace relay {
namespace {

constexpr std::string_view kMintDepositSig = "mintDeposit(uint256,uint256,address,uint256,bytes)";
constexpr std::string_view kUpdateBackingSig = "updateBacking(uint256,uint256,uint256,bytes)";
constexpr std::string_view kMintedSig = "minted(uint256,uint256)";

}  // namespace

base::Bytes FuncSelector(std::string_view sig) {
    const base::Hash32 h = crypto::Keccak256({base::AsBytes(sig)});
    return base::Bytes(h.begin(), h.begin() + 4);
}

base::Bytes DepositCalldata(std::uint64_t srcChainID,
                            std::uint64_t nonce,
                            const base::Address& recipient,
                            const base::BigInt& amount,
                            base::ByteView sig) {
    base::Bytes out = FuncSelector(kMintDepositSig);
    out.reserve(4 + 6 * codec::kWordSize + sig.size() + codec::kWordSize);
    codec::Uint256Bytes(out, srcChainID);
    codec::Uint256Bytes(out, nonce);
    codec::LeftPad(out, recipient, codec::kWordSize);
    codec::Uint256Bytes(out, amount);
    codec::Uint256Bytes(out, std::uint64_t{5 * codec::kWordSize});  // where the bytes begin
    codec::ABIEncodeBytes(out, sig);
    return out;
}

base::Bytes BackingCalldata(std::uint64_t srcChainID,
                            const base::BigInt& totalBacking,
                            std::uint64_t timestamp,
                            base::ByteView sig) {
    base::Bytes out = FuncSelector(kUpdateBackingSig);
    out.reserve(4 + 5 * codec::kWordSize + sig.size() + codec::kWordSize);
    codec::Uint256Bytes(out, srcChainID);
    codec::Uint256Bytes(out, totalBacking);
    codec::Uint256Bytes(out, timestamp);
    codec::Uint256Bytes(out, std::uint64_t{4 * codec::kWordSize});  // where the bytes begin
    codec::ABIEncodeBytes(out, sig);
    return out;
}

base::Bytes MintedCalldata(std::uint64_t srcChainID, std::uint64_t nonce) {
    base::Bytes out = FuncSelector(kMintedSig);
    codec::Uint256Bytes(out, srcChainID);
    codec::Uint256Bytes(out, nonce);
    return out;
}

}  // namespace relay
