/*
 * Wraps round messages in their sender's signature and checks them on arrival. A sender builds the
 * bytes to sign from session, round, sender and recipient, signs them through the transport and
 * appends the signature; the receiver rebuilds the same bytes from what it expects, so a message
 * from elsewhere fails to verify. Broadcast parts are signed without a recipient, which lets
 * receivers echo them to each other and name a sender who signed two versions. Buffers that may
 * hold secret shares are wiped after use.
 */
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/log.h"
#include "crypto/threshold/cmp/sealed_internal.h"
#include "crypto/threshold/cmp/wire_internal.h"

namespace threshold::cmp::detail {

// Applied on both sides: Seal refuses to send a longer signature and SplitSealed rejects one, so a
// transport with larger signatures needs this raised at all parties.
constexpr std::size_t kMaxSignature = 128;

namespace {

// Messages dropped in one receive before it gives up: each may restart the transport's wait,
// so a peer that keeps sending what it did not seal cannot hold the receive for long.
constexpr int kMaxDropped = 16;

// The tags are part of what is signed, so parties with different tags reject each other's
// messages.
constexpr std::string_view kMessageTag = "plyth/cmp/message/v2";
constexpr std::string_view kPartTag = "plyth/cmp/part/v2";

void putTag(base::Bytes& b, std::string_view tag) {
    PutField(b, base::ByteView(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()));
}

// The signers go in as listed, not sorted: {1, 2} and {2, 1} give different bytes, so all parties
// must hold the list in the same order.
void putSession(base::Bytes& b, const Session& s) {
    PutField(b, s.ID);
    PutU16(b, static_cast<std::uint16_t>(s.Signers.size()));
    for (int j : s.Signers)
        PutU16(b, static_cast<std::uint16_t>(j));
}

// Why a message was dropped, for the error of a receive that then fails.
std::string dropReason(base::ByteView sealed, std::uint8_t round) {
    // The message stands first in a sealed buffer, so its version and round can be read here
    // without splitting off the seal.
    if (sealed.size() < 2) return "a short message";
    if (sealed[0] != kMessageVersion) {
        return fmt::format("a message of version {} (want {})", sealed[0], kMessageVersion);
    }
    if (sealed[1] != round) return fmt::format("a message of round {:#x}", sealed[1]);
    return "a message whose signature does not verify";
}

}  // namespace

}  // namespace threshold::cmp::detail

namespace threshold::cmp {

using detail::kMessageTag;
using detail::kPartTag;
using detail::PutField;
using detail::putSession;
using detail::putTag;
using detail::PutU16;
using detail::PutU8;

base::Bytes MessageToSign(
    const Session& s, std::uint8_t round, int from, int to, base::ByteView msg) {
    base::Bytes b;
    putTag(b, kMessageTag);
    putSession(b, s);
    PutU8(b, round);
    PutU16(b, static_cast<std::uint16_t>(from));
    PutU16(b, static_cast<std::uint16_t>(to));
    PutField(b, msg);
    return b;
}

base::Bytes PartToSign(const Session& s, std::uint8_t round, int from, base::ByteView part) {
    base::Bytes b;
    putTag(b, kPartTag);
    putSession(b, s);
    PutU8(b, round);
    PutU16(b, static_cast<std::uint16_t>(from));
    PutField(b, part);
    return b;
}

// A message may hold a private share (the ceremony's round 3): every copy made here is wiped.
std::optional<std::pair<base::ByteView, base::ByteView>> SplitSealed(base::ByteView sealed) {
    if (sealed.size() < 4) return std::nullopt;
    // The length is read from the back, as the message carries none in front. For 100 bytes ending
    // in 00 40, n is 64, the message is the first 34 bytes and the signature the next 64.
    const std::size_t n = (std::size_t{sealed[sealed.size() - 2]} << 8) | sealed.back();
    // The 4 stands for the two length bytes plus a message of at least two, which lets Unseal read
    // the version and round bytes without a further check. Both returned views point into the
    // caller's buffer and last only as long as it does.
    if (n > detail::kMaxSignature || n + 4 > sealed.size()) return std::nullopt;
    const base::ByteView msg = sealed.first(sealed.size() - 2 - n);
    return std::pair{msg, sealed.subspan(msg.size(), n)};
}

base::Bytes Sealed(base::ByteView msg, base::ByteView sig) {
    base::Bytes out;
    out.reserve(msg.size() + sig.size() + 2);
    out.insert(out.end(), msg.begin(), msg.end());
    out.insert(out.end(), sig.begin(), sig.end());
    PutU16(out, static_cast<std::uint16_t>(sig.size()));
    return out;
}

}  // namespace threshold::cmp

namespace threshold::cmp::detail {

// Takes the message by value and wipes that copy on success and failure alike. The round to sign
// is read from the message's second byte, so the header must be written before the call; a shorter
// message panics.
base::Result<base::Bytes> Seal(Transport& tr, const Session& s, int to, base::Bytes msg) {
    if (msg.size() < 2) base::Panic("cmp: seal: message without a header");
    base::Bytes toSign = MessageToSign(s, msg[1], tr.Self(), to, msg);
    auto sig = tr.Sign(toSign);
    base::SecureZero(toSign);
    if (!sig || sig->size() > kMaxSignature) {
        base::SecureZero(msg);
        if (!sig) return base::FailWrap(std::move(sig.error()), "cmp: seal");
        return base::Failf("cmp: seal: signature too long");
    }
    base::Bytes out = Sealed(msg, *sig);
    base::SecureZero(msg);
    return out;
}

// Signs of a wrong version or round are caught before the costlier signature check. The recipient
// put into the signed bytes is this party itself, so a message sealed for someone else does not
// verify.
std::optional<base::Bytes> Unseal(
    const Transport& tr, const Session& s, std::uint8_t round, int from, base::ByteView sealed) {
    auto split = SplitSealed(sealed);
    if (!split) return std::nullopt;
    const auto [msg, sig] = *split;
    if (msg[0] != kMessageVersion || msg[1] != round) return std::nullopt;
    base::Bytes input = MessageToSign(s, round, from, tr.Self(), msg);
    const bool ok = tr.Verify(from, input, sig);
    base::SecureZero(input);
    if (!ok) return std::nullopt;
    return base::Bytes(msg.begin(), msg.end());
}

base::Result<void> SendSealed(
    const base::Context& ctx, Transport& tr, const Session& s, int to, base::Bytes msg) {
    auto sealed = Seal(tr, s, to, std::move(msg));
    if (!sealed) return base::Fail(std::move(sealed.error()));
    return tr.Send(ctx, s, to, std::move(*sealed));
}

// Skips messages that do not unseal and keeps waiting, so a stray one does not end the round. The
// first drop's reason is kept and joined to the error if the receive fails later.
base::Result<base::Bytes> ReceiveSealed(
    const base::Context& ctx, Transport& tr, const Session& s, std::uint8_t round, int from) {
    std::optional<std::string> dropped;
    for (int n = 0;; ++n) {
        if (n > kMaxDropped) {
            return base::Failf("cmp: {} messages dropped, the first {}", kMaxDropped, *dropped);
        }
        auto sealed = tr.Receive(ctx, s, from);
        if (!sealed) {
            if (!dropped) return sealed;
            return base::FailWrapf(std::move(sealed.error()), "after dropping {}", *dropped);
        }
        auto msg = Unseal(tr, s, round, from, *sealed);
        if (!msg && !dropped) dropped = dropReason(*sealed, round);
        // Wiped only after dropReason has read it; the unsealed message is a copy of its own and
        // stays intact.
        base::SecureZero(*sealed);
        if (msg) return std::move(*msg);
    }
}

// Compares what the forwarder passed on with the parts received directly. With signers 1 to 4,
// self 1 and forwarder 3, the echo must show exactly the parts of 2 and 4, in the order of
// s.Signers. The map must hold a part for each of these, since at() throws on a missing one.
std::optional<EchoFault> CheckEcho(const Transport& tr,
                                   const Session& s,
                                   std::uint8_t round,
                                   int forwarder,
                                   const std::vector<SignedPart>& echo,
                                   const std::map<int, SignedPart>& own) {
    const int self = tr.Self();
    std::size_t next = 0;
    for (int j : s.Signers) {
        if (j == forwarder || j == self) continue;
        if (next >= echo.size() || echo[next].From != j) {
            return EchoFault{forwarder, "echo does not show one part per other signer"};
        }
        const SignedPart& p = echo[next++];
        // The signature is checked before the contents are compared. Until it verifies, a
        // differing part proves nothing against j and the fault stays with the forwarder.
        if (!tr.Verify(j, PartToSign(s, round, j, p.Part), p.Sig)) {
            return EchoFault{forwarder, "echo shows a part its sender did not sign"};
        }
        // Both versions carry j's signature for the same session and round, so now j is at fault
        // and not the forwarder.
        if (p.Part != own.at(j).Part) {
            return EchoFault{j, "signed two different parts for one round"};
        }
    }
    // Catches surplus entries, such as a repeated last part, that the loop did not consume.
    if (next != echo.size()) {
        return EchoFault{forwarder, "echo does not show one part per other signer"};
    }
    return std::nullopt;
}

// Leaves out this party's own part and the recipient's, matching the two that CheckEcho skips. The
// map yields ascending party numbers, so CheckEcho accepts the result only if s.Signers is
// ascending too.
std::vector<SignedPart> EchoFor(const std::map<int, SignedPart>& own, int self, int to) {
    std::vector<SignedPart> out;
    for (const auto& [j, p] : own) {
        if (j != self && j != to) out.push_back(p);
    }
    return out;
}

}  // namespace threshold::cmp::detail
