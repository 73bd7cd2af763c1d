#pragma once

#include <memory>

#include "config/config.h"
#include "main/signers_step.h"

namespace metrics {
class ServiceMetrics;
}

// Step 5 of start-up: the relay.
namespace app {

class SubmitterPort;

// The relay over the transaction signer, behind both of the loops' ports (main/ports.h); it
// reports to m, when given.
std::shared_ptr<SubmitterPort> BuildRelay(const config::Config& cfg,
                                          const Signers& signers,
                                          metrics::ServiceMetrics* m = nullptr);

}  // namespace app
