#include <algorithm>
#include <random>

#include "base/log.h"
#include "cosign/coordinator.h"
#include "cosign/plan.h"
#include "crypto/crypto.h"
#include "crypto/threshold/cmp/presign.h"
#include "crypto/threshold/cmp/sign.h"

// The signing sessions of Coordinator (coordinator.h): each call's attempts, led or joined as
// signing_plan.cpp plans them, the CMP protocol run in the session, and what a failed attempt
// leaves for the next.
namespace cosign {

namespace cmp = threshold::cmp;
using Clock = std::chrono::steady_clock;

namespace {

std::string hex(const base::Hash32& d) {
    return base::HexEncode(d);
}

std::uint32_t randomAttempt() {
    std::random_device rd;
    return static_cast<std::uint32_t>(rd());
}

}  // namespace

base::Result<std::optional<base::Bytes>> Coordinator::begin(
    base::ByteView message, const base::Hash32& digest, Call call, int proposer, Ticket& t) {
    if (!node_.share) return base::Failf("cosign: no share attached");
    t = Ticket{};
    const bool joinOnly = call == Call::kJoin;
    if (!joinOnly) awaitOthers(digest);
    {
        // Signed already (a replacement transaction, a retry, a worker's session): the group's
        // signature of a digest this node derived again is the one the session made.
        std::lock_guard lock(mu_);
        if (auto s = signatures_.find(digest); s != signatures_.end()) return s->second;
    }
    Role role = Role::kDeposit;
    if (signer::UnpackBacking(message)) {
        role = call == Call::kBackingFollow ? Role::kBackingFollow : Role::kBackingLead;
    }
    {
        std::lock_guard lock(mu_);
        if (stopping_) return base::Fail(ErrStopped);
        auto [it, fresh] = digests_.try_emplace(digest);
        // A digest met again after it was forgotten must not meet the queues of its earlier
        // sessions: its attempts count on from a random start.
        const std::uint32_t attempt = fresh ? randomAttempt() : it->second.nextAttempt;
        it->second =
            DigestState{role,
                        base::Bytes(message.begin(), message.end()),
                        attempt,
                        0,
                        {},
                        true,
                        Clock::now() + std::chrono::duration_cast<Clock::duration>(callLimit()),
                        role == Role::kDeposit && !joinOnly,
                        proposer};
    }
    if (joinOnly) return releaseUnlessScheme(digest, joinExpected(digest, t));
    // Derived late (a restart, a slow source): the others may have signed it already, and
    // answer before this node leads (awaitHeld).
    if (role == Role::kDeposit) node_.SendAll(FrameKind::kControl, {}, DigestDerived{digest});
    return releaseUnlessScheme(digest, next(digest, t));
}

bool Coordinator::lead(const base::Hash32& digest,
                       const std::vector<int>& signers,
                       Clock::time_point until,
                       Ticket& t) {
    std::uint32_t attempt = 0;
    Role role;
    base::Bytes message;
    const std::vector<int> up = node_.PartiesUp();
    {
        std::lock_guard lock(mu_);
        DigestState& st = digests_[digest];
        attempt = st.nextAttempt++;
        role = st.role;
        message = st.message;
    }
    const base::Bytes sid = SigningSessionID(node_.share->KeyID, digest, signers, attempt);
    auto taken = pool_.TakeOldest(signers);  // the pool tells the driver
    auto limit = opts_.RoundTimeout;
    if (!taken) limit += opts_.PresignTimeout;
    sessions_.Open(
        sid, std::min(until, Clock::now() + std::chrono::duration_cast<Clock::duration>(limit)),
        round());
    const Propose p{digest, attempt, signers, taken ? taken->first : base::Bytes{}};
    if (role == Role::kBackingLead) {
        // To every party up, the members to check and co-sign it, the others to check it and
        // take the signature: all of them then know the backing leader attested.
        for (int j : up) {
            if (j != node_.self && !std::binary_search(signers.begin(), signers.end(), j)) {
                node_.Send(j, FrameKind::kControl, sid, BackingProposal{message});
            }
        }
    }
    for (int j : signers) {
        if (j == node_.self) continue;
        bool ok = true;
        if (role == Role::kBackingLead) {
            ok = node_.link
                     ->Send(j, FrameKind::kControl, sid, EncodeControl(BackingProposal{message}))
                     .has_value();
        }
        ok = ok && node_.link->Send(j, FrameKind::kControl, sid, EncodeControl(p)).has_value();
        if (!ok) {
            sessions_.Close(sid);
            std::lock_guard lock(mu_);
            DigestState& st = digests_[digest];
            st.excluded.insert(j);
            ++st.attempts;
            return false;
        }
    }
    t.digest = digest;
    t.session = cmp::Session{sid, signers};
    t.presig.reset();
    if (taken) t.presig = std::move(taken->second);
    t.leader = node_.self;
    return true;
}

std::optional<Coordinator::LeaderAnswer> Coordinator::waitForLeader(const base::Hash32& digest,
                                                                    int leader,
                                                                    Clock::time_point deadline,
                                                                    Clock::time_point until,
                                                                    Ticket& t) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (stopping_) return std::nullopt;
        if (auto s = signatures_.find(digest); s != signatures_.end()) {
            return LeaderAnswer{false, s->second};
        }
        if (auto r = takeProposal(digest, leader)) {
            lock.unlock();
            if (join(digest, std::move(*r), until, t)) return LeaderAnswer{true, std::nullopt};
            lock.lock();
            continue;
        }
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            if (signatures_.contains(digest) || hasProposal(digest, leader)) continue;
            return std::nullopt;
        }
    }
}

bool Coordinator::join(const base::Hash32& digest, Received r, Clock::time_point until, Ticket& t) {
    std::optional<cmp::Presignature> presig;
    if (!r.proposal.PresigID.empty()) {
        presig = pool_.Take(r.proposal.Signers, r.proposal.PresigID);
        if (!presig) {
            // A presignature this node lacks: its session cannot sign; the leader tries again.
            node_.Send(r.from, FrameKind::kControl, r.session, Leave{});
            return false;
        }
    }
    auto limit = opts_.RoundTimeout;
    if (!presig) limit += opts_.PresignTimeout;
    sessions_.Open(
        r.session,
        std::min(until, Clock::now() + std::chrono::duration_cast<Clock::duration>(limit)),
        round());
    t.digest = digest;
    t.session = cmp::Session{r.session, r.proposal.Signers};
    t.presig = std::move(presig);
    t.leader = r.from;
    return true;
}

base::Result<std::optional<base::Bytes>> Coordinator::again(const base::Hash32& digest,
                                                            const base::Error& err,
                                                            Call call,
                                                            Ticket& t) {
    if (!t.session.ID.empty()) {
        const std::set<int> faulty = sessions_.Faulty(t.session.ID);
        sessions_.Close(t.session.ID);
        std::lock_guard lock(mu_);
        DigestState& st = digests_[digest];
        for (int p : faulty) {
            if (p == node_.self) continue;
            base::Logf("cosign: party {} left out of signing digest 0x{}: {}", p, hex(digest), err);
            st.excluded.insert(p);
            counts_.Blamed(p);
        }
        // A party an abort named stays out of every call for a while, so that the next ones do
        // not fail the same way; a late one only for this call.
        for (int p : t.blamed) {
            if (p == node_.self) continue;
            base::Logf("cosign: party {} excluded from co-signing for {}: named by an abort", p,
                       base::FormatDuration(opts_.Exclusion));
            culprits_[p] =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(opts_.Exclusion);
        }
        ++st.attempts;
        t = Ticket{};
    } else {
        std::lock_guard lock(mu_);
        ++digests_[digest].attempts;
    }
    if (call == Call::kJoin) {
        // A worker joins one proposal; the node's own loop plans any attempt after it.
        std::lock_guard lock(mu_);
        digests_[digest].active = false;
        return base::FailWrap(base::Error(err), "cosign: joined session");
    }
    return releaseUnlessScheme(digest, next(digest, t));
}

base::Result<std::optional<base::Bytes>> Coordinator::releaseUnlessScheme(
    const base::Hash32& digest, base::Result<std::optional<base::Bytes>> r) {
    if (!r || *r) {
        // No scheme call follows: the digest is free for another thread's call.
        std::lock_guard lock(mu_);
        if (auto d = digests_.find(digest); d != digests_.end()) d->second.active = false;
        cv_.notify_all();
    }
    return r;
}

base::Result<std::optional<base::Bytes>> Coordinator::joinExpected(const base::Hash32& digest,
                                                                   Ticket& t) {
    Clock::time_point until;
    {
        std::lock_guard lock(mu_);
        until = digests_[digest].until;
    }
    // Only the leader of this node's own plan is joined; one it leads itself is its loop's.
    const int leader = plannedLeader(digest);
    if (leader == node_.self || leader < 0) {
        std::lock_guard lock(mu_);
        digests_[digest].active = false;
        return base::Fail(base::Wrapf(
            ErrNotSigned, "cosign: digest 0x{}: no proposal of the planned leader", hex(digest)));
    }
    auto word = waitForLeader(digest, leader, std::min(until, Clock::now() + round()), until, t);
    if (word && word->signature) return word->signature;
    if (word) return std::optional<base::Bytes>{};
    std::lock_guard lock(mu_);
    digests_[digest].active = false;
    return base::Fail(
        base::Wrapf(ErrNotSigned, "cosign: digest 0x{}: no proposal to join", hex(digest)));
}

void Coordinator::awaitOthers(const base::Hash32& digest) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(callLimit());
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] {
        if (stopping_ || signatures_.contains(digest)) return true;
        auto d = digests_.find(digest);
        return !serving_.contains(digest) && (d == digests_.end() || !d->second.active);
    });
}

base::Result<base::Bytes> Coordinator::Cosign(base::ByteView message, const base::Hash32& digest) {
    auto sig = cosignAs(message, digest, Call::kOwn);
    if (!sig) counts_.Failed(sig.error());
    return sig;
}

std::optional<Coordinator::Received> Coordinator::takeProposal(const base::Hash32& digest,
                                                               int leader) {
    auto p = proposals_.find(digest);
    if (p == proposals_.end()) return std::nullopt;
    auto r = p->second.find(leader);
    if (r == p->second.end()) return std::nullopt;
    Received out = std::move(r->second);
    p->second.erase(r);
    return out;
}

bool Coordinator::hasProposal(const base::Hash32& digest, int leader) {
    auto p = proposals_.find(digest);
    return p != proposals_.end() && p->second.contains(leader);
}

// Each attempt: the session the plan gives (or the signature made without this node), then
// the protocol in it; a failed attempt goes back to the plan with its error.
base::Result<base::Bytes> Coordinator::cosignAs(base::ByteView message,
                                                const base::Hash32& digest,
                                                Call call,
                                                int proposer) {
    Ticket t;
    auto planned = begin(message, digest, call, proposer, t);
    for (;;) {
        if (!planned) return base::Fail(std::move(planned.error()));
        if (*planned) return std::move(**planned);
        auto sig = runSession(t);
        if (sig) {
            done(digest, *sig, t);
            return sig;
        }
        planned = again(digest, sig.error(), call, t);
    }
}

// The protocol in the ticket's session: presigning unless the pool gave a presignature, the
// signing round, then the one combine, which verifies and recovers the signature under the
// group key. A party a check named is blamed in the session, so the plan leaves it out. The
// calls run on the background context: a stop ends them through the sessions' queues.
base::Result<base::Bytes> Coordinator::runSession(Ticket& t) {
    const base::Context& ctx = base::Context::Background();
    auto blame = [&](int party) {
        if (party < 0) return;
        sessions_.Blame(t.session.ID, party);
        t.blamed.insert(party);
    };
    auto blamed = [&](cmp::Abort a) {
        blame(a.Party);
        return base::Fail(std::move(a.Err));
    };
    if (!t.presig) {
        auto presig = cmp::Presign(ctx, *node_.share, transport_, t.session);
        if (!presig) {
            blame(presig.error().Party);
            return base::FailWrap(std::move(presig.error().Err), "cmp: presign");
        }
        t.presig = std::move(*presig);
    }
    cmp::Presignature presig = std::move(*t.presig);
    t.presig.reset();
    auto parts = cmp::SignRound(ctx, transport_, t.session, std::move(presig), t.digest);
    if (!parts) return blamed(std::move(parts.error()));
    auto sig = cmp::Combine(*parts, node_.share->GroupKey);
    if (!sig) return blamed(std::move(sig.error()));
    base::Bytes out(sig->begin(), sig->end());
    out[crypto::kRecoveryIDOffset] += 27;  // as the contract reads it
    return out;
}

void Coordinator::done(const base::Hash32& digest, base::ByteView signature, Ticket& t) {
    sessions_.Close(t.session.ID);
    {
        std::lock_guard lock(mu_);
        signatures_[digest] = base::Bytes(signature.begin(), signature.end());
        DigestState& st = digests_[digest];
        st.active = false;
        if (st.role == Role::kBackingLead) backing_.Attested();
        // Under mu_ with the signature: whoever finds the signature finds its turn.
        turns_.Signed(digest, t.leader, /*replace=*/true);
    }
    cv_.notify_all();
    if (t.leader != node_.self) return;
    const SignatureNotice n{digest, base::Bytes(signature.begin(), signature.end())};
    for (int p = 0; p < node_.parties; ++p) {
        if (!std::binary_search(t.session.Signers.begin(), t.session.Signers.end(), p)) {
            node_.Send(p, FrameKind::kControl, {}, n);
        }
    }
}

base::Duration Coordinator::callLimit() const {
    return opts_.RoundTimeout + opts_.PresignTimeout;
}

Clock::duration Coordinator::round() const {
    return std::chrono::duration_cast<Clock::duration>(opts_.RoundTimeout);
}

}  // namespace cosign
