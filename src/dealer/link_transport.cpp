#include <thread>

#include "dealer/link_transport_internal.h"

namespace dealer::detail {

namespace cmp = threshold::cmp;

namespace {

constexpr std::string_view kAbandon = "abandon";
constexpr std::string_view kDone = "done";
constexpr auto kSlice = std::chrono::milliseconds(100);
constexpr auto kAbandonGrace = std::chrono::milliseconds(500);
constexpr std::size_t kMaxQueued = 8;

const base::Error ErrCeremonyTimeout = base::Error::Sentinel("dealer: keygen: ceremony timed out");

}  // namespace

LinkTransport::LinkTransport(links::Link& link,
                             base::Bytes sessionID,
                             std::chrono::steady_clock::time_point deadline)
    : link_(link), session_(sessionID), deadline_(deadline), in_(std::make_shared<Inbox>()) {
    in_->session = std::move(sessionID);
    link_.OnFrame([in = in_](links::Frame f) { in->Take(std::move(f)); });
}

void LinkTransport::Inbox::Take(links::Frame f) {
    if (f.Session != session) return;
    std::lock_guard lock(mu);
    const std::string_view body(reinterpret_cast<const char*>(f.Body.data()), f.Body.size());
    if (f.Kind == links::FrameKind::kProtocol) {
        // The ceremony takes a handful of messages from each peer; a flood is dropped, and the
        // round that misses its message stops the ceremony.
        auto& q = queues[f.From];
        if (q.size() < kMaxQueued) q.push_back(std::move(f.Body));
    } else if (body == kAbandon) {
        abandoned.insert(f.From);
    } else if (body == kDone) {
        done.insert(f.From);
    }
    cv.notify_all();
}

base::Result<cmp::Session> LinkTransport::Open(const base::Context&) {
    cmp::Session s{.ID = session_, .Signers = {}};
    for (int j = 0; j < link_.Parties(); ++j)
        s.Signers.push_back(j);
    return s;
}

bool LinkTransport::waitSlice(const base::Context& ctx, std::unique_lock<std::mutex>& lock) {
    if (ctx.Canceled() || std::chrono::steady_clock::now() >= deadline_) return false;
    in_->cv.wait_for(lock, kSlice);
    return true;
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
    std::unique_lock lock(in_->mu);
    for (;;) {
        auto& q = in_->queues[from];
        if (!q.empty()) {
            base::Bytes out = std::move(q.front());
            q.pop_front();
            return out;
        }
        if (in_->abandoned.contains(from)) return base::Fail(cmp::ErrSessionAbandoned);
        if (!waitSlice(ctx, lock)) {
            if (ctx.Canceled()) return base::Fail(base::ErrCanceled);
            return base::Fail(ErrCeremonyTimeout);
        }
    }
}

void LinkTransport::notifyAll(std::string_view what) {
    for (int j = 0; j < link_.Parties(); ++j) {
        if (j == link_.Self()) continue;
        (void)link_.Send(j, links::FrameKind::kControl, session_, base::AsBytes(what));
    }
}

void LinkTransport::Abandon(const cmp::Session&) {
    notifyAll(kAbandon);
    // The link has no flush: a moment for the notices to leave before the caller stops it.
    std::this_thread::sleep_for(kAbandonGrace);
}

void LinkTransport::Linger(const base::Context& ctx, std::chrono::milliseconds wait) {
    notifyAll(kDone);
    const auto until = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(in_->mu);
    while (static_cast<int>(in_->done.size()) + 1 < link_.Parties() && !ctx.Canceled() &&
           std::chrono::steady_clock::now() < until) {
        in_->cv.wait_for(lock, kSlice);
    }
}

}  // namespace dealer::detail
