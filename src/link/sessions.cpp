#include "link/sessions.h"

#include <algorithm>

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

}  // namespace

void Sessions::sweep(Clock::time_point now) {
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (!it->second.open && it->second.deadline <= now) {
            --waiting_;
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

Sessions::State* Sessions::find(const base::Bytes& id) {
    auto it = sessions_.find(key(id));
    if (it != sessions_.end()) return &it->second;
    const auto now = Clock::now();
    sweep(now);
    if (waiting_ >= kMaxWaiting) return nullptr;
    it = sessions_.emplace(key(id), State{}).first;
    it->second.deadline = now + retention_;
    ++waiting_;
    return &it->second;
}

void Sessions::Deliver(int from, const base::Bytes& session, base::Bytes body) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    State* s = find(session);
    if (!s) return;
    auto& q = s->queues[from];
    if (q.size() >= kMaxQueued) return;  // more than any round sends: the sender misbehaves
    q.push_back(std::move(body));
    cv_.notify_all();
}

void Sessions::PeerLeft(int from, const base::Bytes& session) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    State* s = find(session);
    if (!s) return;
    s->left.insert(from);
    cv_.notify_all();
}

void Sessions::PeerDone(int from, const base::Bytes& session) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    State* s = find(session);
    if (!s) return;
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
    auto [it, fresh] = sessions_.try_emplace(key(id));
    if (!fresh && !it->second.open) --waiting_;
    it->second.open = true;
    it->second.deadline = deadline;
    it->second.perCall = perCall;
}

void Sessions::Close(const base::Bytes& id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key(id));
    if (it == sessions_.end()) return;
    if (!it->second.open) --waiting_;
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
        if (q != s.queues.end() && !q->second.empty()) {
            base::Bytes msg = std::move(q->second.front());
            q->second.pop_front();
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

void Sessions::Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
}

}  // namespace links
