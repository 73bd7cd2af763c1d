#pragma once

#include "base/context.h"
#include "crypto/threshold/cmp/keygen.h"
#include "crypto/threshold/cmp/presign.h"
#include "crypto/threshold/cmp/sign.h"

// A seam for the tests of the identification and the echoes: a party whose own arithmetic goes
// wrong while every message it sends stays consistent with its proofs, so that only the final
// sums fail; or one that signs a second, valid part of a round for one peer.
namespace threshold::cmp::detail {

enum class FaultKind {
    kNone,
    kDelta,   // reveals δ_i + 1
    kChi,     // keeps χ_i + 1 and sends S_i for it
    kSentD,   // after round 2, acts and identifies as if it had sent Peer other affine ciphertexts
    kOtherK,  // sends Peer a fresh K′ with a valid encryption proof
    kOtherDelta,       // sends Peer δ_i + 1
    kOtherSigma,       // in signing, sends Peer σ_i + 1
    kOtherCommitment,  // in the key ceremony, sends Peer a second commitment
};

struct Fault {
    FaultKind What = FaultKind::kNone;
    int Peer = -1;
};

// Presign with this party committing fault; Fault{} is Presign itself.
[[nodiscard]] Outcome<Presignature> PresignWithFault(const base::Context& ctx,
                                                     const Share& share,
                                                     Transport& transport,
                                                     const Session& s,
                                                     Fault fault);

// SignRound and Keygen with this party committing fault.
[[nodiscard]] Outcome<SignatureParts> SignRoundWithFault(const base::Context& ctx,
                                                         Transport& transport,
                                                         const Session& s,
                                                         Presignature presig,
                                                         const base::Hash32& digest,
                                                         Fault fault);
[[nodiscard]] Outcome<KeygenResult> KeygenWithFault(const base::Context& ctx,
                                                    const KeygenOptions& opts,
                                                    Transport& transport,
                                                    const Session& s,
                                                    Fault fault);

}  // namespace threshold::cmp::detail
