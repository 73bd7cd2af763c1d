#pragma once

#include <memory>

#include "config/config.h"
#include "main/settings.h"

namespace net {
class RPCObserver;
}
namespace plugins {
class ChainPlugin;
}

// Step 3 of start-up: the source chain's plugin.
namespace app {

// Part of step 2, the poll settings: the concurrency from 1 to kMaxCatchupConcurrency.
void ValidatePollSettings(const Settings& settings);

// The plugin that settings.Chain names, or nullptr for a name that is not supported.
// Its poll options come from the settings; -max-poll-range not given means the chain's
// default (kOPNETDefaultMaxPollRange for OP_NET, no limit for the others).
// Its client reports its requests to observer, when given.
std::shared_ptr<const plugins::ChainPlugin> BuildPlugin(
    const Settings& settings,
    const config::Config& cfg,
    std::shared_ptr<const net::RPCObserver> observer = nullptr);

}  // namespace app
