#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/flags.h"
#include "main/settings.h"

namespace cosign {
class Coordinator;
struct Health;
}  // namespace cosign
namespace metrics {
class ServiceMetrics;
struct CosignReading;
}  // namespace metrics

// Threshold mode's health: what an operator sees of the co-signers.
namespace app {

// Registered after the co-signing flags; -ready-cosign-grace defaults to
// PLYTH_READY_COSIGN_GRACE.
void RegisterCosignHealthFlags(base::FlagSet& flags, Settings& s);

// The metrics' reading of coord (cosign/health.h): n, t, the parties up, the pool, and the
// counts of failed calls and of parties left out.
metrics::CosignReading CosignReadingOf(cosign::Coordinator& coord);

// The warning for a node that no peer has reached at its listener addr within waited, or
// nothing when one has (or none dials it).
std::optional<std::string> ListenerWarning(const cosign::Health& h,
                                           std::string_view addr,
                                           base::Duration waited);

// Step 7, threshold mode, once the coordinator holds its share: with metrics, the co-signing
// families and the cosign check (m->EnableCosign, over s.ReadyCosignGrace); and a task that
// logs ListenerWarning once s.ReadyCosignGrace has passed, then every ten minutes while it
// holds, until a peer reaches the listener or ctx is cancelled. ctx outlives the task.
void WatchCosignHealth(const Settings& s,
                       std::shared_ptr<cosign::Coordinator> coord,
                       metrics::ServiceMetrics* m,
                       const base::Context& ctx);

}  // namespace app
