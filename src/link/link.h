#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

// The parties of one key (its co-signers, or the parties of its key ceremony) reach each other
// through a Link: authenticated, ordered frames between the parties that the key names. The network
// implementation authenticates every peer before any of its frames is handed on; an in-memory one
// joins the parties of one process in tests. Everything above a Link checks each value it receives
// itself.
namespace links {

// "cosign: peer unreachable"
extern const base::Error ErrPeerUnreachable;
// "cosign: frame too large"
extern const base::Error ErrFrameTooLarge;

// Frames of at most this many body bytes are carried; larger ones are refused at the sender
// and end the connection at the receiver.
inline constexpr std::size_t kMaxFrameBody = 4u << 20;
// Session ids are at most this long.
inline constexpr std::size_t kMaxSessionID = 64;

// What a frame carries; the layers above give the kinds their meaning.
enum class FrameKind : std::uint8_t {
    kProtocol = 1,  // a message of a session of the signing protocol
    kControl = 2,   // coordination: session controls, the co-signers' proposals and notices
};

// One frame as it arrived: From is the authenticated sender, never a value the sender wrote.
struct Frame {
    int From = 0;
    FrameKind Kind = FrameKind::kProtocol;
    base::Bytes Session;
    base::Bytes Body;
};

class Link {
public:
    virtual ~Link() = default;
    // This node's party index and the number of parties.
    virtual int Self() const = 0;
    virtual int Parties() const = 0;
    // Queues a frame for party to; returns at once. Fails with ErrPeerUnreachable when no
    // authenticated connection to it is up, with ErrFrameTooLarge for an oversized body.
    [[nodiscard]] virtual base::Result<void> Send(int to,
                                                  FrameKind kind,
                                                  base::ByteView session,
                                                  base::ByteView body) = 0;
    // The peers with an authenticated connection up now, ascending (this node not included).
    virtual std::vector<int> Reachable() const = 0;
    // Where received frames go, in order per sender; set once, before frames can arrive. The
    // handler runs on the link's own thread and must not block.
    virtual void OnFrame(std::function<void(Frame)> handler) = 0;
    // A signature over msg with this node's link key, the key every share pins for it; for the
    // protocol's messages, which are shown on to other parties. Errors: "tls sign: ...".
    [[nodiscard]] virtual base::Result<base::Bytes> SignWithKey(base::ByteView msg) const = 0;
    // Whether sig is party's signature over msg under the key pinned for it.
    virtual bool VerifyFrom(int party, base::ByteView msg, base::ByteView sig) const = 0;
};

}  // namespace links
