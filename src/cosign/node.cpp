#include "cosign/node.h"

#include <algorithm>

namespace cosign {

namespace cmp = threshold::cmp;

std::vector<int> Node::PartiesUp() const {
    std::vector<int> up = link ? link->Reachable() : std::vector<int>{};
    up.push_back(self);
    std::sort(up.begin(), up.end());
    up.erase(std::unique(up.begin(), up.end()), up.end());
    return up;
}

void Node::Send(int to, FrameKind kind, base::ByteView session, const Control& c) const {
    if (link) (void)link->Send(to, kind, session, EncodeControl(c));
}

void Node::SendAll(FrameKind kind, base::ByteView session, const Control& c) const {
    for (int p = 0; p < parties; ++p) {
        if (p != self) Send(p, kind, session, c);
    }
}

base::Result<cmp::Session> SessionTransport::Open(const base::Context&) {
    return base::Failf("cosign: sessions are planned by the coordinator");
}

base::Result<void> SessionTransport::Send(const base::Context&,
                                          const cmp::Session& s,
                                          int to,
                                          base::Bytes msg) {
    return node_.link->Send(to, FrameKind::kProtocol, s.ID, msg);
}

base::Result<base::Bytes> SessionTransport::Receive(const base::Context& ctx,
                                                    const cmp::Session& s,
                                                    int from) {
    return sessions_.Receive(ctx, s.ID, from);
}

void SessionTransport::Abandon(const cmp::Session& s) {
    for (int j : s.Signers) {
        if (j != node_.self) node_.Send(j, FrameKind::kControl, s.ID, Leave{});
    }
}

base::Result<base::Bytes> SessionTransport::Sign(base::ByteView msg) {
    return node_.link->SignWithKey(msg);
}

bool SessionTransport::Verify(int party, base::ByteView msg, base::ByteView sig) const {
    return node_.link->VerifyFrom(party, msg, sig);
}

void SessionTransport::Blame(const cmp::Session& s, int party) {
    sessions_.Blame(s.ID, party);
}

}  // namespace cosign
