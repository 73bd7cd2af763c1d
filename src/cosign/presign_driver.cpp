#include "cosign/presign_driver.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>

#include "base/log.h"
#include "cosign/plan.h"
#include "crypto/threshold/cmp/presign.h"

namespace cosign {

namespace cmp = threshold::cmp;
using Clock = std::chrono::steady_clock;

namespace {

// Presigning sessions this node drives at once, over all the sets it drives.
constexpr int kMaxDrives = 4;
// Presigning sessions this node drives at once with any one member: one fewer than a member
// joins, so that a member still finishing the last one never declines the next.
constexpr int kDrivesPerMember = Workers::kMaxPeerJobs - 1;
static_assert(kDrivesPerMember >= 1);
// How much lower than the rest of the process a presigning thread runs (nice steps).
constexpr int kPresignNice = 10;

std::string list(const std::vector<int>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i != 0) out += ' ';
        out += std::to_string(v[i]);
    }
    return out + "]";
}

base::Bytes randomID() {
    std::random_device rd;
    base::Bytes out(16);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rd());
    return out;
}

// Presigning is minutes of arithmetic a day, never awaited by a deposit when the pool keeps
// up: on a busy machine the threads a co-signer's message wakes (links, signing sessions, the
// watcher) go first. Best effort; the thread keeps its priority when it cannot change it.
void lowerThreadPriority() {
    const auto tid = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno != 0) return;
    (void)::setpriority(PRIO_PROCESS, tid, std::min(current + kPresignNice, 19));
}

}  // namespace

void PresignDriver::Start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { loop(); });
}

void PresignDriver::Stop() {
    Changed();
    if (thread_.joinable()) thread_.join();
}

void PresignDriver::Changed() {
    std::lock_guard lock(mu_);
    ++events_;
    cv_.notify_all();
}

void PresignDriver::OnOpen(int from, const base::Bytes& session, const PresignOpen& o) {
    const auto& s = o.Signers;
    if (static_cast<int>(s.size()) != node_.threshold || s.back() >= node_.parties ||
        s.front() != from || !std::binary_search(s.begin(), s.end(), node_.self) ||
        PresignSessionID(node_.share->KeyID, s, o.PresigID) != session) {
        return;
    }
    if (pool_.Holds(s, o.PresigID)) {
        base::Logf("cosign: party {} reused a presignature id of parties {}; declined", from,
                   list(s));
        node_.Send(from, FrameKind::kControl, session, Leave{});
        return;
    }
    if (!sessions_.OpenNew(session, Clock::now() + limits_.PresignTimeout,
                           limits_.PresignTimeout)) {
        return;  // joined already: the worker on it answers
    }
    if (!workers_.SpawnFor(
            from, [this, from, s, session, id = o.PresigID] { join(from, s, session, id); })) {
        sessions_.Close(session);
        node_.Send(from, FrameKind::kControl, session, Leave{});
    }
}

void PresignDriver::loop() {
    std::unique_lock lock(mu_);
    while (!stop_.Canceled()) {
        const std::uint64_t seen = events_;
        lock.unlock();
        const auto sets = WindowSets(node_.PartiesUp(), node_.threshold);  // the link locks
        lock.lock();
        // One presigning per set and pass, so that no set waits for another to be full.
        for (bool started = true; started && !stop_.Canceled();) {
            started = false;
            for (const auto& set : sets) {
                if (set.front() != node_.self || drives_ >= kMaxDrives || !membersFree(set)) {
                    continue;
                }
                auto it = driving_.find(set);
                const std::size_t under = it == driving_.end() ? 0 : it->second;
                if (pool_.Size(set) + under >= limits_.PoolSize) continue;
                if (!startDrive(set)) break;
                started = true;
            }
        }
        // Links coming and going change the sets: looked at twice a second.
        cv_.wait_for(lock, std::chrono::milliseconds(500),
                     [&] { return events_ != seen || stop_.Canceled(); });
    }
    cv_.wait(lock, [&] { return drives_ == 0; });
}

bool PresignDriver::membersFree(const std::vector<int>& signers) const {
    return std::all_of(signers.begin(), signers.end(), [&](int j) {
        auto it = members_.find(j);
        return j == node_.self || it == members_.end() || it->second < kDrivesPerMember;
    });
}

bool PresignDriver::startDrive(const std::vector<int>& signers) {
    ++drives_;
    ++driving_[signers];
    for (int j : signers)
        ++members_[j];
    auto done = [this, signers] {
        --drives_;
        if (--driving_[signers] == 0) driving_.erase(signers);
        for (int j : signers) {
            if (--members_[j] == 0) members_.erase(j);
        }
        ++events_;
    };
    const bool started = workers_.Track([this, signers, done] {
        drive(signers);
        std::lock_guard lock(mu_);
        done();
        cv_.notify_all();
    });
    if (!started) done();
    return started;
}

void PresignDriver::drive(const std::vector<int>& signers) {
    const base::Bytes id = randomID();
    const base::Bytes sid = PresignSessionID(node_.share->KeyID, signers, id);
    sessions_.Open(sid, Clock::now() + limits_.PresignTimeout, limits_.PresignTimeout);
    for (int j : signers) {
        if (j == node_.self) continue;
        if (!node_.link->Send(j, FrameKind::kControl, sid,
                              EncodeControl(PresignOpen{signers, id}))) {
            sessions_.Close(sid);
            stop_.WaitFor(std::chrono::milliseconds(500));
            return;
        }
    }
    run(signers, sid, id);
}

void PresignDriver::join(int leader,
                         const std::vector<int>& signers,
                         const base::Bytes& session,
                         const base::Bytes& presigID) {
    const auto within = std::chrono::duration_cast<Clock::duration>(limits_.RoundTimeout);
    if (!sessions_.Await(stop_, session, leader, Clock::now() + within)) {
        sessions_.Close(session);
        if (stop_.Canceled()) return;
        base::Logf("cosign: party {} sent nothing within {} of its presigning invitation; left",
                   leader, base::FormatDuration(limits_.RoundTimeout));
        node_.Send(leader, FrameKind::kControl, session, Leave{});
        return;
    }
    run(signers, session, presigID);
}

void PresignDriver::run(const std::vector<int>& signers,
                        const base::Bytes& session,
                        const base::Bytes& presigID) {
    lowerThreadPriority();  // a thread of its own, which ends with the presigning
    auto p = cmp::Presign(stop_, *node_.share, transport_, cmp::Session{session, signers});
    sessions_.Close(session);
    if (!p) {
        if (!stop_.Canceled()) {
            base::Logf("cosign: presigning with parties {} failed: {}", list(signers),
                       p.error().Err);
            stop_.WaitFor(std::chrono::seconds(1));  // a peer that fails every time is not raced
        }
        return;
    }
    if (!pool_.Put(signers, presigID, std::move(*p))) {
        base::Logf(
            "cosign: a presignature of parties {} under an id the pool holds dropped; the "
            "first kept",
            list(signers));
    }
}

}  // namespace cosign
