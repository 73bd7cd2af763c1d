#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/bn/bn.h"
#include "crypto/paillier/paillier.h"
#include "crypto/zk/curve.h"
#include "crypto/zk/transcript.h"

// Affine operation with group commitment in range: D = C^x · (1 + N0)^y · ρ^N0 mod N0² was made
// from a ciphertext C under the key N0 with an x ∈ ±2^ℓ that is the discrete logarithm of X = x·G,
// and a y ∈ ±2^ℓ′ that Y = (1 + N1)^y ρ_y^N1 mod N1² encrypts under the prover's own key N1. The
// proof is made against the ring-Pedersen parameters of its one verifier (ProofContext::Verifier).
// Soundness gives x ∈ ±2^(ℓ+ε+2) and y ∈ ±2^(ℓ′+ε+2).
//
//   prover    α ← ±2^(ℓ+ε), β ← ±2^(ℓ′+ε), r ← Z*_N0, r_y ← Z*_N1,
//             γ, δ ← ±2^(ℓ+ε)·N̂, m, μ ← ±2^ℓ·N̂
//             A = C^α (1 + N0)^β r^N0 mod N0², Bx = α·G, By = (1 + N1)^β r_y^N1 mod N1²,
//             E = s^α t^γ, S = s^x t^m, F = s^β t^δ, T = s^y t^μ mod N̂
//   challenge e ← ±2^kChallengeBits, from the context, the statement and (A, Bx, By, E, S, F, T)
//   prover    z1 = α + e·x, z2 = β + e·y, z3 = γ + e·m, z4 = δ + e·μ,
//             w = r·ρ^e mod N0, w_y = r_y·ρ_y^e mod N1
//   verifier  z1 ∈ ±(2^(ℓ+ε) + 2^(ℓ+kChallengeBits)), z2 ∈ ±(2^(ℓ′+ε) + 2^(ℓ′+kChallengeBits)),
//             the largest honest responses,
//             C^z1 (1 + N0)^z2 w^N0 = A·D^e mod N0², z1·G = Bx + e·X,
//             (1 + N1)^z2 w_y^N1 = By·Y^e mod N1², s^z1 t^z3 = E·S^e, s^z2 t^z4 = F·T^e mod N̂
namespace crypto::zk {

struct AffGStatement {
    paillier::PublicKey Key0;  // N0, under which C and D are: the verifier's
    paillier::PublicKey Key1;  // N1, under which Y is: the prover's
    bn::Int C, D, Y;
    Point X;
};

struct AffGWitness {
    bn::Secret X;     // x, in ±2^ℓ
    bn::Secret Y;     // y, in ±2^ℓ′
    bn::Secret Rho;   // ρ, D's randomness, in Z*_N0
    bn::Secret RhoY;  // ρ_y, Y's randomness, in Z*_N1
    // The prover's private key for N1, when it holds one: its encryption then runs by CRT.
    const paillier::PrivateKey* Own = nullptr;
};

struct AffGProof {
    bn::Int A;
    Point Bx;
    bn::Int By, E, S, F, T;
    bn::Int Z1, Z2, Z3, Z4, W, WY;

    // The proofs' encoding (codec.h), fields in the order above.
    base::Bytes Encode() const;
};

// A proof of st from w for ctx, whose Verifier must be set (aborts otherwise), as must ρ and ρ_y
// that are units. ErrInvalidStatement when C, D or Y is no ciphertext of its key or X is the
// identity. The witness is not checked against the statement: a false one gives a proof that
// verification refuses.
[[nodiscard]] base::Result<AffGProof> ProveAffG(const ProofContext& ctx,
                                                const AffGStatement& st,
                                                const AffGWitness& w);

// Checks that C, D and A lie in Z*_N0², Y and By in Z*_N1², X and Bx are not the identity, E, S,
// F and T lie in Z*_N̂, w in Z*_N0, w_y in Z*_N1, z1 in ±(2^(ℓ+ε) + 2^(ℓ+kChallengeBits)), z2 in
// ±(2^(ℓ′+ε) + 2^(ℓ′+kChallengeBits)), z3 and z4 in ±2^(ℓ+ε+1)·N̂ (beyond any honest one), and only
// then the equations. Every failure is ErrProofRejected, naming the check. ctx.Verifier must be
// set.
[[nodiscard]] base::Result<void> VerifyAffG(const ProofContext& ctx,
                                            const AffGStatement& st,
                                            const AffGProof& proof);

// Reads AffGProof::Encode's bytes, all of them and nothing more (ErrInvalidProof). The proof is
// still to be verified.
[[nodiscard]] base::Result<AffGProof> DecodeAffGProof(base::ByteView data);

}  // namespace crypto::zk
