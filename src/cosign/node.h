#pragma once

#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "cosign/control.h"
#include "cosign/link_names.h"
#include "crypto/threshold/cmp/share.h"
#include "crypto/threshold/cmp/transport.h"

// What the parts of one node's co-signing share: the share, the link and the node's place among
// the parties (set once, when the coordinator attaches the share, before any frame arrives),
// and the protocol's transport over the link and the session queues.
namespace cosign {

struct Node {
    std::shared_ptr<const threshold::cmp::Share> share;
    std::shared_ptr<Link> link;
    int self = -1, parties = 0, threshold = 0;

    // This node's and the reachable peers' indices, ascending.
    std::vector<int> PartiesUp() const;
    // Sends c to party to; a send that fails is, to the sessions, that party's silence.
    void Send(int to, FrameKind kind, base::ByteView session, const Control& c) const;
    // Sends c to every other party.
    void SendAll(FrameKind kind, base::ByteView session, const Control& c) const;
};

// The protocol's view of the sessions: what this node sends goes over the link, what it
// receives comes from the session queues. Sessions are planned by the coordinator and handed
// to the protocol, so Open fails.
class SessionTransport final : public threshold::cmp::Transport {
public:
    SessionTransport(const Node& node, Sessions& sessions) : node_(node), sessions_(sessions) {}
    int Self() const override { return node_.self; }
    base::Result<threshold::cmp::Session> Open(const base::Context& ctx) override;
    base::Result<void> Send(const base::Context& ctx,
                            const threshold::cmp::Session& s,
                            int to,
                            base::Bytes msg) override;
    base::Result<base::Bytes> Receive(const base::Context& ctx,
                                      const threshold::cmp::Session& s,
                                      int from) override;
    void Abandon(const threshold::cmp::Session& s) override;
    void Blame(const threshold::cmp::Session& s, int party) override;
    // With the link's key and the peers' keys it pins, the share's TLS identities.
    base::Result<base::Bytes> Sign(base::ByteView msg) override;
    bool Verify(int party, base::ByteView msg, base::ByteView sig) const override;

private:
    const Node& node_;
    Sessions& sessions_;
};

}  // namespace cosign
