#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "crypto/threshold/cmp/transport.h"

// Every round message goes out sealed with its sender's signature (Transport::Sign): message ‖
// signature ‖ u16 length of the signature. What is signed starts with a tag of its own kind,
// then the session (its id and signers), the message's round byte, sender and, for a whole
// message, recipient: no signature made for one message verifies for another kind, round,
// session or recipient. A broadcast part names no recipient, so that its receivers can show it
// on as proof. Public so that a signed message can be checked apart from a session.
namespace threshold::cmp {

// What the sender of a message of round signs.
[[nodiscard]] base::Bytes MessageToSign(
    const Session& s, std::uint8_t round, int from, int to, base::ByteView msg);
// What the sender of a broadcast part of round signs.
[[nodiscard]] base::Bytes PartToSign(const Session& s,
                                     std::uint8_t round,
                                     int from,
                                     base::ByteView part);

// The message and the signature of a sealed message; nothing when it has no seal.
[[nodiscard]] std::optional<std::pair<base::ByteView, base::ByteView>> SplitSealed(
    base::ByteView sealed);
// msg ‖ sig ‖ u16 length of sig.
[[nodiscard]] base::Bytes Sealed(base::ByteView msg, base::ByteView sig);

}  // namespace threshold::cmp
