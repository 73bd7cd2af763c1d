#pragma once

#include <memory>

#include "config/config.h"
#include "main/settings.h"
#include "main/signers_step.h"

namespace metrics {
class ServiceMetrics;
}
namespace plugins {
class ChainPlugin;
}
namespace watcher {
class TxSender;
class Watcher;
}  // namespace watcher

// Step 6 of start-up in durable mode: the state.
namespace app {

// Only with a state directory: opens the state and hands it to w. Ends the process with its
// fatal line when the state is locked, bound to another identity or unreadable. With m the
// pending deposits are measured and checked by /ready.
void AttachState(const Settings& settings,
                 const config::Config& cfg,
                 const plugins::ChainPlugin& plugin,
                 const Signers& signers,
                 std::shared_ptr<watcher::TxSender> sender,
                 watcher::Watcher& w,
                 metrics::ServiceMetrics* m = nullptr);

}  // namespace app
