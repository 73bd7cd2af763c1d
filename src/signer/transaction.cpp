#include "signer/transaction.h"

#include <limits>

#include "crypto/crypto.h"
#include "signer/signer.h"

namespace signer {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The big-endian value of the n (1 to 8) bytes at data[1..n], or nothing when data is short.
bool lengthField(base::ByteView data, std::size_t n, std::uint64_t& out) {
    if (data.size() < 1 + n) return false;
    out = 0;
    for (std::size_t i = 1; i <= n; ++i)
        out = (out << 8) | data[i];
    return true;
}

std::uint64_t addSaturating(std::uint64_t a, std::uint64_t b) {
    return b > kMax - a ? kMax : a + b;
}

// The signer sits below the relay and so encodes its three items with these few lines rather
// than with the relay's encoder; the rules are the same.
void appendLengthPrefix(base::Bytes& out, std::uint8_t offset, std::size_t n) {
    if (n <= 55) {
        out.push_back(static_cast<std::uint8_t>(offset + n));
        return;
    }
    std::uint8_t len[8];
    std::size_t k = 0;
    for (std::size_t v = n; v != 0; v >>= 8)
        len[k++] = static_cast<std::uint8_t>(v);
    out.push_back(static_cast<std::uint8_t>(offset + 55 + k));
    while (k != 0)
        out.push_back(len[--k]);
}

base::Bytes encodeString(base::ByteView b) {
    base::Bytes out;
    if (b.size() == 1 && b[0] < 0x80) return {b[0]};
    appendLengthPrefix(out, 0x80, b.size());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

base::Bytes encodeUint(std::uint64_t v) {
    std::uint8_t be[8];
    std::size_t k = 0;
    for (std::uint64_t x = v; x != 0; x >>= 8)
        be[7 - k++] = static_cast<std::uint8_t>(x);
    return encodeString(base::ByteView(be + 8 - k, k));
}

}  // namespace

std::uint64_t rlpItemLen(base::ByteView data) {
    if (data.empty()) return 0;
    const std::uint8_t p = data[0];
    if (p < 0x80) return 1;
    if (p <= 0xB7) return 1 + (p - 0x80);
    if (p < 0xC0 || p >= 0xF8) {
        const std::size_t n = p < 0xC0 ? p - 0xB7 : p - 0xF7;
        std::uint64_t len = 0;
        // Missing length bytes: report at least what the prefix claims, more than data holds.
        if (!lengthField(data, n, len)) return 1 + n;
        return addSaturating(1 + n, len);
    }
    return 1 + (p - 0xC0);
}

base::Result<std::vector<base::Bytes>> rlpDecodeList(base::ByteView data) {
    if (data.empty()) return base::Failf("empty RLP");
    const std::uint8_t p = data[0];
    if (p < 0xC0) return base::Failf("not an RLP list: prefix 0x{:x}", p);

    std::size_t header = 1;
    std::uint64_t payloadLen = p - 0xC0;
    if (p >= 0xF8) {
        const std::size_t n = p - 0xF7;
        if (!lengthField(data, n, payloadLen)) {
            return base::Failf("RLP list length of {} bytes runs past the end ({} bytes left)", n,
                               data.size() - 1);
        }
        header = 1 + n;
    }
    const std::size_t left = data.size() - header;
    if (payloadLen > left) {
        return base::Failf("RLP list of {} bytes runs past the end ({} bytes left)", payloadLen,
                           left);
    }

    base::ByteView payload = data.subspan(header, static_cast<std::size_t>(payloadLen));
    std::vector<base::Bytes> items;
    while (!payload.empty()) {
        const std::uint64_t n = rlpItemLen(payload);
        if (n > payload.size()) {
            return base::Failf(
                "RLP item {} of {} bytes runs past the end of its list ({} bytes left)",
                items.size(), n, payload.size());
        }
        const base::ByteView item = payload.first(static_cast<std::size_t>(n));
        items.emplace_back(item.begin(), item.end());
        payload = payload.subspan(static_cast<std::size_t>(n));
    }
    return items;
}

base::Result<base::Bytes> replaceEIP155Sig(base::ByteView unsignedRLP,
                                           std::uint64_t v,
                                           const base::BigInt& r,
                                           const base::BigInt& ss) {
    auto items = rlpDecodeList(unsignedRLP);
    if (!items) return base::FailWrap(std::move(items.error()), "decode unsigned tx");
    if (items->size() < 9)
        return base::Failf("unsigned tx has {} fields, expected 9", items->size());

    const base::Bytes vItem = encodeUint(v);
    const base::Bytes rItem = encodeString(base::BigIntToBytes(r));
    const base::Bytes sItem = encodeString(base::BigIntToBytes(ss));
    std::size_t payload = vItem.size() + rItem.size() + sItem.size();
    for (std::size_t i = 0; i < 6; ++i)
        payload += (*items)[i].size();

    base::Bytes out;
    out.reserve(payload + 9);
    appendLengthPrefix(out, 0xC0, payload);
    for (std::size_t i = 0; i < 6; ++i)
        out.insert(out.end(), (*items)[i].begin(), (*items)[i].end());
    for (const auto* item : {&vItem, &rItem, &sItem})
        out.insert(out.end(), item->begin(), item->end());
    return out;
}

base::Result<base::Bytes> Signer::SignTransaction(base::ByteView unsignedRLP,
                                                  std::uint64_t chainID) const {
    if (!key_) {
        return base::Failf(
            "signer: transaction signing requires single-key mode (use Relay.txKey for "
            "threshold)");
    }
    const base::Hash32 txHash = crypto::Keccak256({unsignedRLP});
    auto sig = crypto::Sign(txHash, *key_);
    if (!sig) return base::FailWrap(std::move(sig.error()), "signer: sign tx");
    const base::ByteView view(*sig);
    const base::BigInt r = base::BigIntFromBytes(view.subspan(0, 32));
    const base::BigInt s = base::BigIntFromBytes(view.subspan(32, 32));
    // Unsigned 64-bit arithmetic, wrapping as the chain id's own type does.
    const std::uint64_t v = chainID * 2 + (*sig)[crypto::kRecoveryIDOffset] + 35;
    return replaceEIP155Sig(unsignedRLP, v, r, s);
}

}  // namespace signer
