#include "relay/calldata.h"

#include "crypto/keccak.h"
#include "signer/signer.h"

namespace relay {
namespace {

constexpr std::string_view kMintDepositSig = "mintDeposit(uint256,uint256,address,uint256,bytes)";
constexpr std::string_view kUpdateBackingSig = "updateBacking(uint256,uint256,uint256,bytes)";

void append(base::Bytes& out, const base::Bytes& part) {
    out.insert(out.end(), part.begin(), part.end());
}

// The dynamic bytes argument: offset word, length word, then the padded bytes.
void appendBytesArg(base::Bytes& out, std::uint64_t offset, base::ByteView sig) {
    append(out, signer::uint256Bytes(offset));
    append(out, signer::uint256Bytes(static_cast<std::uint64_t>(sig.size())));
    append(out, rightPad(sig, 32));
}

}  // namespace

base::Bytes funcSelector(std::string_view sig) {
    const base::Hash32 h = crypto::Keccak256({base::AsBytes(sig)});
    return base::Bytes(h.begin(), h.begin() + 4);
}

base::Bytes rightPad(base::ByteView b, std::size_t align) {
    base::Bytes out(b.begin(), b.end());
    if (const std::size_t rem = b.size() % align; rem != 0) out.resize(b.size() + align - rem, 0);
    return out;
}

base::Bytes depositCalldata(std::uint64_t srcChainID,
                            std::uint64_t nonce,
                            const base::Address& recipient,
                            const base::BigInt& amount,
                            base::ByteView sig) {
    base::Bytes out = funcSelector(kMintDepositSig);
    out.reserve(4 + 6 * 32 + sig.size() + 32);
    append(out, signer::uint256Bytes(srcChainID));
    append(out, signer::uint256Bytes(nonce));
    append(out, signer::leftPad(recipient, 32));
    append(out, signer::uint256Bytes(amount));
    appendBytesArg(out, 5 * 32, sig);
    return out;
}

base::Bytes backingCalldata(std::uint64_t srcChainID,
                            const base::BigInt& totalBacking,
                            std::uint64_t timestamp,
                            base::ByteView sig) {
    base::Bytes out = funcSelector(kUpdateBackingSig);
    out.reserve(4 + 5 * 32 + sig.size() + 32);
    append(out, signer::uint256Bytes(srcChainID));
    append(out, signer::uint256Bytes(totalBacking));
    append(out, signer::uint256Bytes(timestamp));
    appendBytesArg(out, 4 * 32, sig);
    return out;
}

}  // namespace relay
