#include "relay/rlp.h"

#include "codec/rlp.h"

namespace relay {

base::Bytes RlpEncodeTx(std::uint64_t nonce,
                        const base::BigInt& gasPrice,
                        std::uint64_t gasLimit,
                        base::ByteView to,
                        const base::BigInt& value,
                        base::ByteView data,
                        std::uint64_t chainID) {
    constexpr std::size_t kEmptySignature = 2;  // r and s, one byte each
    const std::size_t payload = codec::RlpUintLen(nonce) + codec::RlpBigIntLen(gasPrice) +
                                codec::RlpUintLen(gasLimit) + codec::RlpStringLen(to) +
                                codec::RlpBigIntLen(value) + codec::RlpStringLen(data) +
                                codec::RlpUintLen(chainID) + kEmptySignature;
    base::Bytes out;
    out.reserve(codec::RlpListHeaderLen(payload) + payload);
    codec::RlpEncodeListHeader(out, payload);
    codec::RlpEncodeUint(out, nonce);
    codec::RlpEncodeBigInt(out, gasPrice);
    codec::RlpEncodeUint(out, gasLimit);
    codec::RlpEncodeString(out, to);
    codec::RlpEncodeBigInt(out, value);
    codec::RlpEncodeString(out, data);
    codec::RlpEncodeUint(out, chainID);
    codec::RlpEncodeString(out, {});
    codec::RlpEncodeString(out, {});
    return out;
}

}  // namespace relay
