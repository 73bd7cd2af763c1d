#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

// The control frames between co-signers. Body: u8 type ‖ the type's fields, integers
// big-endian, signer lists as u8 count ‖ u16 each, byte strings as u8 length ‖ bytes. Nothing
// may follow the last field. What a frame asks for is still checked by its receiver: these are
// only shapes.
namespace cosign {

// A signing session's leader to its signer set: sign digest in the session of this attempt
// with the presignature under PresigID (empty: presign in the session itself).
struct Propose {
    base::Hash32 Digest{};
    std::uint32_t Attempt = 0;
    std::vector<int> Signers;
    base::Bytes PresigID;
};
// The sender leaves the frame's session (declined or aborted).
struct Leave {};
// The signature a session made, for the parties outside its signer set.
struct SignatureNotice {
    base::Hash32 Digest{};
    base::Bytes Signature;
};
// A presigning session's driver to its signer set: join the frame's session.
struct PresignOpen {
    std::vector<int> Signers;
    base::Bytes PresigID;
};
// The backing leader's message for the set to check and co-sign.
struct BackingProposal {
    base::Bytes Message;
};
// The transaction a node sent for a deposit, with the digest of its attestation.
struct Relayed {
    base::Hash32 Digest{};
    std::uint64_t SrcChainID = 0;
    std::uint64_t Nonce = 0;
    std::string TxHash;
};

// A node that derived the digest late asks whether it is signed (and sent) already; whoever
// has the signature answers with it, and with the transaction when it knows one.
struct DigestDerived {
    base::Hash32 Digest{};
};

using Control = std::
    variant<Propose, Leave, SignatureNotice, PresignOpen, BackingProposal, Relayed, DigestDerived>;

base::Bytes EncodeControl(const Control& c);
// Errors: "cosign: control: ..." for an unknown type, a bad length or trailing bytes.
[[nodiscard]] base::Result<Control> DecodeControl(base::ByteView body);

}  // namespace cosign
