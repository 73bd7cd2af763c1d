#pragma once

#include <atomic>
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
#include <thread>
#include <utility>
#include <vector>

#include "base/bigint.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cosign/control.h"
#include "cosign/link.h"
#include "cosign/pool.h"
#include "cosign/sessions.h"
#include "crypto/threshold/cmp/share.h"
#include "crypto/threshold/cmp/transport.h"
#include "signer/signer.h"

// The co-signing sessions of one node: for every attestation its own watcher asks to sign, the
// signer set and leader (cosign/plan.h), the session over the link, the presignature from the
// pool, time limits, and what happens after a failed attempt; it runs the CMP protocol in each
// session itself. It is the threshold signer's co-signing port (signer::CosignPort).
//
// Approval: a node releases its σ only for a message it derived itself.
//   Deposit   its own watcher asked to sign exactly this digest (its own source plugin
//             reported the deposit confirmed with that nonce, recipient and amount). A leader's
//             proposal for a digest this node never derived is never answered: the leader's
//             session runs out of time and leaves this node out of the next attempt.
//   Backing   only the backing leader (the lowest party up) proposes: its message goes to its
//             signer set, whose members each read the total from their own source plugin and
//             co-sign only when it equals the proposed total and the proposed time stamp lies
//             within the tolerance of their own clock. A node that is not the backing leader
//             refuses its own backing loop's attestations (ErrNotBackingLeader, a kind of
//             watcher::ErrNotProposer): the loop logs "backing: signer: cosign: cosign: party
//             N proposes the backing attestations: ..." once, and attests nothing itself. The
//             loop asks MayProposeBacking before it signs, so that a node never sends a total
//             and time stamp it co-signed, and nodes starting at once do not each lead.
// Every scheme call ends in time: each receive of a signing session waits at most
// RoundTimeout, the whole session at most RoundTimeout (plus PresignTimeout when it presigns in
// the session), a node outside the signer set waits at most RoundTimeout for the signature
// before it plans again, all attempts of one call together end within RoundTimeout +
// PresignTimeout of its start, and everything ends at once when the context given to Start is
// cancelled.
namespace cosign {

// The digest of a deposit's attestation, as the signer makes it: what sessions, approvals and
// announcements of a deposit are keyed by.
base::Hash32 DepositDigest(std::uint64_t srcChainID,
                           std::uint64_t nonce,
                           const base::Address& recipient,
                           const base::BigInt& amount);

// "cosign: too few co-signers reachable"
extern const base::Error ErrTooFewCosigners;
// "cosign: this node does not propose backing attestations"
extern const base::Error ErrNotBackingLeader;
// "cosign: no signature after every attempt"
extern const base::Error ErrNotSigned;

struct Options {
    // How long a signing session waits for a co-signer's message or proposal.
    base::Duration RoundTimeout = std::chrono::seconds(10);
    // How long a presigning session may take.
    base::Duration PresignTimeout = std::chrono::seconds(60);
    // How far a proposed backing time stamp may lie from this node's clock.
    base::Duration BackingTolerance = std::chrono::seconds(60);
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
    // send it: only the backing leader, the lowest party up, does, and never for a digest it
    // co-signed for another party. A node at the front of the parties up with lower parties
    // unreachable waits up to a round for one of their links first, so that nodes starting at
    // once do not each lead. ErrNotBackingLeader, naming the party that leads, when it may not.
    [[nodiscard]] base::Result<void> MayProposeBacking(const base::Hash32& digest);
    // A deposit the node's own source reported confirmed, which its loop will ask to sign: a
    // leader's proposal for it is joined at once, before the loop gets to it.
    void ExpectDeposit(std::uint64_t srcChainID,
                       std::uint64_t nonce,
                       const base::Address& recipient,
                       const base::BigInt& amount);
    // Called (on a link thread; it must be quick) once per digest when t−1 peers said they
    // derived a deposit this node has not: the node's loop may read its source early.
    void OnPeersAhead(std::function<void()> fn);
    // Starts the presignature pool. Cancelling ctx stops every session and the pool.
    void Start(const base::Context& ctx);
    // Stops and waits for the coordinator's own threads.
    void Stop();

    // The group's signature of digest with this node's co-signers: every attempt, within
    // RoundTimeout + PresignTimeout of the call.
    base::Result<base::Bytes> Cosign(base::ByteView message, const base::Hash32& digest) override;

    // Relaying. Where this node stands in sending the digest's transaction: Rank 0 when it led
    // the session that made the signature (or knows of none), else how many parties after the
    // leader it comes, counting up mod n; each sends only Rank grace periods after Signed.
    struct RelayTurn {
        int Rank = 0;
        int Leader = -1;
        std::chrono::steady_clock::time_point Signed{};
    };
    RelayTurn TurnOf(const base::Hash32& digest);
    // Tells every peer the transaction this node sent for a deposit (digest: its attestation's).
    void AnnounceRelayed(const base::Hash32& digest,
                         std::uint64_t srcChainID,
                         std::uint64_t nonce,
                         const std::string& txHash);
    // The transaction a peer announced for the deposit, if one came.
    std::optional<std::string> AnnouncedTx(std::uint64_t srcChainID, std::uint64_t nonce);

    // This node's and the reachable peers' indices, ascending.
    std::vector<int> PartiesUp();
    std::size_t Pooled(const std::vector<int>& signers) { return pool_.Size(signers); }
    // The peers that told this node they derived the digest.
    std::set<int> DerivedBy(const base::Hash32& digest);
    int Self() const { return self_; }

private:
    class Transport;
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
    };
    struct DigestState {
        Role role = Role::kDeposit;
        base::Bytes message;
        std::uint32_t nextAttempt = 0;  // the session id's attempt counter, as leader
        int attempts = 0;
        std::set<int> excluded;
        bool active = false;
        // Every attempt of one call ends by then.
        std::chrono::steady_clock::time_point until{};
    };
    struct Received {
        int from;
        Propose proposal;
        base::Bytes session;
        std::chrono::steady_clock::time_point at;
    };
    struct Finished {
        int leader;
        std::chrono::steady_clock::time_point at;
    };
    struct Expected {
        std::uint64_t srcChainID = 0;
        std::uint64_t nonce = 0;
        base::Address recipient{};
        base::BigInt amount;
        std::chrono::steady_clock::time_point at;
    };

    void onFrame(Frame f);
    void onControl(int from, const base::Bytes& session, Control c);
    base::Result<base::Bytes> cosignAs(base::ByteView message,
                                       const base::Hash32& digest,
                                       Call call);
    // Plans the first attempt: a signature, or nothing with t set for runSession.
    base::Result<std::optional<base::Bytes>> begin(base::ByteView message,
                                                   const base::Hash32& digest,
                                                   Call call,
                                                   Ticket& t);
    // After a failed attempt, with its error: the same answers for the next.
    base::Result<std::optional<base::Bytes>> again(const base::Hash32& digest,
                                                   const base::Error& err,
                                                   Call call,
                                                   Ticket& t);
    base::Result<base::Bytes> runSession(Ticket& t);
    void done(const base::Hash32& digest, base::ByteView signature, Ticket& t);
    base::Result<std::optional<base::Bytes>> next(const base::Hash32& digest, Ticket& t);
    // Opens a session led by this node; false when a member could not be told.
    bool lead(const base::Hash32& digest,
              const std::vector<int>& signers,
              std::chrono::steady_clock::time_point until,
              Ticket& t);
    // Waits for a proposal naming this node or for the signature; nothing at the deadline.
    struct LeaderAnswer {
        bool joined = false;
        std::optional<base::Bytes> signature;
    };
    std::optional<LeaderAnswer> waitForLeader(const base::Hash32& digest,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::chrono::steady_clock::time_point until,
                                              Ticket& t);
    // Frees the digest for other threads' calls when r ends the call (a signature or an error).
    base::Result<std::optional<base::Bytes>> releaseUnlessScheme(
        const base::Hash32& digest, base::Result<std::optional<base::Bytes>> r);
    // A worker's call for an expected digest: joins a proposal that came, or fails.
    base::Result<std::optional<base::Bytes>> joinExpected(const base::Hash32& digest, Ticket& t);
    bool join(const base::Hash32& digest,
              Received r,
              std::chrono::steady_clock::time_point until,
              Ticket& t);
    base::Result<std::optional<base::Bytes>> tooFew(std::size_t up);
    // The set a leader proposes for a deposit: the planned one, with each member that has not
    // yet told this node it derived the digest (Wanted) replaced by a party up that has, where
    // the set so made holds a presignature. While a member is neither ready nor replaceable it
    // waits for Wanted messages, up to a second (a quarter round at most). A deposit then
    // waits for the first t nodes to see it, not for the planned ones' polls.
    std::vector<int> readySigners(const base::Hash32& digest,
                                  const std::vector<int>& planned,
                                  const std::vector<int>& up);
    bool verifySignature(const base::Hash32& digest, base::ByteView sig) const;
    void checkBacking(int from, base::Bytes message);
    // Joins a proposal for an expected deposit on a worker thread, unless a call is on it.
    void joinOnWorker(const base::Hash32& digest);
    // Waits until no other thread works on the digest, within the call's limit.
    void awaitOthers(const base::Hash32& digest);
    // The pool's driver: keeps every set this node drives (it is the set's lowest member) at
    // PoolSize, counting the presignings under way, with at most kMaxDrives at once.
    void poolLoop();
    // Starts one presigning of the set on a thread of its own; under poolMu_. False when no
    // thread could be had.
    bool startDrive(const std::vector<int>& signers);
    // Wakes the driver: a part was taken, a presigning ended, or the node stops.
    void poolChanged();
    void drivePresign(const std::vector<int>& signers);
    void runPresign(const std::vector<int>& signers,
                    const base::Bytes& session,
                    const base::Bytes& presigID);
    // Runs fn on a thread of its own unless kMaxWorkers run already; false then.
    bool spawn(std::function<void()> fn);
    // Starts fn on a thread that Stop joins; false when no thread could be had.
    bool track(std::function<void()> fn);
    void joinThreads();
    void send(int to, FrameKind kind, const base::Bytes& session, const Control& c);
    void forget(std::chrono::steady_clock::time_point now);
    // How long all attempts of one signing call may take together.
    base::Duration callLimit() const;
    // The longest one receive of a signing session waits.
    std::chrono::steady_clock::duration round() const;

    const Options opts_;
    const LinkFactory links_;
    std::shared_ptr<const threshold::cmp::Share> share_;
    std::shared_ptr<Link> link_;
    std::shared_ptr<Transport> own_;  // the pool's transport
    int self_ = -1, parties_ = 0, threshold_ = 0;
    Sessions sessions_;
    PresignPool pool_;
    base::Context stop_;  // cancelled by Stop or the context given to Start

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<base::Hash32, DigestState> digests_;
    std::map<base::Hash32, std::vector<Received>> proposals_;
    std::map<base::Hash32, base::Bytes> signatures_;
    std::map<base::Hash32, Finished> finished_;
    // Backing digests this node co-signed for another party, by proposer: never its own to send.
    std::map<base::Hash32, int> cosignedBacking_;
    std::map<base::Hash32, Expected> expected_;
    std::set<base::Hash32> serving_;  // expected digests a worker joins
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> relayed_;
    std::map<base::Hash32, Relayed> relayedByDigest_;  // to answer a late node's Wanted
    struct SeenBy {
        std::set<int> parties;  // the peers whose Wanted came
        bool nudged = false;    // peersAhead_ called for it
        std::chrono::steady_clock::time_point at;
    };
    std::map<base::Hash32, SeenBy> seenBy_;
    std::chrono::steady_clock::time_point lastForget_{};
    std::chrono::steady_clock::time_point lastTooFew_{};
    int workers_ = 0;
    bool stopping_ = false;
    std::function<void()> peersAhead_;

    struct Tracked {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex threadsMu_;
    std::vector<Tracked> threads_;

    std::mutex poolMu_;
    std::condition_variable poolCv_;
    std::thread poolThread_;
    std::map<std::vector<int>, std::size_t> driving_;  // presignings under way, per set
    int drives_ = 0;                                   // all of them
    std::uint64_t poolEvents_ = 0;
    const base::Context* started_ = nullptr;
    std::uint64_t cancelID_ = 0;
};

}  // namespace cosign
