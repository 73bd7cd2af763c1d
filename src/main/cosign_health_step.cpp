/*
 * Gives an operator two views of the co-signers: a reading that the metrics take through a
 * callback, and a log warning from a detached thread. Both ask the coordinator afresh each time,
 * so neither keeps a copy that could go stale. They share the grace period, which the environment
 * and then the flag can set, and each holds its own reference to the coordinator.
 */
#include "main/cosign_health_step.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <utility>

#include "base/log.h"
#include "cosign/coordinator.h"
#include "cosign/health.h"
#include "main/flags_step.h"
#include "metrics/service.h"

namespace app {
namespace {

// A node no peer reaches stays so until someone mends an address: a reminder now and then
// keeps it in view without filling the log.
constexpr base::Duration kListenerReminder = std::chrono::minutes(10);

}  // namespace

// The variable is read before the flag is registered, so that a flag on the command line, parsed
// later, overrides it.
void RegisterCosignHealthFlags(base::FlagSet& f, Settings& s) {
    DurationFromEnv("PLYTH_READY_COSIGN_GRACE", s.ReadyCosignGrace);
    f.DurationFlag("ready-cosign-grace", &s.ReadyCosignGrace,
                   "Threshold mode: how long fewer than the threshold of co-signers (this node "
                   "included) may be reachable before /ready answers 503, and how long after "
                   "start a listener no co-signer has reached is warned of (env "
                   "PLYTH_READY_COSIGN_GRACE)");
}

metrics::CosignReading CosignReadingOf(cosign::Coordinator& coord) {
    const cosign::Health h = cosign::ReadHealth(coord);
    metrics::CosignReading r;
    r.Parties = h.Parties;
    r.Threshold = h.Threshold;
    r.PartiesUp = h.Up.size();
    r.Pooled = h.Pooled;
    const cosign::HealthCounts& counts = coord.Counts();
    // One entry per failure kind, zero counts included, in the order of the enum.
    for (std::size_t i = 0; i < cosign::kSignFailures; ++i) {
        const auto f = static_cast<cosign::SignFailure>(i);
        r.Failures.emplace_back(std::string(cosign::SignFailureName(f)), counts.Failures(f));
    }
    // Pushed in party order, so the index in Blamed is the party's number.
    for (int p = 0; p < h.Parties; ++p)
        r.Blamed.push_back(counts.BlamesOf(p));
    return r;
}

std::optional<std::string> ListenerWarning(const cosign::Health& h,
                                           std::string_view addr,
                                           base::Duration waited) {
    if (h.ListenerReached()) return std::nullopt;
    return fmt::format(
        "WARNING: cosign: no co-signer has reached this node's listener at {} in {}; check "
        "-cosign-addr and the peers' endpoints for party {} in the key share",
        addr, metrics::AgeText(waited), h.Self);
}

void WatchCosignHealth(const Settings& s,
                       std::shared_ptr<cosign::Coordinator> coord,
                       metrics::ServiceMetrics* m,
                       const base::Context& ctx) {
    if (m != nullptr) {
        // The callback copies coord, so this must stay ahead of the move into the thread below,
        // which leaves coord empty.
        m->EnableCosign([coord] { return CosignReadingOf(*coord); }, s.ReadyCosignGrace);
    }
    const auto start = std::chrono::steady_clock::now();
    // The thread is detached and may outlive s, so the grace and the address are copied; ctx is
    // held by reference only.
    std::thread([coord = std::move(coord), &ctx, start, grace = s.ReadyCosignGrace,
                 addr = s.Cosign.Addr] {
        // The first wait is the grace, later ones the reminder: with a grace of 2 minutes the
        // lines come about 2, 12 and 22 minutes after start. A cancelled ctx ends the wait and the
        // loop.
        for (base::Duration wait = grace; !ctx.WaitFor(wait); wait = kListenerReminder) {
            auto line = ListenerWarning(cosign::ReadHealth(*coord), addr,
                                        std::chrono::steady_clock::now() - start);
            // One contact settles it for good: the thread ends and does not watch for a listener
            // that later falls silent.
            if (!line) return;
            base::Logf("{}", *line);
        }
    }).detach();
}

}  // namespace app
