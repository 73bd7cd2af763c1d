#include "relay/rlp.h"

namespace relay {
namespace {

// Minimal big-endian bytes of v (none for zero).
base::Bytes minimalBytes(std::uint64_t v) {
    base::Bytes out;
    for (int shift = 56; shift >= 0; shift -= 8) {
        auto b = static_cast<std::uint8_t>(v >> shift);
        if (b != 0 || !out.empty()) out.push_back(b);
    }
    return out;
}

// The prefix of a string (offset 0x80) or list (offset 0xC0) whose payload is n bytes long.
base::Bytes lengthPrefix(std::uint8_t offset, std::size_t n) {
    if (n <= 55) return {static_cast<std::uint8_t>(offset + n)};
    base::Bytes len = minimalBytes(n);
    base::Bytes out{static_cast<std::uint8_t>(offset + 55 + len.size())};
    out.insert(out.end(), len.begin(), len.end());
    return out;
}

}  // namespace

base::Bytes rlpEncodeUint(std::uint64_t v) {
    return rlpEncodeBytes(minimalBytes(v));
}

base::Bytes rlpEncodeBigInt(const base::BigInt& v) {
    return rlpEncodeBytes(base::BigIntToBytes(v < 0 ? base::BigInt(-v) : v));
}

base::Bytes rlpEncodeBytes(base::ByteView b) {
    if (b.size() == 1 && b[0] < 0x80) return {b[0]};
    base::Bytes out = lengthPrefix(0x80, b.size());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

base::Bytes rlpEncodeList(const std::vector<base::Bytes>& items) {
    std::size_t n = 0;
    for (const auto& item : items)
        n += item.size();
    base::Bytes out = lengthPrefix(0xC0, n);
    out.reserve(out.size() + n);
    for (const auto& item : items)
        out.insert(out.end(), item.begin(), item.end());
    return out;
}

base::Bytes rlpEncodeTx(std::uint64_t nonce,
                        const base::BigInt& gasPrice,
                        std::uint64_t gasLimit,
                        base::ByteView to,
                        const base::BigInt& value,
                        base::ByteView data,
                        std::uint64_t chainID) {
    return rlpEncodeList({
        rlpEncodeUint(nonce),
        rlpEncodeBigInt(gasPrice),
        rlpEncodeUint(gasLimit),
        rlpEncodeBytes(to),
        rlpEncodeBigInt(value),
        rlpEncodeBytes(data),
        rlpEncodeUint(chainID),
        rlpEncodeBytes({}),
        rlpEncodeBytes({}),
    });
}

}  // namespace relay
