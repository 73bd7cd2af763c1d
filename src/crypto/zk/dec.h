#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/bn/bn.h"
#include "crypto/paillier/paillier.h"
#include "crypto/paillier/params.h"
#include "crypto/zk/curve.h"
#include "crypto/zk/transcript.h"

// Decryption modulo q: the plaintext of a ciphertext C under the prover's key N0, read as a
// signed integer y ∈ ±2^kDecBits, is the discrete logarithm of X to a base g mod q (y·g = X).
// With g = G and X = x·G it shows that C decrypts to x mod q for a revealed x; with any other
// base it ties a ciphertext to a point without revealing anything. The range is what makes "y
// mod q" one value: without it any y + j·N0 would do. Shown against the verifier's ring-Pedersen
// parameters (ProofContext::Verifier); soundness gives y ∈ ±2^(kDecBits+ε+2).
//
//   prover    α ← ±2^(L+ε), μ ← ±2^L·N̂, r ← Z*_N0, γ ← ±2^(L+ε)·N̂ (L = kDecBits)
//             S = s^y t^μ mod N̂, A = (1 + N0)^α r^N0 mod N0², Y = α·g, D = s^α t^γ mod N̂
//   challenge e ← ±2^kChallengeBits, from the context, the statement and (S, A, Y, D)
//   prover    z1 = α + e·y, z2 = r·ρ^e mod N0, z3 = γ + e·μ
//   verifier  z1 ∈ ±(2^(L+ε) + 2^(L+kChallengeBits)), the largest honest response,
//             (1 + N0)^z1 z2^N0 = A·C^e mod N0², z1·g = Y + e·X,
//             s^z1 t^z3 = D·S^e mod N̂
namespace crypto::zk {

// The bits of the sums presigning decrypts: a product of two scalars plus, per peer, an affine
// plaintext of at most ℓ′+ε+2 bits, for up to 2^16 parties.
inline constexpr unsigned kDecBits = paillier::kEllPrime + paillier::kEpsilon + 20;

struct DecStatement {
    paillier::PublicKey Key;  // N0, the prover's
    bn::Int C;
    Point Base;  // g
    Point X;
};

struct DecWitness {
    bn::Secret Y;    // y, in ±2^kDecBits
    bn::Secret Rho;  // C's randomness ρ, in Z*_N0
};

struct DecProof {
    bn::Int S, A;
    Point Y;
    bn::Int D;
    bn::Int Z1, Z2, Z3;

    // The proofs' encoding (codec.h), fields in the order above.
    base::Bytes Encode() const;
};

// A proof of st from w for ctx, whose Verifier must be set (aborts otherwise), as must a ρ that
// is a unit. ErrInvalidStatement when C is no ciphertext of Key or a point is the identity. The
// witness is not checked against the statement: a false one gives a proof that verification
// refuses.
[[nodiscard]] base::Result<DecProof> ProveDec(const ProofContext& ctx,
                                              const DecStatement& st,
                                              const DecWitness& w);

// Checks that C and A lie in Z*_N0², g, X and Y are not the identity, S and D lie in Z*_N̂, z2
// in Z*_N0, z1 in ±(2^(L+ε) + 2^(L+kChallengeBits)) and z3 in ±2^(L+ε+1)·N̂ (beyond any honest one),
// and only then the equations. Every failure is ErrProofRejected, naming the check. ctx.Verifier
// must be set.
[[nodiscard]] base::Result<void> VerifyDec(const ProofContext& ctx,
                                           const DecStatement& st,
                                           const DecProof& proof);

// Reads DecProof::Encode's bytes, all of them and nothing more (ErrInvalidProof). The proof is
// still to be verified.
[[nodiscard]] base::Result<DecProof> DecodeDecProof(base::ByteView data);

}  // namespace crypto::zk
