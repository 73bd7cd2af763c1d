#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"
#include "link/link.h"

// The network Link: one mutually authenticated TLS 1.3 connection per pair of parties.
//
// Every party presents a self-signed certificate made in memory from its private key; the
// certificate chain is never checked against authorities. A peer is accepted exactly when its
// leaf certificate's public key equals the key pinned for the party expected: for a connection
// this node dialed, the party it dialed; for one it accepted, the party whose key it is, which
// gives the frames' From, and which must be one that dials this node (a higher index). Keys pinned
// for no party, or for this node, are refused, and nothing is read from a connection before its
// handshake has ended so.
//
// An accepted connection costs nothing but its descriptor until its first bytes arrive, and is
// closed without a TLS session unless they open a TLS handshake record. The connections in their
// handshake are bounded as TLSLinkLimits says; an authenticated one is never closed to make room.
// When the listener is full, at most 4,000 newcomers a second take the place of others.
//
// Who connects: the party with the higher index dials the one with the lower, so each pair has
// one connection and no race to settle. A newer authenticated connection from a peer replaces
// the one it had (the peer restarted); a dialer whose connection ends dials again after a
// backoff that doubles from MinBackoff up to MaxBackoff and starts over once a handshake ends
// well. An endpoint given by name is looked up at every dial, on a thread of its own that Stop
// does not wait for, so a hung name server holds up neither the link nor its stop.
//
// Wire form of a frame: version (u8, 1) ‖ kind (u8) ‖ session length (u16) ‖ body length (u32),
// big-endian, then the session and the body. Kind 0 is the link's own heartbeat (no session, no
// body), sent every third of the idle limit so that the limit finds dead peers only. A header with
// another version, an unknown kind or a length over the limits ends the connection before anything
// after it is read.
namespace links {

struct TLSLinkLimits {
    std::size_t MaxFrameBody = kMaxFrameBody;  // at most kMaxFrameBody
    // Bytes queued for one peer and not yet written; a Send beyond it fails.
    std::size_t MaxQueuedBytes = 16u << 20;
    // From the start of a TCP connect to the end of the TLS handshake, for a connection dialed.
    std::chrono::milliseconds HandshakeTimeout{5000};
    // From the accept of a connection to the end of its TLS handshake. Shorter than the dial's
    // limit, which also covers the connect: a peer's handshake takes one round trip and two
    // signatures, and each stranger that waits this limit out holds a place meanwhile.
    std::chrono::milliseconds AcceptHandshakeTimeout{2000};
    // Accepted connections in their handshake at once, in all and from one source (an IPv4
    // address, an IPv6 /64). A newcomer over either limit takes the place of the oldest one from
    // its source, else of the oldest from the source with the most, so that strangers cannot
    // keep a peer out; at most 1024 in all.
    std::size_t MaxHandshakes = 64;
    std::size_t MaxHandshakesPerSource = 8;
    // A connection that receives nothing (heartbeats included) for this long is closed.
    std::chrono::milliseconds IdleTimeout{15000};
    // A write of the frames queued that has not ended after this long closes the connection.
    std::chrono::milliseconds WriteTimeout{5000};
    std::chrono::milliseconds MinBackoff{100};
    std::chrono::milliseconds MaxBackoff{5000};
};

// One party as the link sees it.
struct TLSParty {
    std::string Endpoint;   // "host:port" that the party listens on
    base::Bytes PublicKey;  // its TLS key, DER SubjectPublicKeyInfo
};

struct TLSLinkOptions {
    int Self = 0;
    std::vector<TLSParty> Parties;    // every party in index order, this node's own included
    std::string ListenAddr;           // "host:port"; an empty host listens on every address
    base::SecretBytes PrivateKeyPEM;  // this node's key, matching Parties[Self].PublicKey
    TLSLinkLimits Limits;
};

class TLSLink final : public Link {
public:
    // Checks the options (indices, pinned keys distinct and parseable, the private key of a
    // supported type and matching this node's pinned key, endpoints "host:port", limits) and
    // prepares the TLS context; nothing is bound or dialed until Start. Errors: "cosign tls: ...".
    [[nodiscard]] static base::Result<std::unique_ptr<TLSLink>> New(TLSLinkOptions opts);
    ~TLSLink() override;  // stops the link

    // Binds the listener and starts the link's thread, which accepts and dials from then on.
    // Call once, after OnFrame. Errors: "cosign tls: listen ...".
    [[nodiscard]] base::Result<void> Start();
    // Closes every connection and joins the link's thread; returns at once whatever state the
    // peers are in. Idempotent; never call it from the frame handler.
    void Stop();
    // The port the listener is bound to, once started (for a ListenAddr with port 0).
    std::uint16_t ListenPort() const;

    int Self() const override;
    int Parties() const override;
    // Thread-safe. A full write queue fails with ErrPeerUnreachable (the connection stays: its
    // write limit closes it if the peer has stopped reading); frames queued on a connection that
    // then ends are lost. A session id over kMaxSessionID fails with ErrFrameTooLarge.
    [[nodiscard]] base::Result<void> Send(int to,
                                          FrameKind kind,
                                          base::ByteView session,
                                          base::ByteView body) override;
    std::vector<int> Reachable() const override;
    // Must be set before Start.
    void OnFrame(std::function<void(Frame)> handler) override;
    // Thread-safe; with the key of the options and the peers' pinned keys.
    [[nodiscard]] base::Result<base::Bytes> SignWithKey(base::ByteView msg) const override;
    bool VerifyFrom(int party, base::ByteView msg, base::ByteView sig) const override;

    struct Impl;

private:
    explicit TLSLink(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace links
