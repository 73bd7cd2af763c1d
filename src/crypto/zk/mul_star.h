#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/bn/bn.h"
#include "crypto/paillier/paillier.h"
#include "crypto/zk/curve.h"
#include "crypto/zk/transcript.h"

// Multiplication of a Paillier ciphertext by the logarithm of a point: D = C^x · ρ^N0 mod N0²
// under the key N0 for an x ∈ ±2^ℓ with X = x·G, shown against the ring-Pedersen parameters of
// its one verifier (ProofContext::Verifier). Soundness gives x ∈ ±2^(ℓ+ε+2).
//
//   prover    α ← ±2^(ℓ+ε), r ← Z*_N0, γ ← ±2^(ℓ+ε)·N̂, m ← ±2^ℓ·N̂
//             A = C^α r^N0 mod N0², Bx = α·G, E = s^α t^γ, S = s^x t^m mod N̂
//   challenge e ← ±2^kChallengeBits, from the context, the statement and (A, Bx, E, S)
//   prover    z1 = α + e·x, z2 = γ + e·m, w = r·ρ^e mod N0
//   verifier  z1 ∈ ±(2^(ℓ+ε) + 2^(ℓ+kChallengeBits)), the largest honest response,
//             C^z1 w^N0 = A·D^e mod N0², z1·G = Bx + e·X, s^z1 t^z2 = E·S^e mod N̂
namespace crypto::zk {

struct MulStarStatement {
    paillier::PublicKey Key;  // N0, under which C and D are
    bn::Int C, D;
    Point X;
};

struct MulStarWitness {
    bn::Secret X;    // x, in ±2^ℓ
    bn::Secret Rho;  // ρ, D's randomness over C^x, in Z*_N0
};

struct MulStarProof {
    bn::Int A;
    Point Bx;
    bn::Int E, S;
    bn::Int Z1, Z2, W;

    // The proofs' encoding (codec.h), fields in the order above.
    base::Bytes Encode() const;
};

// A proof of st from w for ctx, whose Verifier must be set (aborts otherwise), as must a ρ that
// is a unit. ErrInvalidStatement when C or D is no ciphertext of Key or X is the identity. The
// witness is not checked against the statement: a false one gives a proof that verification
// refuses.
[[nodiscard]] base::Result<MulStarProof> ProveMulStar(const ProofContext& ctx,
                                                      const MulStarStatement& st,
                                                      const MulStarWitness& w);

// Checks that C, D and A lie in Z*_N0², X and Bx are not the identity, E and S lie in Z*_N̂, w in
// Z*_N0, z1 in ±(2^(ℓ+ε) + 2^(ℓ+kChallengeBits)) and z2 in ±2^(ℓ+ε+1)·N̂ (beyond any honest one),
// and only then the equations. Every failure is ErrProofRejected, naming the check. ctx.Verifier
// must be set.
[[nodiscard]] base::Result<void> VerifyMulStar(const ProofContext& ctx,
                                               const MulStarStatement& st,
                                               const MulStarProof& proof);

// Reads MulStarProof::Encode's bytes, all of them and nothing more (ErrInvalidProof). The proof
// is still to be verified.
[[nodiscard]] base::Result<MulStarProof> DecodeMulStarProof(base::ByteView data);

}  // namespace crypto::zk
