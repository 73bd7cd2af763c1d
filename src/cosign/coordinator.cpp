#include "cosign/coordinator.h"

#include <algorithm>

#include "base/log.h"
#include "crypto/crypto.h"

// The coordinator's own part: start-up and stop, the control messages from the link handed to
// the part each is for, and the deposits the node's own watcher derived. The signing sessions
// are in signing.cpp.
namespace cosign {

const base::Error ErrTooFewCosigners =
    base::Error::Sentinel("cosign: too few co-signers reachable");
const base::Error ErrNotSigned = base::Error::Sentinel("cosign: no signature after every attempt");

base::Hash32 DepositDigest(std::uint64_t srcChainID,
                           std::uint64_t nonce,
                           const base::Address& recipient,
                           const base::BigInt& amount) {
    return signer::AttestationDigest(signer::PackDeposit(srcChainID, nonce, recipient, amount));
}

namespace cmp = threshold::cmp;
using Clock = std::chrono::steady_clock;

std::shared_ptr<Coordinator> Coordinator::New(Options opts, LinkFactory links) {
    return std::make_shared<Coordinator>(std::move(opts), std::move(links));
}

Coordinator::Coordinator(Options opts, LinkFactory links)
    : opts_(std::move(opts)),
      links_(std::move(links)),
      sessions_(std::chrono::duration_cast<Clock::duration>(2 * opts_.RoundTimeout +
                                                            opts_.PresignTimeout)),
      pool_(2 * std::max<std::size_t>(opts_.PoolSize, 1)),
      transport_(node_, sessions_),
      driver_(node_,
              sessions_,
              pool_,
              transport_,
              workers_,
              stop_,
              PresignDriver::Limits{opts_.PoolSize, opts_.PresignTimeout, opts_.RoundTimeout}),
      backing_(
          node_,
          stop_,
          BackingApproval::Options{opts_.ChainID, opts_.ReadBacking, opts_.BackingTolerance,
                                   opts_.RoundTimeout, opts_.BackingInterval},
          [this](const base::Hash32& d) { return activity(d); },
          [this](base::ByteView m, const base::Hash32& d, int proposer) {
              return cosignAs(m, d, Call::kBackingFollow, proposer);
          }),
      turns_(node_) {
    pool_.OnTake([this] { driver_.Changed(); });
}

Coordinator::~Coordinator() {
    Stop();
}

base::Result<void> Coordinator::Attach(const std::shared_ptr<const cmp::Share>& share) {
    if (node_.share) return base::Failf("cosign: a share is attached already");
    auto link = links_(*share);
    if (!link) return base::FailWrap(std::move(link.error()), "cosign: link");
    if ((*link)->Self() != share->Index || (*link)->Parties() != share->Parties) {
        return base::Failf("cosign: link: party {} of {} does not match the share's {} of {}",
                           (*link)->Self(), (*link)->Parties(), share->Index, share->Parties);
    }
    node_.share = share;
    node_.link = std::move(*link);
    node_.self = share->Index;
    node_.parties = share->Parties;
    node_.threshold = share->Threshold;
    node_.link->OnFrame([this](Frame f) { onFrame(std::move(f)); });
    return base::Ok();
}

void Coordinator::Start(const base::Context& ctx) {
    if (!node_.share || driver_.Started()) return;
    started_ = &ctx;
    cancelID_ = ctx.OnCancel([this] {
        stop_.Cancel();
        sessions_.Stop();
        workers_.Refuse();
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        driver_.Changed();
    });
    driver_.Start();
}

void Coordinator::Stop() {
    stop_.Cancel();
    sessions_.Stop();
    workers_.Refuse();
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (started_ != nullptr) {
        started_->RemoveOnCancel(cancelID_);
        started_ = nullptr;
    }
    driver_.Stop();
    workers_.Stop();
}

void Coordinator::onFrame(Frame f) {
    if (f.From < 0 || f.From >= node_.parties || f.From == node_.self) return;
    if (f.Kind == FrameKind::kProtocol) {
        sessions_.Deliver(f.From, f.Session, std::move(f.Body));
        return;
    }
    auto c = DecodeControl(f.Body);
    if (!c) return;  // a peer's fault that the sessions then see as silence
    onControl(f.From, f.Session, std::move(*c));
}

void Coordinator::onControl(int from, const base::Bytes& session, Control c) {
    if (auto* p = std::get_if<Propose>(&c)) {
        onPropose(from, session, std::move(*p));
    } else if (std::holds_alternative<Leave>(c)) {
        sessions_.PeerLeft(from, session);
    } else if (auto* n = std::get_if<SignatureNotice>(&c)) {
        onNotice(from, *n);
    } else if (auto* o = std::get_if<PresignOpen>(&c)) {
        driver_.OnOpen(from, session, *o);
    } else if (auto* b = std::get_if<BackingProposal>(&c)) {
        // Counted as the proposer's own: a flood of proposals holds one thread, not the node's.
        const bool spawned = workers_.SpawnBackingFor(
            from,
            [this, from, session, m = std::move(b->Message)] { backing_.Check(from, session, m); });
        if (!spawned) {
            base::Logf("cosign: backing proposal of party {} not checked: no worker free", from);
            node_.Send(from, FrameKind::kControl, session, Leave{});
        }
    } else if (auto* r = std::get_if<Relayed>(&c)) {
        turns_.OnRelayed(from, *r);
    } else if (auto* w = std::get_if<DigestDerived>(&c)) {
        onWanted(from, w->Digest);
    }
}

void Coordinator::onPropose(int from, const base::Bytes& session, Propose p) {
    const auto& s = p.Signers;
    if (static_cast<int>(s.size()) != node_.threshold || s.back() >= node_.parties ||
        !std::binary_search(s.begin(), s.end(), node_.self) ||
        !std::binary_search(s.begin(), s.end(), from) ||
        SigningSessionID(node_.share->KeyID, p.Digest, s, p.Attempt) != session) {
        return;
    }
    const base::Hash32 digest = p.Digest;
    const auto now = Clock::now();
    std::optional<SignatureNotice> known;
    bool expected = false;
    {
        std::lock_guard lock(mu_);
        if (auto it = signatures_.find(digest); it != signatures_.end()) {
            known = SignatureNotice{digest, it->second};
        } else {
            forget(now);
            keepProposal(from, Received{from, std::move(p), session, now});
            expected = expected_.contains(digest);
            cv_.notify_all();
        }
    }
    // A late leader of a digest signed already gets the signature, and leaves its session
    // at once rather than waiting out a round for this node.
    if (known) {
        node_.Send(from, FrameKind::kControl, {}, *known);
        node_.Send(from, FrameKind::kControl, session, Leave{});
    }
    if (expected && plannedLeader(digest) == from) joinOnWorker(digest);
}

// Under mu_: the newest proposal of a sender per digest replaces its last; a sender holding
// kMaxProposalsPerSender digests loses its oldest, so one peer fills only its own share.
void Coordinator::keepProposal(int from, Received r) {
    const base::Hash32 digest = r.proposal.Digest;
    auto& mine = proposals_[digest];
    if (!mine.contains(from)) {
        std::size_t held = 0;
        auto oldest = proposals_.end();
        for (auto it = proposals_.begin(); it != proposals_.end(); ++it) {
            auto p = it->second.find(from);
            if (p == it->second.end()) continue;
            ++held;
            if (oldest == proposals_.end() || p->second.at < oldest->second.at(from).at) {
                oldest = it;
            }
        }
        if (held >= kMaxProposalsPerSender && oldest != proposals_.end()) {
            oldest->second.erase(from);
            if (oldest->second.empty() && oldest->first != digest) proposals_.erase(oldest);
        }
    }
    proposals_[digest].insert_or_assign(from, std::move(r));
}

void Coordinator::onNotice(int from, const SignatureNotice& n) {
    if (!verifySignature(n.Digest, n.Signature)) return;
    std::lock_guard lock(mu_);
    forget(Clock::now());
    // The first word of the signature stands: a later notice is a peer's answer to a DigestDerived,
    // whose sender need not be the leader, and must neither restart the relay's grace nor
    // change who sends.
    signatures_.try_emplace(n.Digest, n.Signature);
    turns_.Signed(n.Digest, from, /*replace=*/false);
    cv_.notify_all();
}

// A peer derived digest: noted for the leader's choice of members and the early-read nudge,
// and answered with the transaction and the signature when this node has them.
void Coordinator::onWanted(int from, const base::Hash32& digest) {
    std::optional<SignatureNotice> sig;
    std::function<void()> behind;
    {
        std::lock_guard lock(mu_);
        forget(Clock::now());
        const bool unknown = !expected_.contains(digest) && !digests_.contains(digest) &&
                             !signatures_.contains(digest);
        behind = early_.Saw(from, digest, node_.threshold, unknown);
        cv_.notify_all();  // a leader's readySigners waits for it
        if (auto it = signatures_.find(digest); it != signatures_.end()) {
            sig = SignatureNotice{digest, it->second};
        }
    }
    if (auto tx = turns_.RelayedFor(digest)) {
        node_.Send(from, FrameKind::kControl, {}, *tx);  // before the signature it explains
    }
    if (sig) node_.Send(from, FrameKind::kControl, {}, *sig);
    if (behind) behind();
}

bool Coordinator::verifySignature(const base::Hash32& digest, base::ByteView sig) const {
    if (sig.size() != crypto::kSignatureLength || (sig[64] != 27 && sig[64] != 28)) return false;
    base::Bytes raw(sig.begin(), sig.end());
    raw[crypto::kRecoveryIDOffset] -= 27;
    return crypto::VerifyRecover(digest, raw, node_.share->GroupKey.Encode());
}

void Coordinator::forget(Clock::time_point now) {
    if (now - lastForget_ < std::chrono::seconds(10)) return;
    lastForget_ = now;
    for (const base::Hash32& d : turns_.Forget(now))
        signatures_.erase(d);
    early_.Forget(now);
    // A proposal waits for this node's own watcher as long as the leader's session may last.
    const auto keep = 2 * opts_.RoundTimeout + opts_.PresignTimeout;
    for (auto it = proposals_.begin(); it != proposals_.end();) {
        auto& from = it->second;
        std::erase_if(from, [&](const auto& r) { return now - r.second.at > keep; });
        it = from.empty() ? proposals_.erase(it) : std::next(it);
    }
    std::erase_if(culprits_, [&](const auto& c) { return c.second <= now; });
    std::erase_if(digests_, [](const auto& d) { return !d.second.active; });
    std::erase_if(expected_, [&](const auto& e) { return now - e.second.at > keep; });
}

void Coordinator::ExpectDeposit(std::uint64_t srcChainID,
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
    if (proposed) {
        const int leader = plannedLeader(digest);
        std::lock_guard lock(mu_);
        auto p = proposals_.find(digest);
        proposed = p != proposals_.end() && p->second.contains(leader);
    }
    // Tells the leaders this node has it (they sign with the nodes that do), and asks whether
    // it is signed already.
    if (fresh) node_.SendAll(FrameKind::kControl, {}, DigestDerived{digest});
    if (proposed) joinOnWorker(digest);
}

BackingApproval::Activity Coordinator::activity(const base::Hash32& digest) {
    std::lock_guard lock(mu_);
    auto d = digests_.find(digest);
    if (d == digests_.end() || !d->second.active) return BackingApproval::Activity::kNone;
    return d->second.role == Role::kBackingFollow ? BackingApproval::Activity::kFollowing
                                                  : BackingApproval::Activity::kLeading;
}

void Coordinator::joinOnWorker(const base::Hash32& digest) {
    Expected e;
    {
        std::lock_guard lock(mu_);
        auto it = expected_.find(digest);
        if (it == expected_.end() || signatures_.contains(digest) || serving_.contains(digest)) {
            return;
        }
        // A call on the digest already (the loop's own) joins the proposal itself.
        if (auto d = digests_.find(digest); d != digests_.end() && d->second.active) return;
        e = it->second;
        serving_.insert(digest);
    }
    const bool spawned = workers_.Spawn([this, digest, e] {
        const base::Bytes message =
            signer::PackDeposit(e.srcChainID, e.nonce, e.recipient, e.amount);
        auto sig = cosignAs(message, digest, Call::kJoin);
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

}  // namespace cosign
