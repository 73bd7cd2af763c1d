#include "signer/transaction.h"

#include "codec/rlp.h"
#include "crypto/crypto.h"
#include "signer/signer.h"

namespace signer {

base::Result<base::Bytes> ReplaceEIP155Sig(base::ByteView unsignedRLP,
                                           std::uint64_t v,
                                           const base::BigInt& r,
                                           const base::BigInt& ss) {
    auto items = codec::RlpDecodeList(unsignedRLP);
    if (!items) return base::FailWrap(std::move(items.error()), "decode unsigned tx");
    if (items->size() < 9)
        return base::Failf("unsigned tx has {} fields, expected 9", items->size());

    std::size_t payload = codec::RlpUintLen(v) + codec::RlpBigIntLen(r) + codec::RlpBigIntLen(ss);
    for (std::size_t i = 0; i < 6; ++i)
        payload += (*items)[i].size();

    base::Bytes out;
    out.reserve(codec::RlpListHeaderLen(payload) + payload);
    codec::RlpEncodeListHeader(out, payload);
    for (std::size_t i = 0; i < 6; ++i)
        out.insert(out.end(), (*items)[i].begin(), (*items)[i].end());
    codec::RlpEncodeUint(out, v);
    codec::RlpEncodeBigInt(out, r);
    codec::RlpEncodeBigInt(out, ss);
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
    return ReplaceEIP155Sig(unsignedRLP, v, r, s);
}

}  // namespace signer
