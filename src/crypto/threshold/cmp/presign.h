#pragma once

#include <expected>
#include <map>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/bn/bn.h"
#include "crypto/threshold/cmp/messages.h"
#include "crypto/threshold/cmp/share.h"
#include "crypto/threshold/cmp/transport.h"
#include "crypto/zk/curve.h"

// Presigning: three rounds and an echo among the t parties of a session, after which each holds its
// part of a presignature, R = k^-1·G with k = Σ k_i, and χ_i with Σ χ_i = k·x. The t-of-n sharing
// turns into a t-of-t one by the Lagrange coefficients of the signer set: party i works with w_i =
// λ_i·x_i and W_j = λ_j·X_j.
//
//   round 1  K_i = Enc_i(k_i), G_i = Enc_i(γ_i); to each j a proof that k_i is in range
//   round 2  Γ_i = γ_i·G; to each j: D = γ_i ⊙ K_j ⊕ Enc_j(β), F = Enc_i(β) and the same with
//            w_i and β̂, proofs that both affine operations used Γ_i's and W_i's logarithms, a
//            proof that G_i encrypts Γ_i's logarithm; the echo of round 1's signed parts
//   round 3  Γ = Σ Γ_j, Δ_i = k_i·Γ, δ_i = k_i·γ_i + Σ (α_ij − β_ij), χ_i the same with w_i,
//            S_i = χ_i·Γ; a proof that Δ_i uses K_i's plaintext; the echo of round 2
//   echo     the parts of round 3 as each received them, before any sum is checked
//   output   δ = Σ δ_j with δ·G = Σ Δ_j and δ·Y = Σ S_j (Y the group key); R = δ^-1·Γ
//   identify only when those sums fail: each party shows each other one that δ_i and S_i are
//            what its ciphertexts add up to (H_i = Enc_i(k_i·γ_i), Ĥ_i = Enc_i(k_i·w_i), the
//            affine ciphertexts it sent and received, with multiplication, affine and
//            decryption proofs), then an echo of those showings
//
// Every message is signed by its sender, and each broadcast part apart; an echo shows the others
// the parts as received. Every value from a peer is checked before it is used: its signature,
// its encoding, its range, its proof and the echo. A message whose signature fails, or of
// another round or session, proves nothing and is dropped. A failed check aborts the session
// for this party, which abandons it, and names only a party that the signed messages in hand
// prove misbehaved: the sender of a message that fails, or the signer of two different parts
// for one round.
namespace threshold::cmp {

// "cmp: presign: δ check failed" — the sums of round 3 do not match and every party's showing
// in the identification holds, so no single party's message shows the fault. A showing that
// fails names its party with ErrMisbehaved instead.
extern const base::Error ErrDeltaCheck;
// "cmp: party misbehaved"
extern const base::Error ErrMisbehaved;

// An abort: the party whose message failed a check (−1 when no message shows who) and why.
struct Abort {
    int Party = -1;
    base::Error Err;
};

template <typename T>
using Outcome = std::expected<T, Abort>;

// This party's presignature of one session. Move-only; its secrets wipe themselves when it goes.
// It signs once: Sign takes it by value.
struct Presignature {
    base::Bytes SessionID;  // the session's bound id: key, signer set and transport session
    std::vector<int> Signers;
    crypto::zk::Point R;
    crypto::bn::Secret K, Chi;
    std::map<int, crypto::zk::Point> RBar, SBar;  // k_j·R and χ_j·R of every signer
    Hash Echo;                                    // of round 3's broadcasts

    Presignature() = default;
    Presignature(Presignature&&) = default;
    Presignature& operator=(Presignature&&) = default;
    Presignature(const Presignature&) = delete;
    Presignature& operator=(const Presignature&) = delete;
};

// Runs the three rounds for this party (transport.Self()) in session s. The share must belong to
// this party and s.Signers hold exactly t distinct indices of the share's parties, this one's
// among them (an Abort with Party −1 otherwise).
[[nodiscard]] Outcome<Presignature> Presign(const base::Context& ctx,
                                            const Share& share,
                                            Transport& transport,
                                            const Session& s);

// The session id that proofs and echoes are bound to: the key id, the signer set and the
// transport's session id.
base::Bytes BoundSessionID(const Share& share, const Session& s);

}  // namespace threshold::cmp
