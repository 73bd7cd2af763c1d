#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/bn/bn.h"
#include "crypto/paillier/paillier.h"
#include "crypto/zk/transcript.h"

// Encryption in range: the plaintext k of a ciphertext K under the prover's Paillier key N0 lies
// in ±2^ℓ, shown against the ring-Pedersen parameters (N̂, s, t) of the one verifier the proof is
// for (ProofContext::Verifier). Soundness gives k ∈ ±2^(ℓ+ε+2).
//
//   prover    α ← ±2^(ℓ+ε), μ ← ±2^ℓ·N̂, r ← Z*_N0, γ ← ±2^(ℓ+ε)·N̂
//             S = s^k t^μ mod N̂, A = (1 + N0)^α r^N0 mod N0², C = s^α t^γ mod N̂
//   challenge e ← ±2^kChallengeBits, from the context, the statement and (S, A, C)
//   prover    z1 = α + e·k, z2 = r·ρ^e mod N0, z3 = γ + e·μ
//   verifier  z1 ∈ ±(2^(ℓ+ε) + 2^(ℓ+kChallengeBits)), the largest honest response,
//             (1 + N0)^z1 z2^N0 = A·K^e mod N0², s^z1 t^z3 = C·S^e mod N̂
namespace crypto::zk {

struct EncStatement {
    paillier::PublicKey Key;  // N0, the prover's
    bn::Int K;
};

struct EncWitness {
    bn::Secret K;    // the plaintext k, in ±2^ℓ
    bn::Secret Rho;  // K's randomness ρ, in Z*_N0
    // The prover's private key for N0, when it holds one: its encryption then runs by CRT.
    const paillier::PrivateKey* Own = nullptr;
};

struct EncProof {
    bn::Int S, A, C;
    bn::Int Z1, Z2, Z3;

    // The proofs' encoding (codec.h), fields in the order above.
    base::Bytes Encode() const;
};

// A proof of st from w for ctx, whose Verifier must be set (aborts otherwise), as must a ρ that
// is a unit. ErrInvalidStatement when K is no ciphertext of Key. The witness is not checked
// against the statement: a false one gives a proof that verification refuses.
[[nodiscard]] base::Result<EncProof> ProveEnc(const ProofContext& ctx,
                                              const EncStatement& st,
                                              const EncWitness& w);

// Checks that K and A lie in Z*_N0², S and C in Z*_N̂, z2 in Z*_N0, z1 in ±(2^(ℓ+ε) +
// 2^(ℓ+kChallengeBits)) and z3 in ±2^(ℓ+ε+1)·N̂ (beyond any honest one), and only then the
// equations. Every failure is ErrProofRejected, naming the check. ctx.Verifier must be set, as for
// ProveEnc.
[[nodiscard]] base::Result<void> VerifyEnc(const ProofContext& ctx,
                                           const EncStatement& st,
                                           const EncProof& proof);

// Reads EncProof::Encode's bytes, all of them and nothing more (ErrInvalidProof). The proof is
// still to be verified.
[[nodiscard]] base::Result<EncProof> DecodeEncProof(base::ByteView data);

}  // namespace crypto::zk
