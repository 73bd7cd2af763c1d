#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bigint.h"
#include "base/context.h"
#include "base/error.h"
#include "net/endpoints.h"
#include "net/rpc_endpoints.h"
#include "plugins/plugin.h"
#include "plugins/quorum_calls.h"

namespace plugins {

// One endpoint of the source chain behind a quorum: the plugin that reads it and the name
// log lines give it (net::EndpointLabels: host and port, no password, path or query).
struct QuorumEndpoint {
    std::string Label;
    std::shared_ptr<const ChainPlugin> Plugin;
};

struct QuorumOptions {
    // K: how many endpoints must report a deposit or a total alike. 1 is failover only.
    std::uint64_t Quorum = 1;
    // The watcher's confirmation depth, so that the position handed back keeps its confirmed
    // boundary below a deposit that is held.
    std::uint64_t ConfirmationDepth = 1;
    // Called once for each "watcher: source disagreement" line, from the polling task; may be
    // empty.
    std::function<void()> OnDisagreement;
    // How long a poll waits for an endpoint once K others have answered: beyond it the poll
    // goes on without it. Start-up gives it the poll interval.
    base::Duration PollTimeLimit = std::chrono::seconds(5);
};

// A plugin over K-of-M plugins of one source chain, each reading an endpoint of its own, so
// that no single node can get a deposit signed or move the confirmed boundary.
//
// A poll first asks every endpoint for its head, all at once, and takes the K-th highest as
// its head: no endpoint is read beyond it, so one that claims a head far ahead costs no more
// than the others. Then it reads the endpoints that answered, in order of health
// (net::EndpointHealth), K at once, each up to that head or its own if lower, and reads the
// next ones when some fail, when the answers leave a deposit undecided, or when one of them
// lags the head by more than the depth. An endpoint that has not answered within
// PollTimeLimit while K others have is left out of that poll and counts as failed, so later
// polls ask it last; until its call returns it is not asked again (a hung endpoint holds
// one thread). A head alone does not clear an endpoint's failure: only a read does.
//
// Within the confirmed range (the depth below the head) a deposit is passed on only when K
// endpoints report it with the same nonce, recipient, amount and position, and no other version of
// that nonce has K endpoints behind it. Other versions are never passed on, and each nonce on which
// the endpoints differ gets one "watcher: source disagreement nonce=..." line naming every endpoint
// and what it said. A version that fewer than K report is held until K agree or until K endpoints
// that reached its position answered without it (then it is dropped); while one is held, the
// position handed back stops where the watcher's confirmed boundary stays just below it. Fewer than
// K answers fail the poll, naming each endpoint's error.
//
// QueryBacking returns a total only when K endpoints return the same one in that call.
class QuorumPlugin final : public ChainPlugin {
public:
    QuorumPlugin(std::vector<QuorumEndpoint> endpoints, QuorumOptions options);

    std::uint64_t ChainID() const override { return endpoints_.front().Plugin->ChainID(); }
    std::string Name() const override { return endpoints_.front().Plugin->Name(); }
    [[nodiscard]] base::Result<PollResult> PollDeposits(const base::Context& ctx,
                                                        std::uint64_t fromPos) const override;
    [[nodiscard]] base::Result<base::BigInt> QueryBacking(const base::Context& ctx) const override;

private:
    struct Judgement;
    std::uint64_t boundOf(const std::vector<std::optional<std::uint64_t>>& heads,
                          const std::vector<std::size_t>& order) const;
    Judgement judge(const std::vector<std::optional<PollResult>>& answers,
                    const std::vector<std::size_t>& order,
                    std::uint64_t fromPos,
                    std::uint64_t head) const;
    void noteHeads(const std::vector<std::optional<std::uint64_t>>& heads,
                   std::uint64_t head) const;
    net::EndpointFailure noteSilent(std::size_t i, bool called) const;
    void report(const std::string& line) const;

    std::vector<QuorumEndpoint> endpoints_;
    QuorumOptions options_;
    // Polls and backing queries cost too differently to share one latency.
    mutable net::EndpointHealth pollHealth_;
    mutable net::EndpointHealth backingHealth_;
    mutable std::mutex mu_;
    // Whether an endpoint's head ran ahead of the quorum's by more than the depth at its last
    // answer: the head line is written once when that starts, not on every poll.
    mutable std::vector<bool> ahead_;
    // Last: its destructor waits for the calls still running.
    mutable EndpointCalls calls_;
};

// The quorum over endpoints (at least one; the first gives the name and the chain id).
// Panics when options.Quorum is not between 1 and the number of endpoints.
std::shared_ptr<QuorumPlugin> NewQuorumPlugin(std::vector<QuorumEndpoint> endpoints,
                                              QuorumOptions options);

}  // namespace plugins
