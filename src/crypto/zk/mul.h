#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/bn/bn.h"
#include "crypto/paillier/paillier.h"
#include "crypto/zk/transcript.h"

// Paillier multiplication: C = Y^x · ρ^N mod N² under the prover's key N, for the x that
// X = (1 + N)^x ρ_x^N encrypts. C then encrypts the product of the plaintexts of X and Y. The
// proof needs no ring-Pedersen parameters and claims no range, so one proof serves every
// verifier (ProofContext::Verifier is ignored).
//
//   prover    α ← [0, N), r, s ← Z*_N
//             A = Y^α r^N, B = (1 + N)^α s^N mod N²
//   challenge e ← ±2^kChallengeBits, from the context, the statement and (A, B)
//   prover    z = α + e·x, u = r·ρ^e, v = s·ρ_x^e mod N
//   verifier  Y^z u^N = A·C^e, (1 + N)^z v^N = B·X^e mod N²
namespace crypto::zk {

struct MulStatement {
    paillier::PublicKey Key;  // N, the prover's
    bn::Int X, Y, C;
};

struct MulWitness {
    // x, X's plaintext, in [0, N); α hides e·x to 2^-kHidingBits for x below 2^ℓ (params.h).
    bn::Secret X;
    bn::Secret Rho;   // ρ, C's randomness over Y^x, in Z*_N
    bn::Secret RhoX;  // ρ_x, X's randomness, in Z*_N
    // The prover's private key for N, when it holds one: its encryptions then run by CRT.
    const paillier::PrivateKey* Own = nullptr;
};

struct MulProof {
    bn::Int A, B;
    bn::Int Z, U, V;

    // The proofs' encoding (codec.h), fields in the order above.
    base::Bytes Encode() const;
};

// A proof of st from w for ctx; ρ and ρ_x must be units. ErrInvalidStatement when X, Y or C is
// no ciphertext of Key. The witness is not checked against the statement: a false one gives a
// proof that verification refuses.
[[nodiscard]] base::Result<MulProof> ProveMul(const ProofContext& ctx,
                                              const MulStatement& st,
                                              const MulWitness& w);

// Checks that X, Y, C, A and B lie in Z*_N², u and v in Z*_N and z in ±2^(kChallengeBits+1)·N
// (beyond any honest one), and only then the equations. Every failure is ErrProofRejected, naming
// the check.
[[nodiscard]] base::Result<void> VerifyMul(const ProofContext& ctx,
                                           const MulStatement& st,
                                           const MulProof& proof);

// Reads MulProof::Encode's bytes, all of them and nothing more (ErrInvalidProof). The proof is
// still to be verified.
[[nodiscard]] base::Result<MulProof> DecodeMulProof(base::ByteView data);

}  // namespace crypto::zk
