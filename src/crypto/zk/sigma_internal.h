#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/bn/bn.h"
#include "crypto/paillier/paillier.h"
#include "crypto/paillier/params.h"
#include "crypto/paillier/pedersen.h"
#include "crypto/zk/curve.h"
#include "crypto/zk/transcript.h"

// What the range proofs share: their challenge, the sampling of their masks, their provers'
// signed exponentiations, their verifiers' checks and the form of their refusals.
namespace crypto::zk::sigma {

// 2^kChallengeBits (paillier/params.h).
const bn::Int& ChallengeBound();
// The challenge e of a transcript that holds the context, statement and first message.
bn::Int Challenge(const Transcript& t);

// The bits of a range proof's secret and the transcript's name for them: ℓ for a scalar.
struct SecretRange {
    std::string_view Label;
    unsigned Bits;
};
inline constexpr SecretRange kScalarRange{"ell", paillier::kEll};

// The transcript of a range proof for domain: the context, the range's bits, ε and the prover's
// modulus N0.
Transcript NewRangeTranscript(std::string_view domain,
                              const ProofContext& ctx,
                              const bn::Int& n0,
                              SecretRange range = kScalarRange);

// The verifier's ring-Pedersen parameters of a context; a context without them is a
// programming error and aborts.
const paillier::PedersenParams& VerifierParams(const ProofContext& ctx);

// 2^(ℓ+ε): the range of the masks of ℓ-bit secrets.
const bn::Int& SlackBound();
// 2^(bits+ε) + 2^(bits+kChallengeBits): the verifier's bound on a response α + e·x that carries
// a secret of bits bits under a mask in ±2^(bits+ε), the largest an honest one reaches.
bn::Int ResponseBound(unsigned bits);
// 2^bits · m.
bn::Int Scaled(unsigned bits, const bn::Int& m);
// 2^(bits+ε+1)·N̂: the verifier's bound on a response that carries the ring-Pedersen mask of a
// secret of bits bits, one bit beyond any honest one.
bn::Int MaskedBound(unsigned bits, const paillier::PedersenParams& v);

// The longest magnitudes the decoders read: a ciphertext mod N0², a residue mod N0 or N̂, a
// response within ResponseBound(bits) and one within MaskedBound(bits).
inline constexpr unsigned kCiphertextBits = 2 * paillier::kModulusBits;
inline constexpr unsigned kResidueBits = paillier::kModulusBits;
constexpr unsigned ResponseBits(unsigned bits) {
    return bits + paillier::kEpsilon + 1;
}
constexpr unsigned MaskedResponseBits(unsigned bits) {
    return ResponseBits(bits) + paillier::kModulusBits;
}
// ⌊√n⌋ of a public n >= 0.
bn::Int ISqrt(const bn::Int& n);

// s^x t^y mod N̂ for secret x and y of either sign: a prover's ring-Pedersen commitments.
class Committer {
public:
    explicit Committer(const paillier::PedersenParams& params);
    bn::Int Commit(const bn::Secret& x, const bn::Secret& y) const;
    const bn::SignedBase& T() const { return t_; }

private:
    bn::Modulus n_;
    bn::SignedBase s_, t_;
};

// b^e mod m for a secret unit b and a public e of either sign, in constant time in b: the
// prover's ρ^e. A negative e inverts the power, in constant time.
bn::Secret PowPublicExponent(const bn::Secret& b, const bn::Int& e, const bn::Modulus& m);

// mask + e·x, revealed: a response that hides the secret x behind a fresh mask.
bn::Int Respond(const bn::Secret& mask, const bn::Int& e, const bn::Secret& x);
// r·ρ^e mod N for the randomness ρ of a ciphertext under key and a fresh unit r.
bn::Int RespondNonce(const bn::Secret& r,
                     const bn::Secret& rho,
                     const bn::Int& e,
                     const paillier::PublicKey& key);

// The masks and responses of a proof that a Paillier ciphertext Enc(x; ρ) under key holds an x
// of bits bits, committed under the verifier's v (the encryption-range, log* and decryption
// proofs; mul* masks its x the same way): α in ±2^(bits+ε), μ in ±2^bits·N̂, r in Z*_N, γ in
// ±2^(bits+ε)·N̂, drawn fresh for each proof.
struct PlaintextMasks {
    PlaintextMasks(const paillier::PublicKey& key,
                   const paillier::PedersenParams& v,
                   unsigned bits = paillier::kEll);
    bn::Secret Alpha, Mu, R, Gamma;
};
// z1 = α + e·x, z2 = r·ρ^e mod N, z3 = γ + e·μ: what the proof reveals for challenge e.
struct PlaintextResponses {
    bn::Int Z1, Z2, Z3;
};
PlaintextResponses RespondPlaintext(const PlaintextMasks& m,
                                    const bn::Int& e,
                                    const bn::Secret& x,
                                    const bn::Secret& rho,
                                    const paillier::PublicKey& key);

// Enc(m; r) under key: by CRT through own when the prover holds key's factors, which own must
// then be the private key of (aborts otherwise); by key alone when own is null.
bn::Int EncryptUnder(const paillier::PublicKey& key,
                     const paillier::PrivateKey* own,
                     bn::CtArg m,
                     const bn::Secret& r);

// The exponent 1, for a factor of a product that is not raised to anything.
const bn::Int& One();

// A factor base^exp of a product, exp public and of either sign.
struct Term {
    const bn::Int& Base;
    const bn::Int& Exp;
};
// ∏ lhs = ∏ rhs mod m, every base a unit mod m. A term with a negative exponent moves to the
// other side with the exponent's magnitude, so no base is ever inverted. Variable time.
bool ProductsEqual(std::initializer_list<Term> lhs,
                   std::initializer_list<Term> rhs,
                   const bn::Modulus& m);
// s^z t^zm = D·S^e mod N̂: the responses (z, zm) open the commitment S to the secret behind the
// mask commitment D. Variable time.
bool OpensCommitment(const paillier::PedersenParams& v,
                     const bn::Int& z,
                     const bn::Int& zm,
                     const bn::Int& d,
                     const bn::Int& s,
                     const bn::Int& e);

// The membership and range checks of a statement and proof, run before anything else touches
// their values. The units mod one modulus are tested together, with a single inversion of their
// product: the product is a unit exactly when every factor is.
class Checks {
public:
    // 0 < x < bound and gcd(x, n) = 1: x ∈ Z*_n (bound n) or Z*_n² (bound n²).
    void Unit(std::string_view field,
              const bn::Int& x,
              const bn::Int& bound,
              const bn::Int& n,
              std::string_view group);
    // |x| <= bound.
    void Range(std::string_view field, const bn::Int& x, const bn::Int& bound);
    // Unit in the groups of the prover's key N0 and the verifier's parameters N̂: a ciphertext
    // ("Z*_N0^2"), a ciphertext's randomness ("Z*_N0"), a ring-Pedersen commitment ("Z*_Nhat").
    void Ciphertext(std::string_view field, const bn::Int& x, const paillier::PublicKey& key);
    void Nonce(std::string_view field, const bn::Int& x, const paillier::PublicKey& key);
    void Commitment(std::string_view field, const bn::Int& x, const paillier::PedersenParams& v);
    void NotIdentity(std::string_view field, const Point& p);
    // The first failure, cheap checks in the order given before any coprimality:
    // "<field> not in <group>", "<field> out of range" or "<field> is the identity".
    std::optional<std::string> FirstFailure() const;

private:
    enum class Kind { kUnit, kRange, kPoint };
    struct Entry {
        Kind What = Kind::kUnit;
        std::string Field, Group;
        const bn::Int* X = nullptr;
        const bn::Int* Bound = nullptr;
        const bn::Int* N = nullptr;
        const Point* P = nullptr;
    };
    std::vector<Entry> entries_;
};

// ErrProofRejected with what went wrong ("z1 out of range").
[[nodiscard]] std::unexpected<base::Error> Reject(std::string_view what);
// ErrInvalidStatement with what is wrong, for a prover handed an impossible statement.
[[nodiscard]] std::unexpected<base::Error> Invalid(std::string_view what);

}  // namespace crypto::zk::sigma
