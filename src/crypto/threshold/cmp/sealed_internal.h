#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/threshold/cmp/messages.h"
#include "crypto/threshold/cmp/seal.h"
#include "crypto/threshold/cmp/transport.h"

// The sealing of the round messages (seal.h) over a Transport, and the checks of the echoes.
namespace threshold::cmp::detail {

// msg sealed for party to; msg's second byte is its round.
[[nodiscard]] base::Result<base::Bytes> Seal(Transport& tr,
                                             const Session& s,
                                             int to,
                                             base::Bytes msg);
// The message of sealed when it is a message of this version and round, sealed by from for this
// party; nothing otherwise.
[[nodiscard]] std::optional<base::Bytes> Unseal(
    const Transport& tr, const Session& s, std::uint8_t round, int from, base::ByteView sealed);

// Seals and sends msg.
[[nodiscard]] base::Result<void> SendSealed(
    const base::Context& ctx, Transport& tr, const Session& s, int to, base::Bytes msg);
// The next message of round from party from, sealed by it. Anything else it sends (a forged or
// stale message, one of another round or session, of another version) proves nothing about it
// and is dropped: the receive waits on, until ctx ends, from leaves or too many were dropped,
// and the failure then names the first message dropped.
[[nodiscard]] base::Result<base::Bytes> ReceiveSealed(
    const base::Context& ctx, Transport& tr, const Session& s, std::uint8_t round, int from);

// Who an echo proves misbehaved, when anyone.
struct EchoFault {
    int Party = -1;
    const char* What = "";
};

// Checks the echo forwarder shows this party of the parts of round: one copy per signer but the
// forwarder and this party, ascending, each validly signed by its sender (else the forwarder is
// named: its own sealed message shows it), each the same as the part that sender sent this
// party, in own (else the sender is named: it signed two parts for one round). own holds a
// checked part of every signer.
[[nodiscard]] std::optional<EchoFault> CheckEcho(const Transport& tr,
                                                 const Session& s,
                                                 std::uint8_t round,
                                                 int forwarder,
                                                 const std::vector<SignedPart>& echo,
                                                 const std::map<int, SignedPart>& own);

// The parts of own to show party to: all but its own and self's, ascending.
[[nodiscard]] std::vector<SignedPart> EchoFor(const std::map<int, SignedPart>& own,
                                              int self,
                                              int to);

}  // namespace threshold::cmp::detail
