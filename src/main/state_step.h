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
namespace state {
class Store;
}
namespace watcher {
class TxSender;
class Watcher;
}  // namespace watcher

// Step 6 of start-up in durable mode: the state.
namespace app {

// Only with a state directory: opens the state and hands it to w; with -rescan-from, a
// directory whose state was lost starts a new one. Ends the process with its fatal line when
// the state is locked, unsafe, lost, bound to another identity or unreadable; from the moment
// it is open, a fatal line closes it first (CloseState). With m the pending deposits are
// measured and checked by /ready. Returns the store, or nullptr without a state directory.
std::shared_ptr<state::Store> AttachState(const Settings& settings,
                                          const config::Config& cfg,
                                          const plugins::ChainPlugin& plugin,
                                          const Signers& signers,
                                          std::shared_ptr<watcher::TxSender> sender,
                                          watcher::Watcher& w,
                                          metrics::ServiceMetrics* m = nullptr);

// At the stop: copies the state's write-ahead log into state.db and closes it; a failure is
// logged ("state: close ...") and the stop goes on. Later calls on the store fail.
void CloseState(state::Store& store);

}  // namespace app
