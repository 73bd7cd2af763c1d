#pragma once

#include <memory>

#include "api/api.h"
#include "api/server.h"
#include "base/context.h"
#include "cosign/coordinator.h"
#include "main/signers_step.h"
#include "metrics/service.h"
#include "plugins/plugin.h"
#include "state/store.h"
#include "watcher/watcher.h"

namespace app {

// The long-lived objects, each filled by its step. Main allocates one and never frees it:
// detached tasks use its members until the process ends with _exit.
struct Services {
    base::Context ctx;  // cancelled by the signal task, or by Main once the watcher stops
    std::shared_ptr<const plugins::ChainPlugin> plugin;
    Signers signers;
    std::unique_ptr<watcher::Watcher> watcher;  // owns the relay
    std::shared_ptr<api::API> api;              // with its server, only when step 8 runs it
    std::unique_ptr<api::Server> apiServer;
    // Made before the clients that report to it, only with a metrics listener.
    std::unique_ptr<metrics::ServiceMetrics> metrics;
    // Threshold mode only: the co-signing sessions with the other nodes.
    std::shared_ptr<cosign::Coordinator> cosign;
    // Durable mode only: the state, closed when Main stops.
    std::shared_ptr<state::Store> state;
};

}  // namespace app
