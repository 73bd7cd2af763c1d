#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/bn/bn.h"
#include "crypto/paillier/paillier.h"
#include "crypto/zk/curve.h"
#include "crypto/zk/transcript.h"

// Knowledge of exponent against a Paillier encryption: the plaintext x ∈ ±2^ℓ of a ciphertext C
// under the prover's key N0 is also the discrete logarithm of X to a base g of the curve (the
// generator or any other point), shown against the verifier's ring-Pedersen parameters
// (ProofContext::Verifier). Soundness gives x ∈ ±2^(ℓ+ε+2).
//
//   prover    α ← ±2^(ℓ+ε), μ ← ±2^ℓ·N̂, r ← Z*_N0, γ ← ±2^(ℓ+ε)·N̂
//             S = s^x t^μ mod N̂, A = (1 + N0)^α r^N0 mod N0², Y = α·g, D = s^α t^γ mod N̂
//   challenge e ← ±2^kChallengeBits, from the context, the statement and (S, A, Y, D)
//   prover    z1 = α + e·x, z2 = r·ρ^e mod N0, z3 = γ + e·μ
//   verifier  z1 ∈ ±(2^(ℓ+ε) + 2^(ℓ+kChallengeBits)), the largest honest response,
//             (1 + N0)^z1 z2^N0 = A·C^e mod N0², z1·g = Y + e·X,
//             s^z1 t^z3 = D·S^e mod N̂
namespace crypto::zk {

struct LogStarStatement {
    paillier::PublicKey Key;  // N0, the prover's
    bn::Int C;
    Point Base;  // g
    Point X;
};

struct LogStarWitness {
    bn::Secret X;    // x, in ±2^ℓ
    bn::Secret Rho;  // C's randomness ρ, in Z*_N0
    // The prover's private key for N0, when it holds one: its encryption then runs by CRT.
    const paillier::PrivateKey* Own = nullptr;
};

struct LogStarProof {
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
[[nodiscard]] base::Result<LogStarProof> ProveLogStar(const ProofContext& ctx,
                                                      const LogStarStatement& st,
                                                      const LogStarWitness& w);

// Checks that C and A lie in Z*_N0², g and X are not the identity, S and D lie in Z*_N̂, z2 in
// Z*_N0, z1 in ±(2^(ℓ+ε) + 2^(ℓ+kChallengeBits)) and z3 in ±2^(ℓ+ε+1)·N̂ (beyond any honest one),
// and only then the equations. Every failure is ErrProofRejected, naming the check. ctx.Verifier
// must be set.
[[nodiscard]] base::Result<void> VerifyLogStar(const ProofContext& ctx,
                                               const LogStarStatement& st,
                                               const LogStarProof& proof);

// Reads LogStarProof::Encode's bytes, all of them and nothing more (ErrInvalidProof). The proof
// is still to be verified.
[[nodiscard]] base::Result<LogStarProof> DecodeLogStarProof(base::ByteView data);

}  // namespace crypto::zk
