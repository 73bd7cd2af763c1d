/*
 * Does the proofs' group arithmetic by reducing bn scalars mod q, writing them as 32 big-endian
 * bytes and handing them to libsecp256k1. The library's key type cannot hold the identity, so
 * identity_ stands for it, and key_ means something only while that flag is false; operations on
 * points therefore test the flag before they use key_. Secret scalars go through ScalarBytes,
 * which wipes itself, and public ones through plain byte buffers. A library failure that the
 * identity cannot explain ends the process through die.
 */
#include "crypto/zk/curve.h"

#include <openssl/bn.h>
#include <openssl/rand.h>
#include <secp256k1_ecdh.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/paillier/params.h"
#include "crypto/secp256k1/secp256.h"

namespace crypto::zk {
namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "zk curve: %s\n", what);
    std::abort();
}

// A scalar in [0, q) as libsecp256k1's 32 bytes, wiped when it goes.
struct ScalarBytes {
    std::array<std::uint8_t, 32> b{};
    ~ScalarBytes() { base::SecureZero(b.data(), b.size()); }
    // Folds all 32 bytes together without an early exit, so the time does not tell where a
    // secret's first nonzero byte lies.
    bool IsZero() const {
        std::uint8_t acc = 0;
        for (auto x : b)
            acc |= x;
        return acc == 0;
    }
};

void scalarOf(const bn::Secret& k, ScalarBytes& out) {
    // The reduced value is below q and so fits 32 bytes. Filling the caller's buffer leaves no
    // second copy here to wipe.
    bn::Mod(k, paillier::CurveOrder()).WriteFixed(out.b);
}

}  // namespace

Point Point::Generator() {
    // Built once, on first use, as 1·G: the scalar is big-endian, so its last byte is the one set.
    static const Point g = [] {
        ScalarBytes one;
        one.b[31] = 1;
        Point p;
        if (!secp256k1_ec_pubkey_create(secp256k1::Context(), &p.key_, one.b.data())) {
            die("generator");
        }
        p.identity_ = false;
        return p;
    }();
    return g;
}

std::optional<Point> Point::Parse(base::ByteView compressed) {
    // The length is tested first, so an empty input is never indexed, and the library's 65-byte
    // forms are kept out.
    if (compressed.size() != 33 || (compressed[0] != 0x02 && compressed[0] != 0x03)) {
        return std::nullopt;
    }
    Point p;
    if (!secp256k1_ec_pubkey_parse(secp256k1::Context(), &p.key_, compressed.data(), 33)) {
        return std::nullopt;
    }
    p.identity_ = false;
    return p;
}

Point Point::BaseMul(const bn::Secret& k) {
    ScalarBytes s;
    scalarOf(k, s);
    Point p;
    // A zero scalar is the only one libsecp256k1 refuses: the identity.
    if (secp256k1_ec_pubkey_create(secp256k1::Context(), &p.key_, s.b.data())) p.identity_ = false;
    return p;
}

Point Point::BaseMulRandom(bn::Secret& k) {
    ScalarBytes s;
    // 32 random bytes until they are a scalar in [1, q): uniform there, and no reduction of a
    // secret; a draw fails with chance about 2^-128.
    do {
        // Going on with unfilled bytes could make the nonce guessable, which would give away the
        // secret it masks, so a failed draw is fatal.
        if (RAND_priv_bytes(s.b.data(), static_cast<int>(s.b.size())) != 1) die("random");
    } while (!secp256k1_ec_seckey_verify(secp256k1::Context(), s.b.data()));
    Point p;
    // The loop has already accepted this scalar, so a failure here cannot mean the identity,
    // unlike in BaseMul.
    if (!secp256k1_ec_pubkey_create(secp256k1::Context(), &p.key_, s.b.data())) die("nonce");
    p.identity_ = false;
    k = bn::Secret::FromBytes(s.b);
    return p;
}

Point Point::BaseMul(const bn::Int& k) {
    base::Bytes s;
    // Pads on the left to the width the library reads: 5 becomes 31 zero bytes and 05.
    bn::Mod(k, paillier::CurveOrder()).AppendFixed(s, 32);
    Point p;
    if (secp256k1_ec_pubkey_create(secp256k1::Context(), &p.key_, s.data())) p.identity_ = false;
    return p;
}

std::array<std::uint8_t, 33> Point::Encode() const {
    if (identity_) die("the identity has no encoding");
    std::array<std::uint8_t, 33> out{};
    std::size_t len = out.size();
    if (!secp256k1_ec_pubkey_serialize(secp256k1::Context(), out.data(), &len, &key_,
                                       SECP256K1_EC_COMPRESSED)) {
        die("serialize");
    }
    return out;
}

Point Point::Mul(const bn::Int& k) const {
    if (identity_) return Point();
    base::Bytes s;
    bn::Mod(k, paillier::CurveOrder()).AppendFixed(s, 32);
    // tweak_mul works in place, so it gets a copy and this point stays unchanged.
    Point p = *this;
    // Variable time, for public scalars; tweak_mul refuses only zero, whose product is the
    // identity.
    if (!secp256k1_ec_pubkey_tweak_mul(secp256k1::Context(), &p.key_, s.data())) return Point();
    return p;
}

namespace {

// ECDH's hash hook, made to hand back the shared point itself: 04 ‖ x ‖ y.
int copyPoint(unsigned char* out, const unsigned char* x32, const unsigned char* y32, void*) {
    out[0] = 0x04;
    std::memcpy(out + 1, x32, 32);
    std::memcpy(out + 33, y32, 32);
    // Nonzero tells secp256k1_ecdh that the hook succeeded. The library's default hook would
    // return a hash, from which the point could not be rebuilt.
    return 1;
}

}  // namespace

Point Point::Mul(const bn::Secret& k) const {
    if (identity_) return Point();
    ScalarBytes s;
    scalarOf(k, s);
    // secp256k1_ecdh refuses a zero scalar, which would end in die below, so k ≡ 0 mod q is
    // answered here.
    if (s.IsZero()) return Point();
    // ECDH's multiplication is the library's constant-time one for a secret scalar.
    std::array<std::uint8_t, 65> shared{};
    if (!secp256k1_ecdh(secp256k1::Context(), shared.data(), &key_, s.b.data(), copyPoint,
                        nullptr)) {
        die("scalar multiplication");
    }
    Point p;
    if (!secp256k1_ec_pubkey_parse(secp256k1::Context(), &p.key_, shared.data(), shared.size())) {
        die("scalar multiplication result");
    }
    p.identity_ = false;
    return p;
}

Point operator+(const Point& a, const Point& b) {
    if (a.identity_) return b;
    if (b.identity_) return a;
    const secp256k1_pubkey* both[2] = {&a.key_, &b.key_};
    Point p;
    // combine refuses only a sum at infinity.
    if (secp256k1_ec_pubkey_combine(secp256k1::Context(), &p.key_, both, 2)) p.identity_ = false;
    return p;
}

bool operator==(const Point& a, const Point& b) {
    // With an identity on either side only the flags are compared: two identities are equal, and
    // an identity equals no other point.
    if (a.identity_ || b.identity_) return a.identity_ == b.identity_;
    return secp256k1_ec_pubkey_cmp(secp256k1::Context(), &a.key_, &b.key_) == 0;
}

std::optional<bn::Secret> ScalarMulAdd(const bn::Secret& a, const bn::Int& e, const bn::Secret& x) {
    // Wider values would not fit the 32-byte buffers. Nothing is reduced here, so a value from q
    // up to 2^256 passes this test and is refused by the library calls below.
    if (BN_num_bits(a.Raw()) > 256 || BN_num_bits(x.Raw()) > 256 || e.IsNegative() ||
        e.Bits() > 256) {
        return std::nullopt;
    }
    ScalarBytes z, alpha, factor;
    x.WriteFixed(z.b);
    a.WriteFixed(alpha.b);
    base::Bytes eb;
    e.AppendFixed(eb, factor.b.size());
    std::copy(eb.begin(), eb.end(), factor.b.begin());
    const secp256k1_context* ctx = secp256k1::Context();
    // z holds x, then e·x, then e·x + a: for x = 2, e = 3, a = 5 it goes 2, 6, 11. The first call
    // is needed because tweak_add alone would accept a zero a.
    if (!secp256k1_ec_seckey_verify(ctx, alpha.b.data()) ||
        !secp256k1_ec_seckey_tweak_mul(ctx, z.b.data(), factor.b.data()) ||
        !secp256k1_ec_seckey_tweak_add(ctx, z.b.data(), alpha.b.data())) {
        return std::nullopt;
    }
    return bn::Secret::FromBytes(z.b);
}

}  // namespace crypto::zk
