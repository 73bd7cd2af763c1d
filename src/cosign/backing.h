#pragma once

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

// Backing approval. Only the backing leader, the lowest party up, proposes a backing
// attestation; every member of its signer set reads the total from its own source and
// co-signs only when it equals the proposed total and the proposed time stamp lies within the
// tolerance of its own clock. The message is read with the signer's own unpacking
// (signer::UnpackBacking). A node never has its own loop send a total and time stamp it
// co-signed for another party.
namespace cosign {

// "cosign: this node does not propose backing attestations"
extern const base::Error ErrNotBackingLeader;

class BackingApproval {
public:
    struct Options {
        std::uint64_t ChainID = 0;
        std::function<base::Result<base::BigInt>(const base::Context&)> ReadBacking;
        base::Duration Tolerance{};
        base::Duration RoundTimeout{};
    };
    // Co-signs an approved message with the leader (the coordinator's follower call).
    using Cosign =
        std::function<base::Result<base::Bytes>(base::ByteView message, const base::Hash32&)>;
    // Whether a call is on the digest already.
    using Busy = std::function<bool(const base::Hash32&)>;

    // node and stop outlive the approval.
    BackingApproval(const Node& node, const base::Context& stop, Options o, Busy busy, Cosign cs)
        : node_(node),
          stop_(stop),
          opts_(std::move(o)),
          busy_(std::move(busy)),
          cosign_(std::move(cs)) {}

    // Party from's backing proposal: checked, then co-signed on the caller's thread. A message
    // that is no backing message of this chain is dropped; a refusal is logged.
    void Check(int from, base::ByteView message);
    // Whether the node's own loop may have the backing attestation of digest signed: only the
    // backing leader does, and never for a digest it co-signed for another party. A node at the
    // front of the parties up with lower parties unreachable waits up to a round for one of
    // their links first. ErrNotBackingLeader, naming the party that leads, when it may not.
    [[nodiscard]] base::Result<void> MayPropose(const base::Hash32& digest);

private:
    // The log line saying why this node does not co-sign party from's total and timestamp;
    // nothing when it does.
    std::optional<std::string> refusal(int from,
                                       const base::BigInt& total,
                                       std::uint64_t timestamp);

    const Node& node_;
    const base::Context& stop_;
    const Options opts_;
    const Busy busy_;
    const Cosign cosign_;
    std::mutex mu_;
    // Backing digests this node co-signed for another party, by proposer: never its own to send.
    std::map<base::Hash32, int> cosigned_;
};

}  // namespace cosign
