#pragma once

#include <memory>

#include "base/context.h"
#include "config/config.h"
#include "main/api_step.h"
#include "main/checks_step.h"
#include "main/cosign_health_step.h"
#include "main/cosign_step.h"
#include "main/flags_step.h"
#include "main/metrics_step.h"
#include "main/plugin_step.h"
#include "main/relay_step.h"
#include "main/services.h"
#include "main/settings.h"
#include "main/signers_step.h"
#include "main/state_step.h"
#include "main/wallet_step.h"

// The steps of start-up, in the order Main runs them; each step's header declares it. A step
// that cannot finish ends the process with its fatal line.
//
//   1. defaults, environment, flags (main/flags_step.h)
//   2. validation: ValidateConfig below, ValidateURLs, ValidatePollSettings, ValidateCosign;
//      NewMetrics beside it
//   3. the plugin (main/plugin_step.h)
//   4. the signers (main/signers_step.h), in threshold mode after BuildCosign
//   5. the relay (main/relay_step.h), then CheckDestination
//   6. the watcher (below), with its state in durable mode (main/state_step.h)
//   7. the signal task (below); in threshold mode the co-signers' health
//      (main/cosign_health_step.h)
//   8. the API (main/api_step.h), the metrics listener and the wallet watch
//      (main/wallet_step.h)
namespace app {

// Step 2: validation, then the checks the loops rely on.
void ValidateConfig(const config::Config& cfg);

// Step 6: the watcher over the plugin, the attestation signer and the relay; it reports to
// services.metrics, when there are metrics.
std::unique_ptr<watcher::Watcher> BuildWatcher(const config::Config& cfg,
                                               const Services& services,
                                               std::shared_ptr<watcher::Submitter> relay);

// Before step 1: the signal thread, the only one that takes SIGINT and SIGTERM. Until step 7
// hands it the context, the first of them ends the process with "received signal <name>,
// start-up interrupted" and status 1. Idempotent.
void WatchStopSignals();

// Step 7: from now on the first SIGINT or SIGTERM cancels ctx (starting the signal thread if
// WatchStopSignals has not).
void StartSignalTask(base::Context& ctx);

}  // namespace app
