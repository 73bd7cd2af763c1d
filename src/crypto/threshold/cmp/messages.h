#pragma once

#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"
#include "crypto/bn/bn.h"
#include "crypto/zk/curve.h"

// The round messages of presigning, signing and the key ceremony, from one party to one
// other. Each carries the values every party sends to all (marked broadcast) and those meant
// for its one recipient. The broadcast values travel as a part their sender signs apart (its
// PartSig), so that each receiver can show the copy it got to the others in the next round (its
// Echo): two validly signed, different parts of one sender and round prove that it equivocated.
// The proofs travel in their own encodings and are decoded and verified by the round that uses
// them. On the wire each message is sealed with its sender's signature (sealed_internal.h).
//
// Byte form: u8 version (2) ‖ u8 round ‖ fields in the order below, each u32 length ‖ bytes;
// integers as their minimal big-endian magnitude (non-negative, no leading zero), points as 33
// compressed bytes, hashes as 32 bytes, lists as u16 count ‖ entries. Nothing follows the last
// field.
namespace threshold::cmp {

// "cmp: invalid message encoding"
extern const base::Error ErrInvalidMessage;

using Hash = base::Hash32;

// One sender's broadcast part of a round, as it signed it, shown on by a receiver.
struct SignedPart {
    std::uint16_t From = 0;
    base::Bytes Part;  // the part's bytes (PartOf for the round's message)
    base::Bytes Sig;

    bool operator==(const SignedPart&) const = default;
};

struct Round1Message {
    crypto::bn::Int K, G;  // broadcast: Enc(k_i), Enc(γ_i) under the sender's key
    base::Bytes PartSig;   // over the broadcast part
    base::Bytes EncProof;  // k_i in range, for the recipient

    base::Bytes Part() const;
    base::Bytes Encode() const;
};

struct Round2Message {
    crypto::zk::Point Gamma;       // broadcast: Γ_i = γ_i·G
    base::Bytes PartSig;           // over the broadcast part
    std::vector<SignedPart> Echo;  // the first round's parts of the others, ascending
    crypto::bn::Int D, F;          // γ_i ⊙ K_j ⊕ Enc_j(β), Enc_i(β)
    crypto::bn::Int DHat, FHat;    // w_i ⊙ K_j ⊕ Enc_j(β̂), Enc_i(β̂)
    base::Bytes AffG, AffGHat, LogStar;

    base::Bytes Part() const;
    base::Bytes Encode() const;
};

struct Round3Message {
    crypto::bn::Int Delta;         // broadcast: δ_i
    crypto::zk::Point BigDelta;    // broadcast: Δ_i = k_i·Γ
    crypto::zk::Point S;           // broadcast: S_i = χ_i·Γ
    base::Bytes PartSig;           // over the broadcast part
    std::vector<SignedPart> Echo;  // the second round's parts of the others, ascending
    base::Bytes LogStar;           // Δ_i against K_i

    base::Bytes Part() const;
    base::Bytes Encode() const;
};

// After round 3, before the δ check: the third round's parts of the others, so that every
// party checks the same sums, or names whoever sent two.
struct PresignEchoMessage {
    std::vector<SignedPart> Echo;

    base::Bytes Encode() const;
};

struct SignMessage {
    crypto::bn::Int Sigma;  // σ_i = k_i·m + r·χ_i
    Hash Echo;              // of the third round's parts, which all checked alike

    base::Bytes Encode() const;
};

// The affine ciphertexts of round 2 between a sender and a recipient, as one party states them in
// the identification after a failed δ check, with two affine proofs: for what the party sent,
// its own proofs made anew for the recipient of this message (none when that recipient is the
// one the ciphertexts went to); for what it received, the sender's proofs of round 2.
struct IdentifyLink {
    crypto::bn::Int D, F, DHat, FHat;  // broadcast
    base::Bytes AffG, AffGHat;         // broadcast in Received, for the recipient in Sent

    bool operator==(const IdentifyLink&) const = default;
};

// The identification: what makes up δ_i and χ_i, with proofs that each part is right. Links
// are per other signer, ascending, the sender left out.
struct IdentifyMessage {
    crypto::bn::Int H;                   // broadcast: Enc_i(k_i·γ_i)
    crypto::bn::Int HHat;                // broadcast: Enc_i(k_i·w_i)
    std::vector<IdentifyLink> Sent;      // what the sender sent each other signer
    std::vector<IdentifyLink> Received;  // what it received from each
    base::Bytes Mul;                     // H from K_i and G_i, for all
    base::Bytes MulStar;                 // Ĥ from K_i and W_i, for the recipient
    base::Bytes DecDelta, DecChi;        // δ_i and S_i from the sums, for the recipient
    base::Bytes PartSig;                 // over the broadcast part

    base::Bytes Part() const;
    base::Bytes Encode() const;
};

struct IdentifyEchoMessage {
    std::vector<SignedPart> Echo;  // the identification's parts of the others, ascending

    base::Bytes Encode() const;
};

// Each reads its message's bytes, all of them and nothing more (ErrInvalidMessage, naming the
// field). Values are bounded in size only; the rounds check them.
[[nodiscard]] base::Result<Round1Message> DecodeRound1(base::ByteView data);
[[nodiscard]] base::Result<Round2Message> DecodeRound2(base::ByteView data);
[[nodiscard]] base::Result<Round3Message> DecodeRound3(base::ByteView data);
[[nodiscard]] base::Result<PresignEchoMessage> DecodePresignEcho(base::ByteView data);
[[nodiscard]] base::Result<SignMessage> DecodeSign(base::ByteView data);
[[nodiscard]] base::Result<IdentifyMessage> DecodeIdentify(base::ByteView data);
[[nodiscard]] base::Result<IdentifyEchoMessage> DecodeIdentifyEcho(base::ByteView data);

// The key ceremony's messages (keygen.h), in the same byte form, their round byte 0x10 + round:
// no ceremony message reads as one of signing's.
struct KeygenCommitMessage {  // round 1, the same to all
    Hash Config;              // of the session and the ceremony's configuration
    Hash Commitment;
    base::Bytes PartSig;  // over Part

    base::Bytes Part() const;
    base::Bytes Encode() const;
};

struct KeygenDecommitMessage {              // round 2
    std::vector<crypto::zk::Point> Coeffs;  // A_i0 … A_i,t−1
    crypto::zk::Point SchA;                 // the Schnorr proof's first message
    Hash Nonce;                             // ρ_i: blinds the commitment, feeds the key id
    base::Bytes Paillier, Pedersen;         // their own encodings
    std::vector<SignedPart> Echo;           // the others' round-1 parts as received, ascending

    // Everything but the echo: what the commitment covers.
    base::Bytes Body() const;
    base::Bytes Encode() const;
};

struct KeygenShareMessage {   // round 3, for one recipient
    base::SecretBytes Share;  // f_i(j + 1), 32 bytes
    base::Bytes SchProof, ModProof, PrmProof, FacProof;
    Hash Echo;  // the key id as the sender derived it

    // Holds the private share: the caller wipes it once sent.
    base::Bytes Encode() const;
};

struct KeygenConfirmMessage {  // round 4
    Hash Confirm;

    base::Bytes Encode() const;
};

// As DecodeRound1 and the others.
[[nodiscard]] base::Result<KeygenCommitMessage> DecodeKeygenCommit(base::ByteView data);
[[nodiscard]] base::Result<KeygenDecommitMessage> DecodeKeygenDecommit(base::ByteView data);
[[nodiscard]] base::Result<KeygenShareMessage> DecodeKeygenShare(base::ByteView data);
[[nodiscard]] base::Result<KeygenConfirmMessage> DecodeKeygenConfirm(base::ByteView data);

}  // namespace threshold::cmp
