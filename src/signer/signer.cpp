#include "signer/signer.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "base/log.h"

namespace signer {
namespace {

constexpr std::size_t kWord = 32;
constexpr std::string_view kEthMessagePrefix =
    "\x19"
    "Ethereum Signed Message:\n32";

void putUint256(const base::BigInt& n, std::span<std::uint8_t> word) {
    if (secp256k1::byteLen(n) > kWord) base::Panic("uint256Bytes: value wider than 256 bits");
    secp256k1::fillBytes(n, word);
}

void putUint64(std::uint64_t n, std::span<std::uint8_t> word) {
    std::memset(word.data(), 0, kWord);
    for (int i = 0; i < 8; ++i)
        word[kWord - 1 - i] = static_cast<std::uint8_t>(n >> (8 * i));
}

void putOptional(const std::optional<base::BigInt>& n, std::span<std::uint8_t> word) {
    if (n) {
        putUint256(*n, word);
    } else {
        std::memset(word.data(), 0, kWord);
    }
}

void putTag(std::string_view tag, std::span<std::uint8_t> word) {
    if (tag.size() > kWord) base::Panic("abiEncodeBytes32Tag: tag longer than 32 bytes");
    std::memset(word.data(), 0, kWord);
    std::copy(tag.begin(), tag.end(), word.begin());
}

std::span<std::uint8_t> word(base::Bytes& msg, std::size_t i) {
    return std::span(msg).subspan(i * kWord, kWord);
}

}  // namespace

base::Bytes uint256Bytes(const std::optional<base::BigInt>& n) {
    base::Bytes out(kWord);
    putOptional(n, out);
    return out;
}

base::Bytes uint256Bytes(const base::BigInt& n) {
    base::Bytes out(kWord);
    putUint256(n, out);
    return out;
}

base::Bytes uint256Bytes(std::uint64_t n) {
    base::Bytes out(kWord);
    putUint64(n, out);
    return out;
}

bool fitsUint256(const std::optional<base::BigInt>& n) {
    return !n || secp256k1::byteLen(*n) <= kWord;
}

base::Bytes leftPad(base::ByteView b, std::size_t n) {
    if (b.size() > n) base::Panic(fmt::format("leftPad: {} bytes do not fit in {}", b.size(), n));
    base::Bytes out(n);
    std::copy(b.begin(), b.end(), out.end() - static_cast<std::ptrdiff_t>(b.size()));
    return out;
}

base::Bytes abiEncodeBytes32Tag(std::string_view tag) {
    base::Bytes out(kWord);
    putTag(tag, out);
    return out;
}

base::Bytes packDeposit(std::uint64_t srcChainID,
                        std::uint64_t nonce,
                        const base::Address& recipient,
                        const std::optional<base::BigInt>& amount) {
    base::Bytes msg(5 * kWord);
    putTag("DEPOSIT", word(msg, 0));
    putUint64(srcChainID, word(msg, 1));
    putUint64(nonce, word(msg, 2));
    std::memcpy(msg.data() + 4 * kWord - recipient.size(), recipient.data(), recipient.size());
    putOptional(amount, word(msg, 4));
    return msg;
}

base::Bytes packBacking(std::uint64_t srcChainID,
                        const std::optional<base::BigInt>& totalBacking,
                        std::uint64_t timestamp) {
    base::Bytes msg(4 * kWord);
    putTag("BACKING", word(msg, 0));
    putUint64(srcChainID, word(msg, 1));
    putOptional(totalBacking, word(msg, 2));
    putUint64(timestamp, word(msg, 3));
    return msg;
}

base::Hash32 attestationDigest(base::ByteView message) {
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
    if (!fitsUint256(amount)) return base::Failf("signer: amount does not fit in 256 bits");
    return signEthMessage(packDeposit(srcChainID, nonce, recipient, amount));
}

base::Result<base::Bytes> Signer::SignBacking(std::uint64_t srcChainID,
                                              const std::optional<base::BigInt>& totalBacking,
                                              std::uint64_t timestamp) const {
    if (!fitsUint256(totalBacking)) {
        return base::Failf("signer: total backing does not fit in 256 bits");
    }
    return signEthMessage(packBacking(srcChainID, totalBacking, timestamp));
}

base::Result<base::Bytes> Signer::signEthMessage(base::ByteView data) const {
    const base::Hash32 ethHash = attestationDigest(data);
    if (!key_) return signThreshold(ethHash);
    return signSingleKey(ethHash);
}

base::Result<base::Bytes> Signer::signSingleKey(const base::Hash32& hash) const {
    auto sig = crypto::Sign(hash, *key_);
    if (!sig) return base::FailWrap(std::move(sig.error()), "signer: sign");
    (*sig)[crypto::kRecoveryIDOffset] += 27;
    return sig;
}

}  // namespace signer
