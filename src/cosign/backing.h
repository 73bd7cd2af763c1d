#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/bigint.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cosign/node.h"

// Backing approval. Only the backing leader proposes a backing attestation: the lowest party
// up, and after each backing interval without an attestation the next party up, so that a
// silent leader stops the attestations for one interval only. Every party reads the total
// from its own source and co-signs only a proposal of the current leader whose total equals
// its reading and whose time stamp is neither older than the tolerance nor ahead of its own
// clock by more than kAheadSkew. The message is read with the signer's own unpacking
// (signer::UnpackBacking). A node never has its own loop send a total and time stamp it
// co-signed for another party. Every proposal not co-signed is answered with a Leave of its
// session and a log line.
namespace cosign {

// "cosign: this node does not propose backing attestations"
extern const base::Error ErrNotBackingLeader;

class BackingApproval {
public:
    using Clock = std::chrono::steady_clock;

    // How far a proposed time stamp may lie ahead of this node's clock: the leader stamps its
    // proposal as it sends it, so only clock drift (NTP keeps it well under a second) puts it
    // ahead; a stamp further ahead would keep the attestation looking fresh past its time.
    static constexpr auto kAheadSkew = std::chrono::seconds(5);

    struct Options {
        std::uint64_t ChainID = 0;
        std::function<base::Result<base::BigInt>(const base::Context&)> ReadBacking;
        base::Duration Tolerance{};
        base::Duration RoundTimeout{};
        base::Duration Interval{};  // without an attestation, the leader rotates after it
    };
    // What a call of the coordinator on a digest is doing.
    enum class Activity { kNone, kFollowing, kLeading };
    // Co-signs an approved message with its proposer (the coordinator's follower call).
    using Cosign = std::function<base::Result<base::Bytes>(
        base::ByteView message, const base::Hash32&, int proposer)>;
    using Busy = std::function<Activity(const base::Hash32&)>;

    // node and stop outlive the approval.
    BackingApproval(const Node& node, const base::Context& stop, Options o, Busy busy, Cosign cs)
        : node_(node),
          stop_(stop),
          opts_(std::move(o)),
          busy_(std::move(busy)),
          cosign_(std::move(cs)),
          attested_(Clock::now()) {}

    // Party from's backing proposal for the frame's session: checked, then co-signed on the
    // caller's thread; refused with a Leave of session to from and a log line (at most
    // kRefusalLinesPerWindow a proposer each kRefusalWindow).
    void Check(int from, const base::Bytes& session, base::ByteView message);
    // Whether the node's own loop may have the backing attestation of digest signed: only the
    // backing leader does, and never for a digest it co-signed for another party. A node at the
    // front of the parties up with lower parties unreachable waits up to a round for one of
    // their links first. ErrNotBackingLeader, naming the party that leads, when it may not.
    [[nodiscard]] base::Result<void> MayPropose(const base::Hash32& digest);
    // A backing attestation was signed: the lowest party up leads again.
    void Attested();
    // The current backing leader among up (ascending, not empty) at now.
    int Leader(const std::vector<int>& up, Clock::time_point now);
    // Whether party may lead among up now: the leader, or the one of a neighbouring interval
    // while two nodes' counts of it may still disagree (a round either side of its start).
    bool Leads(int party, const std::vector<int>& up);

private:
    // The log line saying why this node does not co-sign party from's total and timestamp;
    // nothing when it does.
    std::optional<std::string> refusal(int from,
                                       const base::BigInt& total,
                                       std::uint64_t timestamp);
    // Whole intervals without an attestation at now.
    std::size_t turnsAt(Clock::time_point now);
    void refuse(int from, const base::Bytes& session, const std::string& why);

    const Node& node_;
    const base::Context& stop_;
    const Options opts_;
    const Busy busy_;
    const Cosign cosign_;
    std::mutex mu_;
    // Backing digests this node co-signed for another party, by proposer: never its own to send.
    std::map<base::Hash32, int> cosigned_;
    Clock::time_point attested_;  // the last attestation signed, or the start
    // Refusal lines per proposer: at most kRefusalLinesPerWindow a kRefusalWindow and no line
    // twice in one, the next one counting those left out, so that neither a leader's retries
    // nor a peer's flood of proposals floods the log.
    static constexpr auto kRefusalWindow = std::chrono::seconds(10);
    static constexpr std::size_t kRefusalLinesPerWindow = 8;
    struct Refusals {
        Clock::time_point windowStart{};
        std::size_t lines = 0;
        std::size_t unlogged = 0;
        std::string last;
    };
    std::map<int, Refusals> refusals_;
};

}  // namespace cosign
