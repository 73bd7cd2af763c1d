#include <algorithm>

#include "base/log.h"
#include "cosign/coordinator.h"
#include "cosign/plan.h"

// The plan of each attempt of a signing call (Coordinator, coordinator.h): the parties up less
// those left out, the signer set and leader (cosign/plan.h), the wait for too few parties, and
// a member's or outsider's wait for the leader's word.
namespace cosign {

using Clock = std::chrono::steady_clock;

namespace {

// How long a deposit's leader waits for the other members of its set to derive the deposit
// (their DigestDerived) before it proposes to those it has.
constexpr auto kReadyWait = std::chrono::seconds(1);
// How long a call that asked whether its deposit is signed (a node restarted, or derived it
// late) waits for a peer's SignatureNotice before it leads: the answer is a round trip away.
constexpr auto kHeldWait = std::chrono::milliseconds(500);

std::string hex(const base::Hash32& d) {
    return base::HexEncode(d);
}

}  // namespace

base::Result<Coordinator::Pass> Coordinator::pass(const base::Hash32& digest) {
    const std::vector<int> reachable = node_.PartiesUp();  // outside mu_: the link locks
    std::lock_guard lock(mu_);
    if (stopping_) return base::Fail(ErrStopped);
    DigestState& st = digests_[digest];
    if (st.attempts >= opts_.MaxAttempts) {
        st.active = false;
        return base::Fail(base::Wrapf(ErrNotSigned, "cosign: digest 0x{} after {} attempts",
                                      hex(digest), st.attempts));
    }
    if (Clock::now() >= st.until) {
        st.active = false;
        return base::Fail(base::Wrapf(ErrNotSigned, "cosign: digest 0x{} within {}", hex(digest),
                                      base::FormatDuration(callLimit())));
    }
    if (st.role == Role::kBackingLead) {
        if (!backing_.Leads(node_.self, reachable)) {
            st.active = false;
            return base::Fail(base::Wrapf(ErrNotBackingLeader,
                                          "cosign: party {} proposes the backing attestations",
                                          backing_.Leader(reachable, Clock::now())));
        }
    }
    return Pass{st.role, st.until, eligible(digest, reachable)};
}

std::vector<int> Coordinator::eligible(const base::Hash32& digest,
                                       const std::vector<int>& reachable) {
    const auto now = Clock::now();
    auto d = digests_.find(digest);
    std::vector<int> out;
    for (int party : reachable) {
        if (d != digests_.end() && d->second.excluded.contains(party)) continue;
        if (auto c = culprits_.find(party); c != culprits_.end() && c->second > now) continue;
        out.push_back(party);
    }
    return out;
}

int Coordinator::plannedLeader(const base::Hash32& digest) {
    const std::vector<int> reachable = node_.PartiesUp();  // outside mu_: the link locks
    std::lock_guard lock(mu_);
    auto plan = PlanFor(digest, node_.parties, node_.threshold, eligible(digest, reachable));
    return plan ? plan->Leader : -1;
}

// The backing leader signs with the first t−1 others up; a deposit's plan is PlanFor's.
std::optional<Plan> Coordinator::planFor(const base::Hash32& digest, const Pass& p) {
    const int t = node_.threshold;
    if (p.role != Role::kBackingLead) return PlanFor(digest, node_.parties, t, p.up);
    if (static_cast<int>(p.up.size()) < t) return std::nullopt;
    Plan plan{node_.self, {node_.self}};
    for (int party : p.up) {
        if (party != node_.self && static_cast<int>(plan.Signers.size()) < t) {
            plan.Signers.push_back(party);
        }
    }
    std::sort(plan.Signers.begin(), plan.Signers.end());
    return plan;
}

void Coordinator::awaitParties(const base::Hash32& digest, Clock::time_point until) {
    const auto deadline = std::min(until, Clock::now() + round());
    while (Clock::now() < deadline && !stop_.WaitFor(std::chrono::milliseconds(100))) {
        const std::vector<int> now = node_.PartiesUp();
        std::lock_guard lock(mu_);
        if (static_cast<int>(eligible(digest, now).size()) >= node_.threshold) return;
    }
}

base::Result<std::optional<base::Bytes>> Coordinator::followBacking(const base::Hash32& digest,
                                                                    const Pass& p,
                                                                    Ticket& t) {
    int proposer = -1;
    {
        std::lock_guard lock(mu_);
        proposer = digests_[digest].proposer;
    }
    auto word =
        waitForLeader(digest, proposer, std::min(p.until, Clock::now() + round()), p.until, t);
    if (word && word->signature) return word->signature;
    if (word) return std::optional<base::Bytes>{};
    std::lock_guard lock(mu_);
    digests_[digest].active = false;
    return base::Failf("cosign: no proposal for the backing attestation within {}",
                       base::FormatDuration(opts_.RoundTimeout));
}

// A member waits for the leader's proposal, one outside the set for the signature notice: a
// healthy leader with a ready presignature gives either in milliseconds. A silent leader is
// left out of the next pass.
std::optional<base::Result<std::optional<base::Bytes>>> Coordinator::follow(
    const base::Hash32& digest, int leader, const Pass& p, Ticket& t) {
    const auto deadline = std::min(p.until, Clock::now() + round());
    using Answer = base::Result<std::optional<base::Bytes>>;
    auto word = waitForLeader(digest, leader, deadline, p.until, t);
    if (word && word->signature) return Answer(std::move(word->signature));
    if (word) return Answer(std::optional<base::Bytes>{});
    if (stop_.Canceled()) return Answer(base::Fail(ErrStopped));
    if (Clock::now() >= p.until) return std::nullopt;  // the next pass ends the call
    base::Logf("cosign: no word from party {} on digest 0x{} within {}; leaving it out", leader,
               hex(digest), base::FormatDuration(opts_.RoundTimeout));
    std::lock_guard lock(mu_);
    DigestState& st = digests_[digest];
    st.excluded.insert(leader);
    ++st.attempts;
    return std::nullopt;
}

base::Result<std::optional<base::Bytes>> Coordinator::next(const base::Hash32& digest, Ticket& t) {
    // Too few parties up: once per call, wait a round for links coming up (start-up, a peer
    // reconnecting) before giving up — unless a call found too few within the last round, so
    // that a ledger's backlog is not held a round per deposit while the co-signers are away.
    bool waited = false;
    {
        std::lock_guard lock(mu_);
        waited = Clock::now() - lastTooFew_ < round();
    }
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (stopping_) return base::Fail(ErrStopped);
            if (auto s = signatures_.find(digest); s != signatures_.end()) return s->second;
        }
        auto p = pass(digest);
        if (!p) return base::Fail(std::move(p.error()));
        if (p->role == Role::kBackingFollow) return followBacking(digest, *p, t);
        const std::optional<Plan> plan = planFor(digest, *p);
        if (!plan && !waited) {
            waited = true;
            awaitParties(digest, p->until);
            continue;
        }
        if (!plan) {
            std::lock_guard lock(mu_);
            digests_[digest].active = false;
            lastTooFew_ = Clock::now();
            return tooFew(p->up.size());
        }
        if (plan->Leader != node_.self) {
            if (auto r = follow(digest, plan->Leader, *p, t)) return std::move(*r);
            continue;
        }
        if (p->role == Role::kDeposit) awaitHeld(digest, plan->Signers);
        const std::vector<int> signers = readySigners(digest, plan->Signers, p->up);
        {
            std::lock_guard lock(mu_);
            if (auto s = signatures_.find(digest); s != signatures_.end()) return s->second;
        }
        if (lead(digest, signers, p->until, t)) return std::optional<base::Bytes>{};
    }
}

std::vector<int> Coordinator::readySigners(const base::Hash32& digest,
                                           const std::vector<int>& planned,
                                           const std::vector<int>& up) {
    // Every session presigns, or nobody is there to stand in: the planned set it is.
    if (opts_.PoolSize == 0 || up.size() <= planned.size()) return planned;
    // The set with the members not ready replaced where a ready party and a presignature allow;
    // the count of members still not ready.
    auto choose = [&](const std::set<int>& ready) {
        std::vector<int> out = planned;
        int missing = 0;
        for (int& member : out) {
            if (ready.contains(member)) continue;
            bool replaced = false;
            for (int p : up) {
                if (!ready.contains(p) || std::find(out.begin(), out.end(), p) != out.end()) {
                    continue;
                }
                std::vector<int> swapped = out;
                std::replace(swapped.begin(), swapped.end(), member, p);
                std::sort(swapped.begin(), swapped.end());
                // Only onto a set with a presignature ready: presigning in the session costs
                // more than a slower node's poll.
                if (pool_.Size(swapped) == 0) continue;
                member = p;
                replaced = true;
                break;
            }
            missing += replaced ? 0 : 1;
        }
        std::sort(out.begin(), out.end());
        return std::pair{out, missing};
    };
    const auto deadline = Clock::now() + std::min<Clock::duration>(kReadyWait, round() / 4);
    std::unique_lock lock(mu_);
    for (;;) {
        auto st = digests_.find(digest);
        if (st == digests_.end() || st->second.role != Role::kDeposit) return planned;
        std::set<int> ready{node_.self};
        const std::set<int> seen = early_.SeenBy(digest);
        ready.insert(seen.begin(), seen.end());
        lock.unlock();  // the pool takes its own lock
        auto [out, missing] = choose(ready);
        lock.lock();
        if (missing == 0 || stopping_ || Clock::now() >= deadline || signatures_.contains(digest)) {
            return out;
        }
        cv_.wait_until(lock, deadline);  // woken by a DigestDerived
    }
}

void Coordinator::awaitHeld(const base::Hash32& digest, const std::vector<int>& signers) {
    const auto deadline = Clock::now() + std::min<Clock::duration>(kHeldWait, round() / 4);
    std::unique_lock lock(mu_);
    auto st = digests_.find(digest);
    if (st == digests_.end() || !st->second.asked) return;
    st->second.asked = false;
    for (;;) {
        if (stopping_ || signatures_.contains(digest) || Clock::now() >= deadline) return;
        const std::set<int> seen = early_.SeenBy(digest);
        // Each other member derived it too, so none of them holds a signature this node lacks.
        if (std::all_of(signers.begin(), signers.end(),
                        [&](int m) { return m == node_.self || seen.contains(m); })) {
            return;
        }
        cv_.wait_until(lock, deadline);  // woken by a notice or a DigestDerived
    }
}

base::Result<std::optional<base::Bytes>> Coordinator::tooFew(std::size_t up) {
    base::Logf(
        "cosign: too few co-signers reachable: {} of {} parties up, {} needed; the attestation "
        "is not signed",
        up, node_.parties, node_.threshold);
    return base::Fail(base::Wrapf(ErrTooFewCosigners, "cosign: {} of {} parties up, {} needed", up,
                                  node_.parties, node_.threshold));
}

}  // namespace cosign
