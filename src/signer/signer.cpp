#include "signer/signer.h"

#include "codec/abi.h"

namespace signer {
namespace {

constexpr std::string_view kEthMessagePrefix =
    "\x19"
    "Ethereum Signed Message:\n32";

}  // namespace

base::Bytes PackDeposit(std::uint64_t srcChainID,
                        std::uint64_t nonce,
                        const base::Address& recipient,
                        const std::optional<base::BigInt>& amount) {
    base::Bytes msg;
    msg.reserve(5 * codec::kWordSize);
    codec::ABIEncodeBytes32Tag(msg, "DEPOSIT");
    codec::Uint256Bytes(msg, srcChainID);
    codec::Uint256Bytes(msg, nonce);
    codec::LeftPad(msg, recipient, codec::kWordSize);
    codec::Uint256Bytes(msg, amount);
    return msg;
}

base::Bytes PackBacking(std::uint64_t srcChainID,
                        const std::optional<base::BigInt>& totalBacking,
                        std::uint64_t timestamp) {
    base::Bytes msg;
    msg.reserve(4 * codec::kWordSize);
    codec::ABIEncodeBytes32Tag(msg, "BACKING");
    codec::Uint256Bytes(msg, srcChainID);
    codec::Uint256Bytes(msg, totalBacking);
    codec::Uint256Bytes(msg, timestamp);
    return msg;
}

base::Hash32 AttestationDigest(base::ByteView message) {
    const base::Hash32 msgHash = crypto::Keccak256({message});
    return crypto::Keccak256({base::AsBytes(kEthMessagePrefix), msgHash});
}

base::Result<Signer> NewSigner(base::ByteView keyBytes) {
    if (keyBytes.size() != 32) {
        return base::Failf("signer: key must be 32 bytes, got {}", keyBytes.size());
    }
    auto key = crypto::ToECDSA(keyBytes);
    if (!key) return base::FailWrap(std::move(key.error()), "signer: invalid key");
    Signer s;
    s.key_.emplace(std::move(*key));
    return s;
}

base::Address Signer::Address() const {
    if (!key_) return thresholdAddress();
    return crypto::PubkeyToAddress(key_->Public);
}

base::Result<base::Bytes> Signer::SignDeposit(std::uint64_t srcChainID,
                                              std::uint64_t nonce,
                                              const base::Address& recipient,
                                              const std::optional<base::BigInt>& amount) const {
    // The word would have to drop high bits, and a signed message must say what it means.
    if (!codec::FitsUint256(amount)) return base::Failf("signer: amount does not fit in 256 bits");
    return signEthMessage(PackDeposit(srcChainID, nonce, recipient, amount));
}

base::Result<base::Bytes> Signer::SignBacking(std::uint64_t srcChainID,
                                              const std::optional<base::BigInt>& totalBacking,
                                              std::uint64_t timestamp) const {
    if (!codec::FitsUint256(totalBacking)) {
        return base::Failf("signer: total backing does not fit in 256 bits");
    }
    return signEthMessage(PackBacking(srcChainID, totalBacking, timestamp));
}

base::Result<base::Bytes> Signer::signEthMessage(base::ByteView data) const {
    const base::Hash32 ethHash = AttestationDigest(data);
    if (!key_) return hook_ ? signCosigned(data, ethHash) : signThreshold(ethHash);
    return signSingleKey(ethHash);
}

base::Result<base::Bytes> Signer::signSingleKey(const base::Hash32& hash) const {
    auto sig = crypto::Sign(hash, *key_);
    if (!sig) return base::FailWrap(std::move(sig.error()), "signer: sign");
    (*sig)[crypto::kRecoveryIDOffset] += 27;
    return sig;
}

}  // namespace signer
