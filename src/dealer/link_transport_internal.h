#pragma once

#include <chrono>
#include <memory>

#include "crypto/threshold/cmp/transport.h"
#include "link/link.h"
#include "link/sessions.h"

// The ceremony's transport over a links::Link: one session, every party in it, its frames
// queued by the links::Sessions that signing uses too. The Link authenticates each frame's
// sender and, over the network, keeps the frames confidential (mutually authenticated TLS),
// which the private shares need. Private to plyth-dealer.
namespace dealer::detail {

class LinkTransport final : public threshold::cmp::Transport {
public:
    // Opens the session until deadline and installs its queues as link's frame handler; link
    // must outlive it, and frames the link still hands on after it has gone land in the queues
    // that the handler shares.
    LinkTransport(links::Link& link,
                  base::Bytes sessionID,
                  std::chrono::steady_clock::time_point deadline);

    int Self() const override { return link_.Self(); }
    [[nodiscard]] base::Result<threshold::cmp::Session> Open(const base::Context& ctx) override;
    // Waits for the peer's connection to come up (until the deadline) and queues msg.
    [[nodiscard]] base::Result<void> Send(const base::Context& ctx,
                                          const threshold::cmp::Session& s,
                                          int to,
                                          base::Bytes msg) override;
    // Fails with "dealer: keygen: ceremony timed out" at the deadline.
    [[nodiscard]] base::Result<base::Bytes> Receive(const base::Context& ctx,
                                                    const threshold::cmp::Session& s,
                                                    int from) override;
    // Tells every peer, then waits a moment so that the notices leave before the link stops.
    void Abandon(const threshold::cmp::Session& s) override;
    // With the link's key and the ceremony's pinned TLS keys.
    [[nodiscard]] base::Result<base::Bytes> Sign(base::ByteView msg) override {
        return link_.SignWithKey(msg);
    }
    bool Verify(int party, base::ByteView msg, base::ByteView sig) const override {
        return link_.VerifyFrom(party, msg, sig);
    }

    // Tells every peer this party holds its result, then waits until each peer said the same
    // or until wait has passed: a party that stopped at once could take its last frames down
    // with its connections.
    void Linger(const base::Context& ctx, std::chrono::milliseconds wait);

private:
    // Sends a session control to every peer, best effort.
    void notifyAll(const base::Bytes& body);

    links::Link& link_;
    base::Bytes session_;
    std::chrono::steady_clock::time_point deadline_;
    std::shared_ptr<links::Sessions> sessions_;  // shared with the link's handler
};

}  // namespace dealer::detail
