#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bigint.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cosign/backing.h"
#include "cosign/control.h"
#include "cosign/early_read.h"
#include "cosign/health.h"
#include "cosign/link_names.h"
#include "cosign/node.h"
#include "cosign/plan.h"
#include "cosign/pool.h"
#include "cosign/presign_driver.h"
#include "cosign/relay_turns.h"
#include "cosign/workers.h"
#include "crypto/threshold/cmp/share.h"
#include "signer/signer.h"

// The co-signing of one node, the threshold signer's port (signer::CosignPort), and its signing
// sessions (cosign/signing.cpp): for every attestation its own watcher asks to sign, the signer
// set and leader (cosign/plan.h), the session over the link, the presignature from the pool,
// the CMP protocol run in the session, time limits, and what happens after a failed attempt.
// Its other parts: the presignature driver (presign_driver.h), backing approval (backing.h),
// relay turns and announcements (relay_turns.h) and the early-read nudge (early_read.h).
//
// A node releases its σ for a deposit only when its own watcher asked to sign exactly that
// digest (its own source reported the deposit confirmed with that nonce, recipient and
// amount): a leader's proposal for a digest this node never derived is never answered, so the
// leader's session runs out of time and leaves this node out of the next attempt.
// Every call ends in time: each receive of a signing session waits at most RoundTimeout, the
// whole session at most RoundTimeout (plus PresignTimeout when it presigns in the session), a
// node outside the signer set waits at most RoundTimeout for the signature before it plans
// again, all attempts of one call together end within RoundTimeout + PresignTimeout of its
// start, and everything ends at once when the context given to Start is cancelled.
namespace cosign {

// The digest of a deposit's attestation, as the signer makes it: what sessions, approvals and
// announcements of a deposit are keyed by.
base::Hash32 DepositDigest(std::uint64_t srcChainID,
                           std::uint64_t nonce,
                           const base::Address& recipient,
                           const base::BigInt& amount);

// "cosign: too few co-signers reachable"
extern const base::Error ErrTooFewCosigners;
// "cosign: no signature after every attempt"
extern const base::Error ErrNotSigned;

struct Options {
    // How long a signing session waits for a co-signer's message or proposal.
    base::Duration RoundTimeout = std::chrono::seconds(10);
    // How long a presigning session may take.
    base::Duration PresignTimeout = std::chrono::seconds(60);
    // How old a proposed backing time stamp may be by this node's clock (one ahead of it by
    // more than BackingApproval::kAheadSkew is refused).
    base::Duration BackingTolerance = std::chrono::seconds(60);
    // How long the backing leader may go without an attestation before the next party up
    // leads (the watcher's backing interval).
    base::Duration BackingInterval = std::chrono::hours(12);
    // How long a party a protocol abort named stays out of every plan.
    base::Duration Exclusion = std::chrono::minutes(10);
    // Presignatures kept ready per signer set.
    std::size_t PoolSize = 2;
    // Attempts per digest before a signature is given up.
    int MaxAttempts = 4;
    // The source chain, and the node's own reading of its backing total, for checking
    // backing proposals.
    std::uint64_t ChainID = 0;
    std::function<base::Result<base::BigInt>(const base::Context&)> ReadBacking;
};

// Builds the link of the node that holds the share (its endpoints and TLS identities).
using LinkFactory =
    std::function<base::Result<std::shared_ptr<Link>>(const threshold::cmp::Share& share)>;

class Coordinator final : public signer::CosignPort {
public:
    static std::shared_ptr<Coordinator> New(Options opts, LinkFactory links);
    Coordinator(Options opts, LinkFactory links);
    ~Coordinator() override;
    Coordinator(const Coordinator&) = delete;
    Coordinator& operator=(const Coordinator&) = delete;

    // Keeps the share and builds its link (main/cosign_step.h, after the threshold signer
    // parsed the share). Once only, before Start and the first Cosign.
    [[nodiscard]] base::Result<void> Attach(
        const std::shared_ptr<const threshold::cmp::Share>& share);
    // Whether the node's own backing loop may have the backing attestation of digest signed and
    // send it (BackingApproval::MayPropose).
    [[nodiscard]] base::Result<void> MayProposeBacking(const base::Hash32& digest) {
        return backing_.MayPropose(digest);
    }
    // A deposit the node's own source reported confirmed, which its loop will ask to sign: a
    // leader's proposal for it is joined at once, before the loop gets to it.
    void ExpectDeposit(std::uint64_t srcChainID,
                       std::uint64_t nonce,
                       const base::Address& recipient,
                       const base::BigInt& amount);
    // The early-read nudge's call (EarlyRead::OnPeersAhead).
    void OnPeersAhead(std::function<void()> fn) { early_.OnPeersAhead(std::move(fn)); }
    // Starts the presignature driver. Cancelling ctx stops every session and the driver.
    void Start(const base::Context& ctx);
    // Stops and waits for the coordinator's own threads.
    void Stop();

    // The group's signature of digest with this node's co-signers: every attempt, within
    // RoundTimeout + PresignTimeout of the call.
    base::Result<base::Bytes> Cosign(base::ByteView message, const base::Hash32& digest) override;

    // Relaying: where this node stands in sending the digest's transaction; each sends only
    // Rank grace periods after Signed (RelayTurns).
    using RelayTurn = cosign::RelayTurn;
    RelayTurn TurnOf(const base::Hash32& digest) { return turns_.TurnOf(digest); }
    void AnnounceRelayed(const base::Hash32& digest,
                         std::uint64_t srcChainID,
                         std::uint64_t nonce,
                         const std::string& txHash) {
        turns_.Announce(digest, srcChainID, nonce, txHash);
    }
    // The peers' announcements of the deposit: hints, unverified (RelayTurns::AnnouncedTxs).
    std::vector<std::string> AnnouncedTxs(std::uint64_t srcChainID, std::uint64_t nonce) {
        return turns_.AnnouncedTxs(srcChainID, nonce);
    }
    // Whether sig (r, s, v of 27 or 28) is the group's signature of digest.
    bool VerifiesAttestation(const base::Hash32& digest, base::ByteView sig) const {
        return verifySignature(digest, sig);
    }

    // This node's and the reachable peers' indices, ascending.
    std::vector<int> PartiesUp() const { return node_.PartiesUp(); }
    std::size_t Pooled(const std::vector<int>& signers) { return pool_.Size(signers); }
    // What party's frames hold in this node's session queues.
    Sessions::Held HeldBy(int party) { return sessions_.HeldBy(party); }
    // The peers that told this node they derived the digest.
    std::set<int> DerivedBy(const base::Hash32& digest) { return early_.SeenBy(digest); }
    int Self() const { return node_.self; }
    // The key's n and t, once the share is attached (0 before); the counts of cosign/health.h.
    int Parties() const { return node_.parties; }
    int Threshold() const { return node_.threshold; }
    const HealthCounts& Counts() const { return counts_; }

private:
    // Digests one sender's proposals are kept for, at most.
    static constexpr std::size_t kMaxProposalsPerSender = 64;
    enum class Role { kDeposit, kBackingLead, kBackingFollow };
    // Who signs: the node's own loop, a worker joining the proposal for an expected deposit,
    // or a worker co-signing a backing proposal that passed its checks.
    enum class Call { kOwn, kJoin, kBackingFollow };
    // The session an attempt signs in, as planned (lead) or joined (join).
    struct Ticket {
        base::Hash32 digest{};
        threshold::cmp::Session session;
        std::optional<threshold::cmp::Presignature> presig;  // from the pool, when it had one
        int leader = -1;
        std::set<int> blamed;  // the parties the session's aborts named
    };
    struct DigestState {
        Role role = Role::kDeposit;
        base::Bytes message;
        std::uint32_t nextAttempt = 0;  // the session id's attempt counter, as leader
        int attempts = 0;
        std::set<int> excluded;  // for this call: late, silent or unreachable
        bool active = false;
        // Every attempt of one call ends by then.
        std::chrono::steady_clock::time_point until{};
        // The call asked the others whether they hold the signature (a deposit's DigestDerived)
        // and has not yet waited for their answer.
        bool asked = false;
        int proposer = -1;  // a backing follower's: the leader whose proposal it checked
    };
    struct Received {
        int from;
        Propose proposal;
        base::Bytes session;
        std::chrono::steady_clock::time_point at;
    };
    struct Expected {
        std::uint64_t srcChainID = 0;
        std::uint64_t nonce = 0;
        base::Address recipient{};
        base::BigInt amount;
        std::chrono::steady_clock::time_point at;
    };
    // What waitForLeader found: a proposal joined, or the signature.
    struct LeaderAnswer {
        bool joined = false;
        std::optional<base::Bytes> signature;
    };
    // What one pass of next plans from.
    struct Pass {
        Role role;
        std::chrono::steady_clock::time_point until;
        std::vector<int> up;  // the reachable parties not left out
    };

    // Control intake (coordinator.cpp).
    void onFrame(Frame f);
    void onControl(int from, const base::Bytes& session, Control c);
    void onPropose(int from, const base::Bytes& session, Propose p);
    void onNotice(int from, const SignatureNotice& n);
    void onWanted(int from, const base::Hash32& digest);
    bool verifySignature(const base::Hash32& digest, base::ByteView sig) const;
    void keepProposal(int from, Received r);
    // Under mu_: drops what is older than anyone waits for.
    void forget(std::chrono::steady_clock::time_point now);
    // Joins a proposal for an expected deposit on a worker thread, unless a call is on it.
    void joinOnWorker(const base::Hash32& digest);
    // What a call on the digest does now, for the backing intake.
    BackingApproval::Activity activity(const base::Hash32& digest);

    // Signing sessions (signing.cpp).
    base::Result<base::Bytes> cosignAs(base::ByteView message,
                                       const base::Hash32& digest,
                                       Call call,
                                       int proposer = -1);
    // Plans the first attempt: a signature, or nothing with t set for runSession.
    base::Result<std::optional<base::Bytes>> begin(
        base::ByteView message, const base::Hash32& digest, Call call, int proposer, Ticket& t);
    // After a failed attempt, with its error: the same answers for the next.
    base::Result<std::optional<base::Bytes>> again(const base::Hash32& digest,
                                                   const base::Error& err,
                                                   Call call,
                                                   Ticket& t);
    base::Result<base::Bytes> runSession(Ticket& t);
    void done(const base::Hash32& digest, base::ByteView signature, Ticket& t);
    base::Result<std::optional<base::Bytes>> next(const base::Hash32& digest, Ticket& t);
    // The pass's state, or the error that ends the call.
    base::Result<Pass> pass(const base::Hash32& digest);
    std::optional<Plan> planFor(const base::Hash32& digest, const Pass& p);
    // Under mu_: the parties of reachable that plans of digest may name, less those left out
    // for its call and the culprits still excluded.
    std::vector<int> eligible(const base::Hash32& digest, const std::vector<int>& reachable);
    // The leader of a deposit digest's session by this node's plan now; -1 when too few are up.
    int plannedLeader(const base::Hash32& digest);
    // Before a call that asked about its deposit leads it: up to a short wait for a peer's
    // SignatureNotice, ended early once every other member said it derived the digest too.
    void awaitHeld(const base::Hash32& digest, const std::vector<int>& signers);
    // Waits up to a round for enough parties up for digest.
    void awaitParties(const base::Hash32& digest, std::chrono::steady_clock::time_point until);
    // A member's or outsider's wait for the leader's word; nothing when the next pass follows.
    std::optional<base::Result<std::optional<base::Bytes>>> follow(const base::Hash32& digest,
                                                                   int leader,
                                                                   const Pass& p,
                                                                   Ticket& t);
    base::Result<std::optional<base::Bytes>> followBacking(const base::Hash32& digest,
                                                           const Pass& p,
                                                           Ticket& t);
    // Opens a session led by this node; false when a member could not be told.
    bool lead(const base::Hash32& digest,
              const std::vector<int>& signers,
              std::chrono::steady_clock::time_point until,
              Ticket& t);
    // Waits for leader's proposal naming this node or for the signature; nothing at the
    // deadline. Proposals of any other party are never joined.
    std::optional<LeaderAnswer> waitForLeader(const base::Hash32& digest,
                                              int leader,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::chrono::steady_clock::time_point until,
                                              Ticket& t);
    // Frees the digest for other threads' calls when r ends the call (a signature or an error).
    base::Result<std::optional<base::Bytes>> releaseUnlessScheme(
        const base::Hash32& digest, base::Result<std::optional<base::Bytes>> r);
    // A worker's call for an expected digest: joins a proposal that came, or fails.
    base::Result<std::optional<base::Bytes>> joinExpected(const base::Hash32& digest, Ticket& t);
    // Under mu_: leader's proposal for digest, taken out; whether there is one.
    std::optional<Received> takeProposal(const base::Hash32& digest, int leader);
    bool hasProposal(const base::Hash32& digest, int leader);
    bool join(const base::Hash32& digest,
              Received r,
              std::chrono::steady_clock::time_point until,
              Ticket& t);
    base::Result<std::optional<base::Bytes>> tooFew(std::size_t up);
    // The set a leader proposes for a deposit: the planned one, with each member that has not
    // yet told this node it derived the digest (DigestDerived) replaced by a party up that has,
    // where the set so made holds a presignature. While a member is neither ready nor replaceable
    // it waits for DigestDerived messages, up to a second (a quarter round at most). A deposit then
    // waits for the first t nodes to see it, not for the planned ones' polls.
    std::vector<int> readySigners(const base::Hash32& digest,
                                  const std::vector<int>& planned,
                                  const std::vector<int>& up);
    // Waits until no other thread works on the digest, within the call's limit.
    void awaitOthers(const base::Hash32& digest);
    // How long all attempts of one signing call may take together.
    base::Duration callLimit() const;
    // The longest one receive of a signing session waits.
    std::chrono::steady_clock::duration round() const;

    const Options opts_;
    const LinkFactory links_;
    Node node_;
    Sessions sessions_;
    PresignPool pool_;
    SessionTransport transport_;
    base::Context stop_;  // cancelled by Stop or the context given to Start
    Workers workers_;
    PresignDriver driver_;
    BackingApproval backing_;
    RelayTurns turns_;
    EarlyRead early_;
    HealthCounts counts_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<base::Hash32, DigestState> digests_;
    // The newest proposal per digest and sender, at most kMaxProposalsPerSender digests a sender.
    std::map<base::Hash32, std::map<int, Received>> proposals_;
    // Parties a protocol abort named, out of every plan until the time given.
    std::map<int, std::chrono::steady_clock::time_point> culprits_;
    std::map<base::Hash32, base::Bytes> signatures_;
    std::map<base::Hash32, Expected> expected_;
    std::set<base::Hash32> serving_;  // expected digests a worker joins
    std::chrono::steady_clock::time_point lastForget_{};
    std::chrono::steady_clock::time_point lastTooFew_{};
    bool stopping_ = false;
    const base::Context* started_ = nullptr;
    std::uint64_t cancelID_ = 0;
};

}  // namespace cosign
