#include <thread>

#include "dealer/link_transport_internal.h"
#include "link/session_control.h"

namespace dealer::detail {

namespace cmp = threshold::cmp;

namespace {

constexpr auto kSlice = std::chrono::milliseconds(100);
constexpr auto kAbandonGrace = std::chrono::milliseconds(500);

const base::Error ErrCeremonyTimeout = base::Error::Sentinel("dealer: keygen: ceremony timed out");

}  // namespace

LinkTransport::LinkTransport(links::Link& link,
                             base::Bytes sessionID,
                             std::chrono::steady_clock::time_point deadline)
    : link_(link), session_(std::move(sessionID)), deadline_(deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    sessions_ = std::make_shared<links::Sessions>(left);
    sessions_->Open(session_, deadline, left);
    // Only the ceremony's session: a peer's frames for any other are dropped unread.
    link_.OnFrame([sessions = sessions_, id = session_](links::Frame f) {
        if (f.Session == id) (void)sessions->Take(f);
    });
}

base::Result<cmp::Session> LinkTransport::Open(const base::Context&) {
    cmp::Session s{.ID = session_, .Signers = {}};
    for (int j = 0; j < link_.Parties(); ++j)
        s.Signers.push_back(j);
    return s;
}

base::Result<void> LinkTransport::Send(const base::Context& ctx,
                                       const cmp::Session&,
                                       int to,
                                       base::Bytes msg) {
    // The message may hold a private share: wiped here on every way out.
    struct Wipe {
        base::Bytes& b;
        ~Wipe() { base::SecureZero(b); }
    } wipe{msg};
    for (;;) {
        auto ok = link_.Send(to, links::FrameKind::kProtocol, session_, msg);
        if (ok || !ok.error().Is(links::ErrPeerUnreachable)) return ok;
        if (ctx.Canceled()) return base::Fail(base::ErrCanceled);
        if (std::chrono::steady_clock::now() >= deadline_) {
            return base::FailWrapf(ErrCeremonyTimeout, "party {} never reachable", to);
        }
        std::this_thread::sleep_for(kSlice);
    }
}

base::Result<base::Bytes> LinkTransport::Receive(const base::Context& ctx,
                                                 const cmp::Session&,
                                                 int from) {
    auto msg = sessions_->Receive(ctx, session_, from);
    // The ceremony has one deadline, which is the session's.
    if (!msg && msg.error().Is(links::ErrRoundTimeout)) return base::Fail(ErrCeremonyTimeout);
    return msg;
}

void LinkTransport::notifyAll(const base::Bytes& body) {
    for (int j = 0; j < link_.Parties(); ++j) {
        if (j == link_.Self()) continue;
        (void)link_.Send(j, links::FrameKind::kControl, session_, body);
    }
}

void LinkTransport::Abandon(const cmp::Session&) {
    notifyAll(links::EncodeSessionControl(links::SessionControl::kLeave));
    // The link has no flush: a moment for the notices to leave before the caller stops it.
    std::this_thread::sleep_for(kAbandonGrace);
}

void LinkTransport::Linger(const base::Context& ctx, std::chrono::milliseconds wait) {
    notifyAll(links::EncodeSessionControl(links::SessionControl::kDone));
    std::vector<int> peers;
    for (int j = 0; j < link_.Parties(); ++j) {
        if (j != link_.Self()) peers.push_back(j);
    }
    (void)sessions_->WaitDone(ctx, session_, peers, std::chrono::steady_clock::now() + wait);
}

}  // namespace dealer::detail
