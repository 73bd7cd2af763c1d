#include "link/sessions.h"

#include <algorithm>

#include "base/log.h"
#include "link/session_control.h"

namespace links {

const base::Error ErrRoundTimeout =
    base::Error::Sentinel("cosign: no message from the party in time");
const base::Error ErrStopped = base::Error::Sentinel("cosign: stopped");

namespace {

std::string key(const base::Bytes& id) {
    return std::string(id.begin(), id.end());
}

// How often a receive looks at a context that cannot wake it.
constexpr auto kContextPoll = std::chrono::milliseconds(50);
// A sender over its quota is named in the log at most this often.
constexpr auto kDropLogEvery = std::chrono::seconds(10);

}  // namespace

void Sessions::sweep(Clock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (!it->second.open && it->second.deadline <= now) {
            release(it->second);
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

void Sessions::release(State& s) {
    for (const auto& [from, q] : s.queues) {
        Held& h = senders_[from].held;
        h.Frames -= q.frames.size();
        h.Bytes -= q.bytes;
        if (!s.open) h.WaitingBytes -= q.bytes;
    }
    if (!s.open) {
        for (int from : s.holders)
            --senders_[from].held.WaitingSessions;
    }
    s.queues.clear();
    s.holders.clear();
}

void Sessions::drop(int from) {
    Sender& s = senders_[from];
    ++s.held.Dropped;
    const auto now = Clock::now();
    if (now - s.lastLogged < kDropLogEvery) return;
    s.lastLogged = now;
    base::Logf("link: party {} is over its quota of frames held for it; {} dropped so far", from,
               s.held.Dropped);
}

Sessions::State* Sessions::find(const base::Bytes& id, int from) {
    auto it = sessions_.find(key(id));
    if (it == sessions_.end()) {
        const auto now = Clock::now();
        sweep(now);
        if (senders_[from].held.WaitingSessions >= kMaxWaitingSessions) return nullptr;
        it = sessions_.emplace(key(id), State{}).first;
        it->second.deadline = now + retention_;
    }
    State& s = it->second;
    if (s.open || s.holders.contains(from)) return &s;
    Held& h = senders_[from].held;
    if (h.WaitingSessions >= kMaxWaitingSessions) return nullptr;
    ++h.WaitingSessions;
    s.holders.insert(from);
    return &s;
}

void Sessions::Deliver(int from, const base::Bytes& session, base::Bytes body) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    State* s = find(session, from);
    if (!s) return drop(from);
    Held& h = senders_[from].held;
    const std::size_t cost = body.size() + kFrameOverhead;
    auto& q = s->queues[from];
    // More than any round sends, or more than an honest peer has under way: it misbehaves.
    if (q.frames.size() >= kMaxQueued || h.Bytes + cost > kMaxHeldBytes ||
        (!s->open && h.WaitingBytes + cost > kMaxWaitingBytes)) {
        return drop(from);
    }
    q.frames.push_back(std::move(body));
    q.bytes += cost;
    ++h.Frames;
    h.Bytes += cost;
    if (!s->open) h.WaitingBytes += cost;
    cv_.notify_all();
}

void Sessions::PeerLeft(int from, const base::Bytes& session) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    State* s = find(session, from);
    if (!s) return drop(from);
    s->left.insert(from);
    cv_.notify_all();
}

void Sessions::PeerDone(int from, const base::Bytes& session) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    State* s = find(session, from);
    if (!s) return drop(from);
    s->done.insert(from);
    cv_.notify_all();
}

bool Sessions::Take(Frame& f) {
    if (f.Kind == FrameKind::kProtocol) {
        Deliver(f.From, f.Session, std::move(f.Body));
        return true;
    }
    const auto c = DecodeSessionControl(f.Body);
    if (!c) return false;
    if (*c == SessionControl::kLeave) {
        PeerLeft(f.From, f.Session);
    } else {
        PeerDone(f.From, f.Session);
    }
    return true;
}

void Sessions::Open(const base::Bytes& id, Clock::time_point deadline, Clock::duration perCall) {
    std::lock_guard lock(mu_);
    open(id, deadline, perCall);
}

bool Sessions::OpenNew(const base::Bytes& id, Clock::time_point deadline, Clock::duration perCall) {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(key(id)); it != sessions_.end() && it->second.open) return false;
    open(id, deadline, perCall);
    return true;
}

void Sessions::open(const base::Bytes& id, Clock::time_point deadline, Clock::duration perCall) {
    auto [it, fresh] = sessions_.try_emplace(key(id));
    State& s = it->second;
    if (!fresh && !s.open) {
        // What waited now counts as queued in an open session.
        for (const auto& [from, q] : s.queues)
            senders_[from].held.WaitingBytes -= q.bytes;
        for (int from : s.holders)
            --senders_[from].held.WaitingSessions;
        s.holders.clear();
    }
    it->second.open = true;
    it->second.deadline = deadline;
    it->second.perCall = perCall;
}

void Sessions::Close(const base::Bytes& id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key(id));
    if (it == sessions_.end()) return;
    release(it->second);
    sessions_.erase(it);
    cv_.notify_all();
}

base::Result<base::Bytes> Sessions::Receive(const base::Context& ctx,
                                            const base::Bytes& id,
                                            int from) {
    const auto start = Clock::now();
    std::unique_lock lock(mu_);
    for (;;) {
        if (stopped_) return base::Fail(ErrStopped);
        if (ctx.Canceled()) return base::Fail(base::ErrCanceled);
        auto it = sessions_.find(key(id));
        if (it == sessions_.end() || !it->second.open) {
            return base::Failf("cosign: session not open");
        }
        State& s = it->second;
        auto q = s.queues.find(from);
        if (q != s.queues.end() && !q->second.frames.empty()) {
            base::Bytes msg = std::move(q->second.frames.front());
            q->second.frames.pop_front();
            const std::size_t cost = msg.size() + kFrameOverhead;
            q->second.bytes -= cost;
            Held& h = senders_[from].held;
            --h.Frames;
            h.Bytes -= cost;
            return msg;
        }
        if (s.left.contains(from)) return base::Fail(threshold::cmp::ErrSessionAbandoned);
        const auto now = Clock::now();
        const auto deadline = std::min(s.deadline, start + s.perCall);
        if (now >= deadline) {
            s.faulty.insert(from);
            return base::Fail(ErrRoundTimeout);
        }
        cv_.wait_until(lock, std::min(deadline, now + kContextPoll));
    }
}

void Sessions::Blame(const base::Bytes& id, int party) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key(id));
    if (it != sessions_.end()) it->second.faulty.insert(party);
}

std::set<int> Sessions::Faulty(const base::Bytes& id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key(id));
    return it == sessions_.end() ? std::set<int>{} : it->second.faulty;
}

bool Sessions::Left(const base::Bytes& id, int party) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key(id));
    return it != sessions_.end() && it->second.left.contains(party);
}

bool Sessions::WaitDone(const base::Context& ctx,
                        const base::Bytes& id,
                        const std::vector<int>& parties,
                        Clock::time_point until) {
    std::unique_lock lock(mu_);
    for (;;) {
        auto it = sessions_.find(key(id));
        if (it == sessions_.end() || !it->second.open) return false;
        const auto& done = it->second.done;
        if (std::all_of(parties.begin(), parties.end(), [&](int p) { return done.contains(p); }))
            return true;
        const auto now = Clock::now();
        if (stopped_ || ctx.Canceled() || now >= until) return false;
        cv_.wait_until(lock, std::min(until, now + kContextPoll));
    }
}

bool Sessions::Await(const base::Context& ctx,
                     const base::Bytes& id,
                     int from,
                     Clock::time_point until) {
    std::unique_lock lock(mu_);
    for (;;) {
        auto it = sessions_.find(key(id));
        if (it == sessions_.end() || !it->second.open) return false;
        const State& s = it->second;
        if (auto q = s.queues.find(from); q != s.queues.end() && !q->second.frames.empty()) {
            return true;
        }
        const auto now = Clock::now();
        if (stopped_ || ctx.Canceled() || s.left.contains(from) || now >= until) return false;
        cv_.wait_until(lock, std::min(until, now + kContextPoll));
    }
}

Sessions::Held Sessions::HeldBy(int from) {
    std::lock_guard lock(mu_);
    auto it = senders_.find(from);
    return it == senders_.end() ? Held{} : it->second.held;
}

void Sessions::Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
}

}  // namespace links
