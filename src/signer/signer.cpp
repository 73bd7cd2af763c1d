#include "signer/signer.h"

#include <algorithm>

#include "codec/abi.h"

namespace signer {
namespace {

constexpr std::string_view kEthMessagePrefix =
    "\x19"
    "Ethereum Signed Message:\n32";

// The backing message's words, in order: what PackBacking writes and UnpackBacking reads.
constexpr std::string_view kBackingTag = "BACKING";
enum BackingWord : std::size_t { kTagWord, kChainWord, kTotalWord, kTimeWord, kBackingWords };

base::ByteView word(base::ByteView message, BackingWord w) {
    return message.subspan(w * codec::kWordSize, codec::kWordSize);
}

// The word's value when it fits 64 bits.
std::optional<std::uint64_t> wordU64(base::ByteView w) {
    const std::size_t high = codec::kWordSize - 8;
    if (!std::all_of(w.begin(), w.begin() + high, [](std::uint8_t b) { return b == 0; })) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (std::size_t i = high; i < codec::kWordSize; ++i)
        v = (v << 8) | w[i];
    return v;
}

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
    msg.reserve(kBackingWords * codec::kWordSize);
    codec::ABIEncodeBytes32Tag(msg, kBackingTag);  // kTagWord
    codec::Uint256Bytes(msg, srcChainID);          // kChainWord
    codec::Uint256Bytes(msg, totalBacking);        // kTotalWord
    codec::Uint256Bytes(msg, timestamp);           // kTimeWord
    return msg;
}

std::optional<BackingFields> UnpackBacking(base::ByteView message) {
    if (message.size() != kBackingWords * codec::kWordSize) return std::nullopt;
    base::Bytes tag;
    codec::ABIEncodeBytes32Tag(tag, kBackingTag);
    if (!std::equal(tag.begin(), tag.end(), word(message, kTagWord).begin())) return std::nullopt;
    const auto chain = wordU64(word(message, kChainWord));
    const auto timestamp = wordU64(word(message, kTimeWord));
    if (!chain || !timestamp) return std::nullopt;
    return BackingFields{*chain, base::BigIntFromBytes(word(message, kTotalWord)), *timestamp};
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
    if (!key_) return cosign_ ? signCosigned(data, ethHash) : signThreshold(ethHash);
    return signSingleKey(ethHash);
}

base::Result<base::Bytes> Signer::signSingleKey(const base::Hash32& hash) const {
    auto sig = crypto::Sign(hash, *key_);
    if (!sig) return base::FailWrap(std::move(sig.error()), "signer: sign");
    (*sig)[crypto::kRecoveryIDOffset] += 27;
    return sig;
}

}  // namespace signer
