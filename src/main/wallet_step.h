#pragma once

#include <memory>

#include "base/context.h"
#include "config/config.h"

namespace metrics {
class ServiceMetrics;
}

// Step 8 of start-up, last: the watch of the sending account.
namespace app {

class SubmitterPort;

// Starts the wallet watch (watcher/wallet.h) over relay on a task of its own, reporting to m
// when given: a first read at once, then one at every backing interval until ctx is
// cancelled. A destination that does not answer holds up neither start-up nor the loops.
// Started after every step that can end start-up, so that a fatal line stays the last line.
void StartWalletWatch(const config::Config& cfg,
                      std::shared_ptr<SubmitterPort> relay,
                      metrics::ServiceMetrics* m,
                      const base::Context& ctx);

}  // namespace app
