#pragma once

#include <cstdint>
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
// signs nothing above maxGasPrice wei (0: no ceiling) and reports to m, when given.
std::shared_ptr<SubmitterPort> BuildRelay(const config::Config& cfg,
                                          const Signers& signers,
                                          std::uint64_t maxGasPrice,
                                          metrics::ServiceMetrics* m = nullptr);

}  // namespace app
