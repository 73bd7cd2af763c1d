#include "cosign/coordinator.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

#include "base/log.h"
#include "cosign/plan.h"
#include "crypto/secp256k1/secp256.h"
#include "crypto/threshold/cmp/presign.h"
#include "crypto/threshold/cmp/scheme.h"
#include "watcher/ports.h"

namespace cosign {

const base::Error ErrTooFewCosigners =
    base::Error::Sentinel("cosign: too few co-signers reachable");
const base::Error ErrNotBackingLeader = base::Error::Sentinel(
    "cosign: this node does not propose backing attestations", watcher::ErrNotProposer);
const base::Error ErrNotSigned = base::Error::Sentinel("cosign: no signature after every attempt");

base::Hash32 DepositDigest(std::uint64_t srcChainID,
                           std::uint64_t nonce,
                           const base::Address& recipient,
                           const base::BigInt& amount) {
    return signer::AttestationDigest(signer::PackDeposit(srcChainID, nonce, recipient, amount));
}

namespace cmp = threshold::cmp;
using Clock = std::chrono::steady_clock;

namespace {

// Presigning sessions this node joins at once for other drivers.
constexpr int kMaxWorkers = 8;
// Presigning sessions this node drives at once, over all the sets it drives.
constexpr int kMaxDrives = 4;
// How long a deposit's leader waits for the other members of its set to derive the deposit
// (their Wanted) before it proposes to those it has.
constexpr auto kReadyWait = std::chrono::seconds(1);
// How much lower than the rest of the process a presigning thread runs (nice steps).
constexpr int kPresignNice = 10;
// How long notices and finished sessions are remembered.
constexpr auto kRemember = std::chrono::minutes(10);
constexpr std::size_t kWord = 32;
constexpr std::size_t kBackingMessage = 4 * kWord;

// What the scheme calls of this thread are working on, per coordinator (tests run several in
// one process): set by Begin and Again, read by the transport's Open and Prepared.
struct Ticket {
    base::Hash32 digest{};
    cmp::Session session;
    std::optional<cmp::Presignature> presig;
    int leader = -1;
};
thread_local std::map<const void*, Ticket> tickets;

// The expected digest a worker thread of this coordinator joins a session for, if any.
struct Serving {
    const void* coordinator = nullptr;
    base::Hash32 digest{};
};
thread_local Serving serving;

std::string hex(const base::Hash32& d) {
    return base::HexEncode(d);
}

std::string list(const std::vector<int>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i != 0) out += ' ';
        out += std::to_string(v[i]);
    }
    return out + "]";
}

bool isBacking(base::ByteView message) {
    static const base::Bytes tag = [] {
        base::Bytes b = signer::PackBacking(0, base::BigInt(0), 0);
        b.resize(kWord);
        return b;
    }();
    return message.size() == kBackingMessage && std::equal(tag.begin(), tag.end(), message.begin());
}

std::optional<std::uint64_t> wordU64(base::ByteView word) {
    if (!std::all_of(word.begin(), word.end() - 8, [](std::uint8_t b) { return b == 0; })) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (std::size_t i = kWord - 8; i < kWord; ++i)
        v = (v << 8) | word[i];
    return v;
}

base::Bytes randomID() {
    std::random_device rd;
    base::Bytes out(16);
    for (auto& b : out)
        b = static_cast<std::uint8_t>(rd());
    return out;
}

std::uint32_t randomAttempt() {
    std::random_device rd;
    return static_cast<std::uint32_t>(rd());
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

std::uint64_t unixNow() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

// The scheme's view of the sessions: the ticket of the calling thread for Open and Prepared,
// the session queues for the messages.
class Coordinator::Transport final : public cmp::Transport, public cmp::PreparedSource {
public:
    // keep holds the coordinator for the scheme's signer; the pool's own transport has none.
    Transport(Coordinator* c, std::shared_ptr<Coordinator> keep) : c_(c), keep_(std::move(keep)) {}
    int Self() const override { return c_->self_; }
    base::Result<cmp::Session> Open(const base::Context&) override {
        auto it = tickets.find(c_);
        if (it == tickets.end()) return base::Failf("cosign: no session planned on this thread");
        return it->second.session;
    }
    base::Result<std::optional<cmp::Presignature>> Prepared(const cmp::Session& s) override {
        auto it = tickets.find(c_);
        if (it == tickets.end() || it->second.session.ID != s.ID) {
            return base::Failf("cosign: no session planned on this thread");
        }
        std::optional<cmp::Presignature> out = std::move(it->second.presig);
        it->second.presig.reset();
        return out;
    }
    base::Result<void> Send(const base::Context&,
                            const cmp::Session& s,
                            int to,
                            base::Bytes msg) override {
        return c_->link_->Send(to, FrameKind::kProtocol, s.ID, msg);
    }
    base::Result<base::Bytes> Receive(const base::Context& ctx,
                                      const cmp::Session& s,
                                      int from) override {
        return c_->sessions_.Receive(ctx, s.ID, from);
    }
    void Abandon(const cmp::Session& s) override {
        for (int j : s.Signers) {
            if (j != c_->self_) c_->send(j, FrameKind::kControl, s.ID, Leave{});
        }
    }
    void Blame(const cmp::Session& s, int party) override { c_->sessions_.Blame(s.ID, party); }

private:
    Coordinator* c_;
    std::shared_ptr<Coordinator> keep_;
};

std::shared_ptr<Coordinator> Coordinator::New(Options opts, LinkFactory links) {
    return std::make_shared<Coordinator>(std::move(opts), std::move(links));
}

Coordinator::Coordinator(Options opts, LinkFactory links)
    : opts_(std::move(opts)),
      links_(std::move(links)),
      sessions_(std::chrono::duration_cast<Clock::duration>(2 * opts_.RoundTimeout +
                                                            opts_.PresignTimeout)),
      pool_(2 * std::max<std::size_t>(opts_.PoolSize, 1)) {
    pool_.OnTake([this] { poolChanged(); });
}

Coordinator::~Coordinator() {
    Stop();
}

base::Result<std::shared_ptr<cmp::Transport>> Coordinator::Attach(
    const std::shared_ptr<const cmp::Share>& share) {
    if (share_) return base::Failf("cosign: a share is attached already");
    auto link = links_(*share);
    if (!link) return base::FailWrap(std::move(link.error()), "cosign: link");
    if ((*link)->Self() != share->Index || (*link)->Parties() != share->Parties) {
        return base::Failf("cosign: link: party {} of {} does not match the share's {} of {}",
                           (*link)->Self(), (*link)->Parties(), share->Index, share->Parties);
    }
    share_ = share;
    link_ = std::move(*link);
    self_ = share->Index;
    parties_ = share->Parties;
    threshold_ = share->Threshold;
    own_ = std::make_shared<Transport>(this, nullptr);
    link_->OnFrame([this](Frame f) { onFrame(std::move(f)); });
    return std::make_shared<Transport>(this, shared_from_this());
}

void Coordinator::SetBackingSigner(
    std::function<base::Result<base::Bytes>(std::uint64_t, const base::BigInt&, std::uint64_t)>
        sign) {
    std::lock_guard lock(mu_);
    backingSigner_ = std::move(sign);
}

void Coordinator::Start(const base::Context& ctx) {
    if (!share_ || poolThread_.joinable()) return;
    started_ = &ctx;
    cancelID_ = ctx.OnCancel([this] {
        stop_.Cancel();
        sessions_.Stop();
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        poolChanged();
    });
    poolThread_ = std::thread([this] { poolLoop(); });
}

void Coordinator::Stop() {
    stop_.Cancel();
    sessions_.Stop();
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    poolChanged();
    if (started_ != nullptr) {
        started_->RemoveOnCancel(cancelID_);
        started_ = nullptr;
    }
    if (poolThread_.joinable()) poolThread_.join();
    {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return workers_ == 0; });
    }
    joinThreads();
}

base::Duration Coordinator::callLimit() const {
    return opts_.RoundTimeout + opts_.PresignTimeout;
}

Clock::duration Coordinator::round() const {
    return std::chrono::duration_cast<Clock::duration>(opts_.RoundTimeout);
}

std::vector<int> Coordinator::Up() {
    std::vector<int> up = link_ ? link_->Reachable() : std::vector<int>{};
    up.push_back(self_);
    std::sort(up.begin(), up.end());
    up.erase(std::unique(up.begin(), up.end()), up.end());
    return up;
}

void Coordinator::send(int to, FrameKind kind, const base::Bytes& session, const Control& c) {
    if (link_) (void)link_->Send(to, kind, session, EncodeControl(c));
}

bool Coordinator::spawn(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        if (stopping_ || workers_ >= kMaxWorkers) return false;
        ++workers_;
    }
    const bool started = track([this, fn = std::move(fn)] {
        fn();
        std::lock_guard lock(mu_);
        --workers_;
        cv_.notify_all();
    });
    if (!started) {
        std::lock_guard lock(mu_);
        --workers_;
        cv_.notify_all();
    }
    return started;
}

bool Coordinator::track(std::function<void()> fn) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(threadsMu_);
    // Joins the threads that are done, so the list stays as long as the threads running.
    std::erase_if(threads_, [](Tracked& t) {
        if (!t.finished->load()) return false;
        t.thread.join();
        return true;
    });
    try {
        threads_.push_back({std::thread([fn = std::move(fn), finished] {
                                fn();
                                finished->store(true);
                            }),
                            finished});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void Coordinator::joinThreads() {
    std::vector<Tracked> threads;
    {
        std::lock_guard lock(threadsMu_);
        threads.swap(threads_);
    }
    for (Tracked& t : threads) {
        // Joined, not detached: a thread's own state (its OpenSSL and big-number caches) is
        // gone before the coordinator is.
        if (t.thread.get_id() != std::this_thread::get_id())
            t.thread.join();
        else
            t.thread.detach();
    }
}

void Coordinator::onFrame(Frame f) {
    if (f.From < 0 || f.From >= parties_ || f.From == self_) return;
    if (f.Kind == FrameKind::kProtocol) {
        sessions_.Deliver(f.From, f.Session, std::move(f.Body));
        return;
    }
    auto c = DecodeControl(f.Body);
    if (!c) return;  // a peer's fault that the sessions then see as silence
    onControl(f.From, f.Session, std::move(*c));
}

void Coordinator::onControl(int from, const base::Bytes& session, Control c) {
    const auto now = Clock::now();
    if (auto* p = std::get_if<Propose>(&c)) {
        const auto& s = p->Signers;
        if (static_cast<int>(s.size()) != threshold_ || s.back() >= parties_ ||
            !std::binary_search(s.begin(), s.end(), self_) ||
            !std::binary_search(s.begin(), s.end(), from) ||
            SigningSessionID(share_->KeyID, p->Digest, s, p->Attempt) != session) {
            return;
        }
        std::optional<SignatureNotice> known;
        {
            std::lock_guard lock(mu_);
            if (auto it = signatures_.find(p->Digest); it != signatures_.end()) {
                known = SignatureNotice{p->Digest, it->second};
            }
        }
        if (known) {
            // A late leader of a digest signed already: it gets the signature, not a session.
            send(from, FrameKind::kControl, {}, *known);
            return;
        }
        const base::Hash32 digest = p->Digest;
        bool expected = false;
        {
            std::lock_guard lock(mu_);
            forget(now);
            auto& list = proposals_[digest];
            if (list.size() >= 2 * static_cast<std::size_t>(parties_)) list.erase(list.begin());
            list.push_back(Received{from, std::move(*p), session, now});
            expected = expected_.contains(digest);
            cv_.notify_all();
        }
        if (expected) serve(digest);
    } else if (std::holds_alternative<Leave>(c)) {
        sessions_.PeerLeft(from, session);
    } else if (auto* n = std::get_if<SignatureNotice>(&c)) {
        if (!verifySignature(n->Digest, n->Signature)) return;
        std::lock_guard lock(mu_);
        forget(now);
        // The first word of the signature stands: a later notice is a peer's answer to a
        // Wanted, whose sender need not be the leader, and must neither restart the relay's
        // grace nor change who sends.
        signatures_.try_emplace(n->Digest, n->Signature);
        finished_.try_emplace(n->Digest, Finished{from, now});
        cv_.notify_all();
    } else if (auto* o = std::get_if<PresignOpen>(&c)) {
        const auto& s = o->Signers;
        if (static_cast<int>(s.size()) != threshold_ || s.back() >= parties_ || s.front() != from ||
            !std::binary_search(s.begin(), s.end(), self_) ||
            PresignSessionID(share_->KeyID, s, o->PresigID) != session) {
            return;
        }
        sessions_.Open(session, Clock::now() + opts_.PresignTimeout, opts_.PresignTimeout);
        if (!spawn([this, s, session, id = o->PresigID] { runPresign(s, session, id); })) {
            sessions_.Close(session);
            send(from, FrameKind::kControl, session, Leave{});
        }
    } else if (auto* b = std::get_if<BackingProposal>(&c)) {
        spawn([this, from, m = std::move(b->Message)]() mutable {
            checkBacking(from, std::move(m));
        });
    } else if (auto* r = std::get_if<Relayed>(&c)) {
        std::lock_guard lock(mu_);
        relayed_[{r->SrcChainID, r->Nonce}] = r->TxHash;
        relayedByDigest_[r->Digest] = *r;
        cv_.notify_all();
    } else if (auto* w = std::get_if<Wanted>(&c)) {
        std::optional<SignatureNotice> sig;
        std::optional<Relayed> tx;
        std::function<void()> behind;
        {
            std::lock_guard lock(mu_);
            forget(now);
            if (derived_.size() >= 4096 && !derived_.contains(w->Digest)) derived_.clear();
            auto& d = derived_[w->Digest];
            d.parties.insert(from);
            d.at = now;
            cv_.notify_all();
            // Enough others saw a deposit this node has not: its source is read again now
            // rather than at its next tick (which the watcher allows once per interval).
            if (!d.nudged && static_cast<int>(d.parties.size()) >= threshold_ - 1 &&
                !expected_.contains(w->Digest) && !digests_.contains(w->Digest) &&
                !signatures_.contains(w->Digest)) {
                d.nudged = true;
                behind = peersAhead_;
            }
            if (auto it = signatures_.find(w->Digest); it != signatures_.end()) {
                sig = SignatureNotice{w->Digest, it->second};
            }
            if (auto it = relayedByDigest_.find(w->Digest); it != relayedByDigest_.end()) {
                tx = it->second;
            }
        }
        if (tx) send(from, FrameKind::kControl, {}, *tx);  // before the signature it explains
        if (sig) send(from, FrameKind::kControl, {}, *sig);
        if (behind) behind();
    }
}

void Coordinator::OnPeersAhead(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    peersAhead_ = std::move(fn);
}

// Under mu_: drops what is older than anyone waits for.
void Coordinator::forget(Clock::time_point now) {
    if (now - lastForget_ < std::chrono::seconds(10)) return;
    lastForget_ = now;
    for (auto it = finished_.begin(); it != finished_.end();) {
        if (now - it->second.at > kRemember) {
            signatures_.erase(it->first);
            it = finished_.erase(it);
        } else {
            ++it;
        }
    }
    // A proposal waits for this node's own watcher as long as the leader's session may last.
    const auto keep = 2 * opts_.RoundTimeout + opts_.PresignTimeout;
    for (auto it = proposals_.begin(); it != proposals_.end();) {
        auto& list = it->second;
        std::erase_if(list, [&](const Received& r) { return now - r.at > keep; });
        it = list.empty() ? proposals_.erase(it) : std::next(it);
    }
    for (auto it = digests_.begin(); it != digests_.end();) {
        it = it->second.active ? std::next(it) : digests_.erase(it);
    }
    std::erase_if(expected_, [&](const auto& e) { return now - e.second.at > keep; });
    if (relayed_.size() > 4096) relayed_.clear();
    if (relayedByDigest_.size() > 4096) relayedByDigest_.clear();
    std::erase_if(derived_, [&](const auto& d) { return now - d.second.at > kRemember; });
}

base::Result<std::optional<base::Bytes>> Coordinator::Begin(base::ByteView message,
                                                            const base::Hash32& digest) {
    if (!share_) return base::Failf("cosign: no share attached");
    tickets.erase(this);
    const bool joinOnly = serving.coordinator == this && serving.digest == digest;
    if (!joinOnly) awaitOthers(digest);
    {
        // Signed already (a replacement transaction, a retry, a worker's session): the group's
        // signature of a digest this node derived again is the one the session made.
        std::lock_guard lock(mu_);
        if (auto s = signatures_.find(digest); s != signatures_.end()) return s->second;
    }
    Role role = Role::kDeposit;
    if (isBacking(message)) {
        std::lock_guard lock(mu_);
        role = approvedBacking_.erase(digest) != 0 ? Role::kBackingFollow : Role::kBackingLead;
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
                        Clock::now() + std::chrono::duration_cast<Clock::duration>(callLimit())};
    }
    if (joinOnly) return settle(digest, joinExpected(digest));
    if (role == Role::kDeposit) {
        // Derived late (a restart, a slow source): the others may have signed it already.
        for (int p : Up()) {
            if (p != self_) send(p, FrameKind::kControl, {}, Wanted{digest});
        }
    }
    return settle(digest, next(digest));
}

base::Result<std::optional<base::Bytes>> Coordinator::next(const base::Hash32& digest) {
    // Too few parties up: once per call, wait a round for links coming up (start-up, a peer
    // reconnecting) before giving up — unless a call found too few within the last round, so
    // that a ledger's backlog is not held a round per deposit while the co-signers are away.
    bool waited = false;
    {
        std::lock_guard lock(mu_);
        waited = Clock::now() - lastTooFew_ < round();
    }
    for (;;) {
        Role role;
        Clock::time_point until;
        std::vector<int> up;
        const std::vector<int> reachable = Up();  // outside mu_: the link takes its own lock
        {
            std::lock_guard lock(mu_);
            if (stopping_) return base::Fail(ErrStopped);
            if (auto s = signatures_.find(digest); s != signatures_.end()) return s->second;
            DigestState& st = digests_[digest];
            if (st.attempts >= opts_.MaxAttempts) {
                st.active = false;
                return base::Fail(base::Wrapf(ErrNotSigned, "cosign: digest 0x{} after {} attempts",
                                              hex(digest), st.attempts));
            }
            if (Clock::now() >= st.until) {
                st.active = false;
                return base::Fail(base::Wrapf(ErrNotSigned, "cosign: digest 0x{} within {}",
                                              hex(digest), base::FormatDuration(callLimit())));
            }
            role = st.role;
            until = st.until;
            for (int p : reachable) {
                if (!st.excluded.contains(p)) up.push_back(p);
            }
        }
        if (role == Role::kBackingLead && reachable.front() != self_) {
            std::lock_guard lock(mu_);
            digests_[digest].active = false;
            return base::Fail(base::Wrapf(ErrNotBackingLeader,
                                          "cosign: party {} proposes the backing attestations",
                                          reachable.front()));
        }
        if (role == Role::kBackingFollow) {
            auto word = waitForLeader(digest, std::min(until, Clock::now() + round()), until);
            if (word && word->signature) return word->signature;
            if (word) return std::optional<base::Bytes>{};
            std::lock_guard lock(mu_);
            digests_[digest].active = false;
            return base::Failf("cosign: no proposal for the backing attestation within {}",
                               base::FormatDuration(opts_.RoundTimeout));
        }
        std::optional<Plan> plan;
        if (role == Role::kBackingLead) {
            if (static_cast<int>(up.size()) >= threshold_) {
                plan = Plan{self_, {}};
                for (int p : up) {
                    if (p != self_ && static_cast<int>(plan->Signers.size()) < threshold_ - 1) {
                        plan->Signers.push_back(p);
                    }
                }
                plan->Signers.push_back(self_);
                std::sort(plan->Signers.begin(), plan->Signers.end());
            }
        } else {
            plan = PlanFor(digest, parties_, threshold_, up);
        }
        if (!plan && !waited) {
            waited = true;
            const auto deadline = std::min(until, Clock::now() + round());
            while (Clock::now() < deadline && !stop_.WaitFor(std::chrono::milliseconds(100))) {
                std::size_t count = 0;
                const std::vector<int> now = Up();
                std::lock_guard lock(mu_);
                for (int p : now)
                    count += digests_[digest].excluded.contains(p) ? 0 : 1;
                if (static_cast<int>(count) >= threshold_) break;
            }
            continue;
        }
        if (!plan) {
            std::lock_guard lock(mu_);
            digests_[digest].active = false;
            lastTooFew_ = Clock::now();
            return tooFew(up.size());
        }
        if (plan->Leader == self_) {
            if (lead(digest, readySigners(digest, plan->Signers, up), until)) {
                return std::optional<base::Bytes>{};
            }
            continue;
        }
        // A member waits for the leader's proposal, one outside the set for the signature
        // notice: a healthy leader with a ready presignature gives either in milliseconds.
        const auto deadline = std::min(until, Clock::now() + round());
        auto word = waitForLeader(digest, deadline, until);
        if (word && word->signature) return word->signature;
        if (word) return std::optional<base::Bytes>{};
        if (stop_.Canceled()) return base::Fail(ErrStopped);
        if (Clock::now() >= until) continue;  // ends the call above
        base::Logf("cosign: no word from party {} on digest 0x{} within {}; leaving it out",
                   plan->Leader, hex(digest), base::FormatDuration(opts_.RoundTimeout));
        std::lock_guard lock(mu_);
        DigestState& st = digests_[digest];
        st.excluded.insert(plan->Leader);
        ++st.attempts;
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
        std::set<int> ready{self_};
        if (auto d = derived_.find(digest); d != derived_.end()) {
            ready.insert(d->second.parties.begin(), d->second.parties.end());
        }
        lock.unlock();  // the pool takes its own lock
        auto [out, missing] = choose(ready);
        lock.lock();
        if (missing == 0 || stopping_ || Clock::now() >= deadline) return out;
        cv_.wait_until(lock, deadline);  // woken by a Wanted
    }
}

base::Result<std::optional<base::Bytes>> Coordinator::tooFew(std::size_t up) {
    base::Logf(
        "cosign: too few co-signers reachable: {} of {} parties up, {} needed; the attestation "
        "is not signed",
        up, parties_, threshold_);
    return base::Fail(base::Wrapf(ErrTooFewCosigners, "cosign: {} of {} parties up, {} needed", up,
                                  parties_, threshold_));
}

bool Coordinator::lead(const base::Hash32& digest,
                       const std::vector<int>& signers,
                       Clock::time_point until) {
    std::uint32_t attempt = 0;
    Role role;
    base::Bytes message;
    {
        std::lock_guard lock(mu_);
        DigestState& st = digests_[digest];
        attempt = st.nextAttempt++;
        role = st.role;
        message = st.message;
    }
    const base::Bytes sid = SigningSessionID(share_->KeyID, digest, signers, attempt);
    auto taken = pool_.TakeOldest(signers);
    poolCv_.notify_all();
    auto limit = opts_.RoundTimeout;
    if (!taken) limit += opts_.PresignTimeout;
    sessions_.Open(
        sid, std::min(until, Clock::now() + std::chrono::duration_cast<Clock::duration>(limit)),
        round());
    const Propose p{digest, attempt, signers, taken ? taken->first : base::Bytes{}};
    for (int j : signers) {
        if (j == self_) continue;
        bool ok = true;
        if (role == Role::kBackingLead) {
            ok = link_->Send(j, FrameKind::kControl, {}, EncodeControl(BackingProposal{message}))
                     .has_value();
        }
        ok = ok && link_->Send(j, FrameKind::kControl, sid, EncodeControl(p)).has_value();
        if (!ok) {
            sessions_.Close(sid);
            std::lock_guard lock(mu_);
            DigestState& st = digests_[digest];
            st.excluded.insert(j);
            ++st.attempts;
            return false;
        }
    }
    Ticket& t = tickets[this];
    t.digest = digest;
    t.session = cmp::Session{sid, signers};
    t.presig.reset();
    if (taken) t.presig = std::move(taken->second);
    t.leader = self_;
    return true;
}

std::optional<Coordinator::Word> Coordinator::waitForLeader(const base::Hash32& digest,
                                                            Clock::time_point deadline,
                                                            Clock::time_point until) {
    std::unique_lock lock(mu_);
    for (;;) {
        if (stopping_) return std::nullopt;
        if (auto s = signatures_.find(digest); s != signatures_.end()) {
            return Word{false, s->second};
        }
        if (auto p = proposals_.find(digest); p != proposals_.end() && !p->second.empty()) {
            Received r = std::move(p->second.back());
            p->second.pop_back();
            lock.unlock();
            if (join(digest, std::move(r), until)) return Word{true, std::nullopt};
            lock.lock();
            continue;
        }
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
            if (signatures_.contains(digest) ||
                (proposals_.contains(digest) && !proposals_[digest].empty())) {
                continue;
            }
            return std::nullopt;
        }
    }
}

bool Coordinator::join(const base::Hash32& digest, Received r, Clock::time_point until) {
    std::optional<cmp::Presignature> presig;
    if (!r.proposal.PresigID.empty()) {
        presig = pool_.Take(r.proposal.Signers, r.proposal.PresigID);
        if (!presig) {
            // A presignature this node lacks: its session cannot sign; the leader tries again.
            send(r.from, FrameKind::kControl, r.session, Leave{});
            return false;
        }
    }
    auto limit = opts_.RoundTimeout;
    if (!presig) limit += opts_.PresignTimeout;
    sessions_.Open(
        r.session,
        std::min(until, Clock::now() + std::chrono::duration_cast<Clock::duration>(limit)),
        round());
    Ticket& t = tickets[this];
    t.digest = digest;
    t.session = cmp::Session{r.session, r.proposal.Signers};
    t.presig = std::move(presig);
    t.leader = r.from;
    return true;
}

base::Result<std::optional<base::Bytes>> Coordinator::Again(const base::Hash32& digest,
                                                            const base::Error& err) {
    auto it = tickets.find(this);
    if (it != tickets.end()) {
        const Ticket& t = it->second;
        const std::set<int> faulty = sessions_.Faulty(t.session.ID);
        sessions_.Close(t.session.ID);
        std::lock_guard lock(mu_);
        DigestState& st = digests_[digest];
        for (int p : faulty) {
            if (p == self_) continue;
            base::Logf("cosign: party {} left out of signing digest 0x{}: {}", p, hex(digest), err);
            st.excluded.insert(p);
        }
        ++st.attempts;
        tickets.erase(it);
    } else {
        std::lock_guard lock(mu_);
        ++digests_[digest].attempts;
    }
    if (serving.coordinator == this && serving.digest == digest) {
        // A worker joins one proposal; the node's own loop plans any attempt after it.
        std::lock_guard lock(mu_);
        digests_[digest].active = false;
        return base::FailWrap(base::Error(err), "cosign: joined session");
    }
    return settle(digest, next(digest));
}

base::Result<std::optional<base::Bytes>> Coordinator::settle(
    const base::Hash32& digest, base::Result<std::optional<base::Bytes>> r) {
    if (!r || *r) {
        // No scheme call follows: the digest is free for another thread's call.
        std::lock_guard lock(mu_);
        if (auto d = digests_.find(digest); d != digests_.end()) d->second.active = false;
        cv_.notify_all();
    }
    return r;
}

base::Result<std::optional<base::Bytes>> Coordinator::joinExpected(const base::Hash32& digest) {
    Clock::time_point until;
    {
        std::lock_guard lock(mu_);
        until = digests_[digest].until;
    }
    auto word = waitForLeader(digest, std::min(until, Clock::now() + round()), until);
    if (word && word->signature) return word->signature;
    if (word) return std::optional<base::Bytes>{};
    std::lock_guard lock(mu_);
    digests_[digest].active = false;
    return base::Fail(
        base::Wrapf(ErrNotSigned, "cosign: digest 0x{}: no proposal to join", hex(digest)));
}

void Coordinator::SetDepositSigner(
    std::function<base::Result<base::Bytes>(
        std::uint64_t, std::uint64_t, const base::Address&, const base::BigInt&)> sign) {
    std::lock_guard lock(mu_);
    depositSigner_ = std::move(sign);
}

void Coordinator::Expect(std::uint64_t srcChainID,
                         std::uint64_t nonce,
                         const base::Address& recipient,
                         const base::BigInt& amount) {
    const base::Hash32 digest = DepositDigest(srcChainID, nonce, recipient, amount);
    bool proposed = false, fresh = false;
    {
        std::lock_guard lock(mu_);
        if (signatures_.contains(digest)) return;
        forget(Clock::now());
        fresh = !expected_.contains(digest);
        expected_[digest] = Expected{srcChainID, nonce, recipient, amount, Clock::now()};
        auto p = proposals_.find(digest);
        proposed = p != proposals_.end() && !p->second.empty();
    }
    if (fresh) {
        // Tells the leaders this node has it (they sign with the nodes that do), and asks
        // whether it is signed already.
        for (int p : Up()) {
            if (p != self_) send(p, FrameKind::kControl, {}, Wanted{digest});
        }
    }
    if (proposed) serve(digest);
}

void Coordinator::serve(const base::Hash32& digest) {
    Expected e;
    std::function<base::Result<base::Bytes>(std::uint64_t, std::uint64_t, const base::Address&,
                                            const base::BigInt&)>
        sign;
    {
        std::lock_guard lock(mu_);
        auto it = expected_.find(digest);
        if (it == expected_.end() || !depositSigner_ || signatures_.contains(digest) ||
            serving_.contains(digest)) {
            return;
        }
        // A call on the digest already (the loop's own) joins the proposal itself.
        if (auto d = digests_.find(digest); d != digests_.end() && d->second.active) return;
        e = it->second;
        sign = depositSigner_;
        serving_.insert(digest);
    }
    const bool spawned = spawn([this, digest, e, sign] {
        serving = Serving{this, digest};
        auto sig = sign(e.srcChainID, e.nonce, e.recipient, e.amount);
        serving = Serving{};
        if (!sig && !stop_.Canceled()) {
            base::Logf("cosign: joining the session for deposit nonce={} failed: {}", e.nonce,
                       sig.error());
        }
        std::lock_guard lock(mu_);
        serving_.erase(digest);
        cv_.notify_all();
    });
    if (!spawned) {
        std::lock_guard lock(mu_);
        serving_.erase(digest);  // the proposal waits for the loop
    }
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

void Coordinator::Done(const base::Hash32& digest, base::ByteView signature) {
    auto it = tickets.find(this);
    if (it == tickets.end()) return;
    const Ticket t = {it->second.digest, it->second.session, std::nullopt, it->second.leader};
    tickets.erase(it);
    sessions_.Close(t.session.ID);
    {
        std::lock_guard lock(mu_);
        finished_[digest] = Finished{t.leader, Clock::now()};
        signatures_[digest] = base::Bytes(signature.begin(), signature.end());
        digests_[digest].active = false;
    }
    cv_.notify_all();
    if (t.leader != self_) return;
    const SignatureNotice n{digest, base::Bytes(signature.begin(), signature.end())};
    for (int p = 0; p < parties_; ++p) {
        if (!std::binary_search(t.session.Signers.begin(), t.session.Signers.end(), p)) {
            send(p, FrameKind::kControl, {}, n);
        }
    }
}

bool Coordinator::verifySignature(const base::Hash32& digest, base::ByteView sig) const {
    if (sig.size() != 65 || (sig[64] != 27 && sig[64] != 28)) return false;
    const secp256k1_context* ctx = secp256k1::Context();
    const auto xy = cmp::EncodeGroupKey(share_->GroupKey);
    std::array<std::uint8_t, 65> uncompressed{};
    uncompressed[0] = 0x04;
    std::copy(xy.begin(), xy.end(), uncompressed.begin() + 1);
    secp256k1_pubkey want, got;
    secp256k1_ecdsa_recoverable_signature rsig;
    return secp256k1_ec_pubkey_parse(ctx, &want, uncompressed.data(), uncompressed.size()) &&
           secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, sig.data(),
                                                               sig[64] - 27) &&
           secp256k1_ecdsa_recover(ctx, &got, &rsig, digest.data()) &&
           secp256k1_ec_pubkey_cmp(ctx, &got, &want) == 0;
}

base::Result<void> Coordinator::MayProposeBacking(const base::Hash32& digest) {
    {
        std::lock_guard lock(mu_);
        if (auto it = cosignedBacking_.find(digest); it != cosignedBacking_.end()) {
            return base::Fail(base::Wrapf(ErrNotBackingLeader,
                                          "cosign: party {} proposed this backing attestation",
                                          it->second));
        }
    }
    std::vector<int> up = Up();
    // Alone at the front: a lower party's link may not be up yet (every node starting at once),
    // and that party leads. Wait a round for one before proposing.
    const auto deadline = Clock::now() + round();
    if (up.front() == self_ && self_ != 0) {
        base::Logf(
            "cosign: no lower party reachable; waiting up to {} for one to lead the backing "
            "attestation",
            base::FormatDuration(opts_.RoundTimeout));
    }
    while (up.front() == self_ && self_ != 0 && Clock::now() < deadline &&
           !stop_.WaitFor(std::chrono::milliseconds(100))) {
        up = Up();
    }
    if (up.front() != self_) {
        return base::Fail(base::Wrapf(
            ErrNotBackingLeader, "cosign: party {} proposes the backing attestations", up.front()));
    }
    return base::Ok();
}

void Coordinator::checkBacking(int from, base::Bytes message) {
    if (!isBacking(message)) return;
    const base::ByteView m(message);
    const auto chain = wordU64(m.subspan(kWord, kWord));
    const auto timestamp = wordU64(m.subspan(3 * kWord, kWord));
    const base::BigInt total = base::BigIntFromBytes(m.subspan(2 * kWord, kWord));
    if (!chain || *chain != opts_.ChainID || !timestamp || !opts_.ReadBacking) return;
    const base::Hash32 digest = signer::AttestationDigest(message);
    std::function<base::Result<base::Bytes>(std::uint64_t, const base::BigInt&, std::uint64_t)>
        sign;
    {
        std::lock_guard lock(mu_);
        auto d = digests_.find(digest);
        if (d != digests_.end() && d->second.active) return;  // already co-signing it
        sign = backingSigner_;
    }
    if (!sign) return;
    auto own = opts_.ReadBacking(stop_);
    if (!own) {
        base::Logf("cosign: backing attestation of party {} not co-signed: own reading: {}", from,
                   own.error());
        return;
    }
    if (*own != total) {
        base::Logf(
            "cosign: refused the backing attestation of party {}: total {} differs from this "
            "node's reading {}",
            from, total.str(), own->str());
        return;
    }
    const std::uint64_t now = unixNow();
    const std::uint64_t off = now > *timestamp ? now - *timestamp : *timestamp - now;
    const auto tolerance =
        std::chrono::duration_cast<std::chrono::seconds>(opts_.BackingTolerance).count();
    if (off > static_cast<std::uint64_t>(tolerance)) {
        base::Logf(
            "cosign: refused the backing attestation of party {}: time stamp {} is {}s from this "
            "node's clock (tolerance {})",
            from, *timestamp, off, base::FormatDuration(opts_.BackingTolerance));
        return;
    }
    {
        std::lock_guard lock(mu_);
        approvedBacking_.insert(digest);
        if (cosignedBacking_.size() > 4096) cosignedBacking_.clear();
        cosignedBacking_[digest] = from;
    }
    auto sig = sign(*chain, total, *timestamp);
    if (!sig) {
        base::Logf("cosign: co-signing the backing attestation of party {} failed: {}", from,
                   sig.error());
        return;
    }
    base::Logf("cosign: co-signed the backing attestation of party {}: total={} timestamp={}", from,
               total.str(), *timestamp);
}

std::set<int> Coordinator::DerivedBy(const base::Hash32& digest) {
    std::lock_guard lock(mu_);
    auto it = derived_.find(digest);
    return it == derived_.end() ? std::set<int>{} : it->second.parties;
}

Coordinator::RelayTurn Coordinator::TurnOf(const base::Hash32& digest) {
    std::lock_guard lock(mu_);
    auto it = finished_.find(digest);
    if (it == finished_.end()) return {};
    return {(self_ - it->second.leader + parties_) % parties_, it->second.leader, it->second.at};
}

void Coordinator::AnnounceRelayed(const base::Hash32& digest,
                                  std::uint64_t srcChainID,
                                  std::uint64_t nonce,
                                  const std::string& txHash) {
    const Relayed r{digest, srcChainID, nonce, txHash};
    {
        std::lock_guard lock(mu_);
        relayedByDigest_[digest] = r;
    }
    for (int p = 0; p < parties_; ++p) {
        if (p != self_) send(p, FrameKind::kControl, {}, r);
    }
}

std::optional<std::string> Coordinator::AnnouncedTx(std::uint64_t srcChainID, std::uint64_t nonce) {
    std::lock_guard lock(mu_);
    if (auto it = relayed_.find({srcChainID, nonce}); it != relayed_.end()) return it->second;
    return std::nullopt;
}

void Coordinator::poolChanged() {
    std::lock_guard lock(poolMu_);
    ++poolEvents_;
    poolCv_.notify_all();
}

void Coordinator::poolLoop() {
    std::unique_lock lock(poolMu_);
    while (!stop_.Canceled()) {
        const std::uint64_t seen = poolEvents_;
        lock.unlock();
        const auto sets = WindowSets(Up(), threshold_);  // outside poolMu_: the link locks
        lock.lock();
        // One presigning per set and pass, so that no set waits for another to be full.
        for (bool started = true; started && !stop_.Canceled();) {
            started = false;
            for (const auto& set : sets) {
                if (set.front() != self_ || drives_ >= kMaxDrives) continue;
                auto it = driving_.find(set);
                const std::size_t under = it == driving_.end() ? 0 : it->second;
                if (pool_.Size(set) + under >= opts_.PoolSize) continue;
                if (!startDrive(set)) break;
                started = true;
            }
        }
        // Links coming and going change the sets: looked at twice a second.
        poolCv_.wait_for(lock, std::chrono::milliseconds(500),
                         [&] { return poolEvents_ != seen || stop_.Canceled(); });
    }
    poolCv_.wait(lock, [&] { return drives_ == 0; });
}

bool Coordinator::startDrive(const std::vector<int>& signers) {
    ++drives_;
    ++driving_[signers];
    auto done = [this, signers] {
        --drives_;
        if (--driving_[signers] == 0) driving_.erase(signers);
        ++poolEvents_;
    };
    const bool started = track([this, signers, done] {
        drivePresign(signers);
        std::lock_guard lock(poolMu_);
        done();
        poolCv_.notify_all();
    });
    if (!started) done();
    return started;
}

void Coordinator::drivePresign(const std::vector<int>& signers) {
    const base::Bytes id = randomID();
    const base::Bytes sid = PresignSessionID(share_->KeyID, signers, id);
    sessions_.Open(sid, Clock::now() + opts_.PresignTimeout, opts_.PresignTimeout);
    for (int j : signers) {
        if (j == self_) continue;
        if (!link_->Send(j, FrameKind::kControl, sid, EncodeControl(PresignOpen{signers, id}))) {
            sessions_.Close(sid);
            stop_.WaitFor(std::chrono::milliseconds(500));
            return;
        }
    }
    runPresign(signers, sid, id);
}

void Coordinator::runPresign(const std::vector<int>& signers,
                             const base::Bytes& session,
                             const base::Bytes& presigID) {
    lowerThreadPriority();  // a thread of its own, which ends with the presigning
    auto p = cmp::Presign(stop_, *share_, *own_, cmp::Session{session, signers});
    sessions_.Close(session);
    if (!p) {
        if (!stop_.Canceled()) {
            base::Logf("cosign: presigning with parties {} failed: {}", list(signers),
                       p.error().Err);
            stop_.WaitFor(std::chrono::seconds(1));  // a peer that fails every time is not raced
        }
        return;
    }
    pool_.Put(signers, presigID, std::move(*p));
}

}  // namespace cosign
