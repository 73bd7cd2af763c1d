#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/bn/bn.h"
#include "crypto/paillier/paillier.h"
#include "crypto/zk/codec.h"
#include "crypto/zk/curve.h"
#include "crypto/zk/sigma_internal.h"
#include "crypto/zk/transcript.h"

// The proof behind log* and dec: the plaintext x of C = Enc_N0(x; ρ), of Range.Bits bits, is the
// discrete logarithm of X to a base g. The two differ only in the range, their transcripts'
// domain, their encodings' kind and the name their errors carry.
namespace crypto::zk::sigma {

struct PlaintextLogKind {
    std::string_view Name;    // "log*", prefixed to every error
    std::string_view Domain;  // the transcript's
    SecretRange Range;
    ProofKind Encoding;
};

struct PlaintextLogStatement {
    const paillier::PublicKey& Key;  // N0, the prover's
    const bn::Int& C;
    const Point& Base;  // g
    const Point& X;
};

struct PlaintextLogProof {
    bn::Int S, A;
    Point Y;
    bn::Int D;
    bn::Int Z1, Z2, Z3;
};

// The prover of log*'s and dec's headers, for the witness (x, ρ); own, when set, is the
// prover's private key for N0, through which its encryption runs by CRT.
[[nodiscard]] base::Result<PlaintextLogProof> ProvePlaintextLog(const PlaintextLogKind& kind,
                                                                const ProofContext& ctx,
                                                                const PlaintextLogStatement& st,
                                                                const bn::Secret& x,
                                                                const bn::Secret& rho,
                                                                const paillier::PrivateKey* own);
// Every membership and range check first, then the equations.
[[nodiscard]] base::Result<void> VerifyPlaintextLog(const PlaintextLogKind& kind,
                                                    const ProofContext& ctx,
                                                    const PlaintextLogStatement& st,
                                                    const PlaintextLogProof& p);
base::Bytes EncodePlaintextLog(const PlaintextLogKind& kind, const PlaintextLogProof& p);
[[nodiscard]] base::Result<PlaintextLogProof> DecodePlaintextLog(const PlaintextLogKind& kind,
                                                                 base::ByteView data);

// log*'s and dec's own statements and proofs hold these fields under the same names.
template <typename Statement>
PlaintextLogStatement ViewOf(const Statement& st) {
    return {st.Key, st.C, st.Base, st.X};
}
template <typename Proof>
PlaintextLogProof CopyOf(const Proof& p) {
    return {p.S, p.A, p.Y, p.D, p.Z1, p.Z2, p.Z3};
}
template <typename Proof>
base::Result<Proof> Adopt(base::Result<PlaintextLogProof> p) {
    if (!p) return base::Fail(std::move(p.error()));
    return Proof{std::move(p->S),  std::move(p->A),  std::move(p->Y), std::move(p->D),
                 std::move(p->Z1), std::move(p->Z2), std::move(p->Z3)};
}

}  // namespace crypto::zk::sigma
