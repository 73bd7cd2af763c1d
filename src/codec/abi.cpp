#include "codec/abi.h"

#include <span>

#include "base/log.h"
#include "codec/endian.h"

namespace codec {
namespace {

// A new word of zero bytes at the end of to.
std::span<std::uint8_t> appendWord(base::Bytes& to) {
    to.resize(to.size() + kWordSize, 0);
    return std::span(to).last(kWordSize);
}

}  // namespace

bool FitsUint256(const std::optional<base::BigInt>& n) {
    return !n || BigEndianLen(*n) <= kWordSize;
}

void Uint256Bytes(base::Bytes& to, const std::optional<base::BigInt>& n) {
    if (n) {
        Uint256Bytes(to, *n);
    } else {
        appendWord(to);
    }
}

void Uint256Bytes(base::Bytes& to, const base::BigInt& n) {
    if (BigEndianLen(n) > kWordSize) base::Panic("Uint256Bytes: value wider than 256 bits");
    PutBigEndian(appendWord(to), n);
}

void Uint256Bytes(base::Bytes& to, std::uint64_t n) {
    std::span<std::uint8_t> word = appendWord(to);
    for (std::size_t i = 0; i < 8; ++i)
        word[kWordSize - 1 - i] = static_cast<std::uint8_t>(n >> (8 * i));
}

void LeftPad(base::Bytes& to, base::ByteView b, std::size_t n) {
    if (b.size() > n) base::Panic(fmt::format("LeftPad: {} bytes do not fit in {}", b.size(), n));
    to.insert(to.end(), n - b.size(), 0);
    to.insert(to.end(), b.begin(), b.end());
}

void RightPad(base::Bytes& to, base::ByteView b, std::size_t align) {
    to.insert(to.end(), b.begin(), b.end());
    if (const std::size_t rem = b.size() % align; rem != 0) to.insert(to.end(), align - rem, 0);
}

void ABIEncodeBytes32Tag(base::Bytes& to, std::string_view tag) {
    if (tag.size() > kWordSize) base::Panic("ABIEncodeBytes32Tag: tag longer than 32 bytes");
    RightPad(to, base::AsBytes(tag), kWordSize);
    if (tag.empty()) appendWord(to);
}

void ABIEncodeBytes(base::Bytes& to, base::ByteView b) {
    Uint256Bytes(to, static_cast<std::uint64_t>(b.size()));
    RightPad(to, b, kWordSize);
}

}  // namespace codec
