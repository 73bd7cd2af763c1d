#include <openssl/bn.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/paillier/params.h"
#include "crypto/zk/codec.h"
#include "crypto/zk/sigma_internal.h"

namespace crypto::zk::sigma {
namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "zk: %s\n", what);
    std::abort();
}

}  // namespace

const bn::Int& ChallengeBound() {
    static const bn::Int b = bn::Int::Pow2(paillier::kChallengeBits);
    return b;
}

bn::Int Challenge(const Transcript& t) {
    return t.ChallengeSymmetric("e", 0, ChallengeBound());
}

Transcript NewRangeTranscript(std::string_view domain,
                              const ProofContext& ctx,
                              const bn::Int& n0,
                              SecretRange range) {
    Transcript t = NewTranscript(domain, ctx);
    t.AppendU64(range.Label, range.Bits);
    t.AppendU64("epsilon", paillier::kEpsilon);
    t.AppendInt("N0", n0);
    return t;
}

const paillier::PedersenParams& VerifierParams(const ProofContext& ctx) {
    if (!ctx.Verifier) die("proof context without the verifier's parameters");
    return *ctx.Verifier;
}

const bn::Int& SlackBound() {
    static const bn::Int b = bn::Int::Pow2(paillier::kEll + paillier::kEpsilon);
    return b;
}

bn::Int ResponseBound(unsigned bits) {
    return bn::Int::Pow2(bits + paillier::kEpsilon) +
           bn::Int::Pow2(bits + paillier::kChallengeBits);
}

bn::Int Scaled(unsigned bits, const bn::Int& m) {
    return bn::ShiftLeft(m, bits);
}

bn::Int MaskedBound(unsigned bits, const paillier::PedersenParams& v) {
    return Scaled(bits + paillier::kEpsilon + 1, v.N());
}

bn::Int ISqrt(const bn::Int& n) {
    if (n.IsNegative()) die("square root of a negative number");
    if (n.IsZero()) return n;
    // Newton's iteration from above: x starts at 2^⌈bits/2⌉ >= √n and falls to ⌊√n⌋.
    bn::Int x = bn::Int::Pow2(static_cast<unsigned>((n.Bits() + 1) / 2));
    BN_CTX* ctx = BN_CTX_new();
    if (!ctx) die("out of memory");
    for (;;) {
        bn::Int q;
        if (BN_div(q.Raw(), nullptr, n.Raw(), x.Raw(), ctx) != 1) die("division");
        bn::Int y = bn::ShiftRight(x + q, 1);
        if (y >= x) break;
        x = std::move(y);
    }
    BN_CTX_free(ctx);
    return x;
}

Committer::Committer(const paillier::PedersenParams& params)
    : n_(params.NModulus()), s_(params.S(), params.NModulus()), t_(params.T(), params.NModulus()) {}

bn::Int Committer::Commit(const bn::Secret& x, const bn::Secret& y) const {
    return bn::ModMul(s_.Pow(x), t_.Pow(y), n_.Value()).Reveal();
}

bn::Secret PowPublicExponent(const bn::Secret& b, const bn::Int& e, const bn::Modulus& m) {
    bn::Int mag = e;
    BN_set_negative(mag.Raw(), 0);
    bn::Secret p = bn::ModExp(b, mag, m);
    if (!e.IsNegative()) return p;
    auto inv = bn::ModInverse(p, m.Value());
    if (!inv) die("power of a non-unit");
    return std::move(*inv);
}

bn::Int Respond(const bn::Secret& mask, const bn::Int& e, const bn::Secret& x) {
    return bn::Add(mask, bn::Mul(e, x)).Reveal();
}

bn::Int RespondNonce(const bn::Secret& r,
                     const bn::Secret& rho,
                     const bn::Int& e,
                     const paillier::PublicKey& key) {
    return bn::ModMul(r, PowPublicExponent(rho, e, key.NModulus()), key.N()).Reveal();
}

const bn::Int& One() {
    static const bn::Int one = bn::Int::FromU64(1);
    return one;
}

bool ProductsEqual(std::initializer_list<Term> lhs,
                   std::initializer_list<Term> rhs,
                   const bn::Modulus& m) {
    bn::Int left = bn::Int::FromU64(1);
    bn::Int right = bn::Int::FromU64(1);
    auto put = [&](const Term& t, bn::Int& same, bn::Int& other) {
        bn::Int mag = t.Exp;
        BN_set_negative(mag.Raw(), 0);
        bn::Int& side = t.Exp.IsNegative() ? other : same;
        side = bn::ModMul(side, *bn::ModExp(t.Base, mag, m), m.Value());
    };
    for (const Term& t : lhs)
        put(t, left, right);
    for (const Term& t : rhs)
        put(t, right, left);
    return left == right;
}

bool OpensCommitment(const paillier::PedersenParams& v,
                     const bn::Int& z,
                     const bn::Int& zm,
                     const bn::Int& d,
                     const bn::Int& s,
                     const bn::Int& e) {
    return ProductsEqual({{v.S(), z}, {v.T(), zm}}, {{d, One()}, {s, e}}, v.NModulus());
}

void Checks::Unit(std::string_view field,
                  const bn::Int& x,
                  const bn::Int& bound,
                  const bn::Int& n,
                  std::string_view group) {
    Entry e;
    e.What = Kind::kUnit;
    e.Field = field;
    e.Group = group;
    e.X = &x;
    e.Bound = &bound;
    e.N = &n;
    entries_.push_back(std::move(e));
}

void Checks::Range(std::string_view field, const bn::Int& x, const bn::Int& bound) {
    Entry e;
    e.What = Kind::kRange;
    e.Field = field;
    e.X = &x;
    e.Bound = &bound;
    entries_.push_back(std::move(e));
}

void Checks::Ciphertext(std::string_view field, const bn::Int& x, const paillier::PublicKey& key) {
    Unit(field, x, key.NSquared(), key.N(), "Z*_N0^2");
}

void Checks::Nonce(std::string_view field, const bn::Int& x, const paillier::PublicKey& key) {
    Unit(field, x, key.N(), key.N(), "Z*_N0");
}

void Checks::Commitment(std::string_view field,
                        const bn::Int& x,
                        const paillier::PedersenParams& v) {
    Unit(field, x, v.N(), v.N(), "Z*_Nhat");
}

void Checks::NotIdentity(std::string_view field, const Point& p) {
    Entry e;
    e.What = Kind::kPoint;
    e.Field = field;
    e.P = &p;
    entries_.push_back(std::move(e));
}

std::optional<std::string> Checks::FirstFailure() const {
    for (const Entry& e : entries_) {
        switch (e.What) {
            case Kind::kUnit:
                if (e.X->IsZero() || !bn::InRange(*e.X, *e.Bound)) {
                    return e.Field + " not in " + e.Group;
                }
                break;
            case Kind::kRange:
                if (!bn::InSymmetricRange(*e.X, *e.Bound)) return e.Field + " out of range";
                break;
            case Kind::kPoint:
                if (e.P->IsIdentity()) return e.Field + " is the identity";
                break;
        }
    }
    // One inversion per modulus; only a product that is no unit sends each factor to its own
    // test, to name the first one that fails.
    std::optional<std::size_t> first;
    std::vector<const bn::Int*> moduli;
    for (const Entry& e : entries_) {
        if (e.What != Kind::kUnit) continue;
        bool seen = false;
        for (const bn::Int* n : moduli)
            seen = seen || *n == *e.N;
        if (!seen) moduli.push_back(e.N);
    }
    for (const bn::Int* n : moduli) {
        bn::Int product = bn::Int::FromU64(1);
        for (const Entry& e : entries_) {
            if (e.What == Kind::kUnit && *e.N == *n) product = bn::ModMul(product, *e.X, *n);
        }
        if (bn::ModInverse(product, *n)) continue;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            if (e.What != Kind::kUnit || !(*e.N == *n)) continue;
            if (!bn::ModInverse(*e.X, *n)) {
                if (!first || i < *first) first = i;
                break;
            }
        }
    }
    if (first) return entries_[*first].Field + " not in " + entries_[*first].Group;
    return std::nullopt;
}

std::unexpected<base::Error> Reject(std::string_view what) {
    return base::FailWrap(ErrProofRejected, what);
}

std::unexpected<base::Error> Invalid(std::string_view what) {
    return base::FailWrap(ErrInvalidStatement, what);
}

PlaintextMasks::PlaintextMasks(const paillier::PublicKey& key,
                               const paillier::PedersenParams& v,
                               unsigned bits)
    : Alpha(bn::RandomSymmetric(bn::Int::Pow2(bits + paillier::kEpsilon))),
      Mu(bn::RandomSymmetric(Scaled(bits, v.N()))),
      R(bn::RandomUnit(key.N())),
      Gamma(bn::RandomSymmetric(Scaled(bits + paillier::kEpsilon, v.N()))) {}

bn::Int EncryptUnder(const paillier::PublicKey& key,
                     const paillier::PrivateKey* own,
                     bn::CtArg m,
                     const bn::Secret& r) {
    if (own == nullptr) return key.Encrypt(m, r);
    if (!(own->Public().N() == key.N())) die("own paillier key is not the statement's");
    return own->Encrypt(m, r);
}

PlaintextResponses RespondPlaintext(const PlaintextMasks& m,
                                    const bn::Int& e,
                                    const bn::Secret& x,
                                    const bn::Secret& rho,
                                    const paillier::PublicKey& key) {
    return {Respond(m.Alpha, e, x), RespondNonce(m.R, rho, e, key), Respond(m.Gamma, e, m.Mu)};
}

}  // namespace crypto::zk::sigma
