#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/bn/bn.h"
#include "crypto/paillier/paillier.h"
#include "crypto/zk/transcript.h"

// No small factors: the prover's Paillier modulus N0 = pq has factors p, q of about √N0, shown
// against the ring-Pedersen parameters of the one verifier the proof is for
// (ProofContext::Verifier). Soundness gives factors in ±2^(ℓ+ε+2)·√N0, so neither is below
// √N0 / 2^(ℓ+ε+2), about 2^1021 for a modulus of 3072 bits.
//
//   prover    α, β ← ±2^(ℓ+ε)·√N0, μ, ν ← ±2^ℓ·N̂, σ ← ±2^ℓ·N0·N̂, r ← ±2^(ℓ+ε)·N0·N̂,
//             x, y ← ±2^(ℓ+ε)·N̂
//             P = s^p t^μ, Q = s^q t^ν, A = s^α t^x, B = s^β t^y, T = Q^α t^r mod N̂
//   challenge e ← ±2^kChallengeBits, from the context, N0 and (P, Q, A, B, T, σ)
//   prover    z1 = α + e·p, z2 = β + e·q, w1 = x + e·μ, w2 = y + e·ν, v = r + e·(σ − ν·p)
//   verifier  z1, z2 ∈ ±2^(ℓ+ε+1)·√N0 (beyond any honest one), R = s^N0 t^σ,
//             s^z1 t^w1 = A·P^e, s^z2 t^w2 = B·Q^e, Q^z1 t^v = T·R^e mod N̂
// √N0 is ⌊√N0⌋ on both sides.
namespace crypto::zk {

struct FacStatement {
    paillier::PublicKey Key;  // N0, the prover's
};

struct FacWitness {
    bn::Secret P, Q;  // N0 = pq
};

struct FacProof {
    bn::Int P, Q, A, B, T, Sigma;
    bn::Int Z1, Z2, W1, W2, V;

    // The proofs' encoding (codec.h), fields in the order above.
    base::Bytes Encode() const;
};

// A proof of st from w for ctx, whose Verifier must be set (aborts otherwise). The witness is
// not checked against the statement: a false one gives a proof that verification refuses.
[[nodiscard]] FacProof ProveFac(const ProofContext& ctx,
                                const FacStatement& st,
                                const FacWitness& w);

// Checks that P, Q, A, B and T lie in Z*_N̂, σ in ±2^ℓ·N0·N̂, z1 and z2 in ±2^(ℓ+ε+1)·√N0, w1
// and w2 in ±2^(ℓ+ε+1)·N̂ and v in ±2^(ℓ+ε+1)·N0·N̂ (beyond any honest ones), and only then the
// equations. N0's size is the key's (paillier::NewPublicKey). Every failure is
// ErrProofRejected, naming the check. ctx.Verifier must be set.
[[nodiscard]] base::Result<void> VerifyFac(const ProofContext& ctx,
                                           const FacStatement& st,
                                           const FacProof& proof);

// Reads FacProof::Encode's bytes, all of them and nothing more (ErrInvalidProof). The proof is
// still to be verified.
[[nodiscard]] base::Result<FacProof> DecodeFacProof(base::ByteView data);

}  // namespace crypto::zk
