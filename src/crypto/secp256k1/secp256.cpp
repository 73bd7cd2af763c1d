#include "crypto/secp256k1/secp256.h"

#include <secp256k1_recovery.h>

#include <cstring>
#include <string>

#include "base/log.h"
#include "codec/endian.h"
#include "crypto/secp256k1/curve.h"

namespace secp256k1 {

const base::Error ErrInvalidMsgLen = base::Error::Sentinel("invalid message length, need 32 bytes");
const base::Error ErrInvalidKey = base::Error::Sentinel("invalid private key");
const base::Error ErrSignFailed = base::Error::Sentinel("signing failed");

namespace {

// Callers keep ordinary input away from the library's checks, so a report from it means a
// broken caller or a broken library: nothing to recover from.
void illegalCallback(const char* msg, void*) {
    base::Panic(std::string("illegal argument: ") + msg);
}

void errorCallback(const char* msg, void*) {
    base::Panic(std::string("internal error: ") + msg);
}

secp256k1_context* secp256k1_context_create_sign_verify() {
    // Every context of this library version signs and verifies; the flag is the only one
    // it still takes.
    return secp256k1_context_create(SECP256K1_CONTEXT_NONE);
}

secp256k1_context* newContext() {
    secp256k1_context* ctx = secp256k1_context_create_sign_verify();
    secp256k1_context_set_illegal_callback(ctx, illegalCallback, nullptr);
    secp256k1_context_set_error_callback(ctx, errorCallback, nullptr);
    return ctx;
}

// Built during static initialisation, before main and so before any thread, and never
// destroyed: later calls only read it.
[[maybe_unused]] const secp256k1_context* const kContext = Context();

}  // namespace

const secp256k1_context* Context() {
    static const secp256k1_context* const ctx = newContext();
    return ctx;
}

base::Result<base::Bytes> Sign(base::ByteView msg, base::ByteView seckey) {
    if (msg.size() != 32) return base::Fail(ErrInvalidMsgLen);
    if (seckey.size() != 32) return base::Fail(ErrInvalidKey);
    const secp256k1_context* ctx = Context();
    if (secp256k1_ec_seckey_verify(ctx, seckey.data()) != 1) return base::Fail(ErrInvalidKey);

    secp256k1_ecdsa_recoverable_signature sig;
    if (secp256k1_ecdsa_sign_recoverable(ctx, &sig, msg.data(), seckey.data(),
                                         secp256k1_nonce_function_rfc6979, nullptr) == 0) {
        return base::Fail(ErrSignFailed);
    }
    base::Bytes out(65);
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out.data(), &recid, &sig);
    out[64] = static_cast<std::uint8_t>(recid);
    return out;
}

int secp256k1_ext_scalar_mul(const secp256k1_context* ctx,
                             std::uint8_t point[64],
                             const std::uint8_t scalar[32]) {
    secp256k1_pubkey pub;
    // The base point takes the library's generator multiplication; any other point is
    // parsed (which checks that it lies on the curve) and multiplied by the scalar.
    const BitCurve& c = S256();
    std::uint8_t g[64];
    codec::PutBigEndian(std::span(g, 32), c.Gx);
    codec::PutBigEndian(std::span(g + 32, 32), c.Gy);
    if (std::memcmp(point, g, 64) == 0) {
        if (secp256k1_ec_pubkey_create(ctx, &pub, scalar) != 1) return 0;
    } else {
        std::uint8_t in[65];
        in[0] = 0x04;
        std::memcpy(in + 1, point, 64);
        if (secp256k1_ec_pubkey_parse(ctx, &pub, in, sizeof in) != 1) return 0;
        if (secp256k1_ec_pubkey_tweak_mul(ctx, &pub, scalar) != 1) return 0;
    }
    std::uint8_t out[65];
    size_t outLen = sizeof out;
    secp256k1_ec_pubkey_serialize(ctx, out, &outLen, &pub, SECP256K1_EC_UNCOMPRESSED);
    std::memcpy(point, out + 1, 64);
    return 1;
}

}  // namespace secp256k1
