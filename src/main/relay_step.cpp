#include "main/relay_step.h"

#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "main/ports.h"
#include "relay/relay.h"

namespace app {

std::shared_ptr<SubmitterPort> BuildRelay(const config::Config& cfg,
                                          const Signers& signers,
                                          std::uint64_t maxGasPrice,
                                          metrics::ServiceMetrics* m) {
    // A contract address that is not 20 bytes would send every transaction to the wrong
    // place (or create a contract), so it ends start-up here.
    auto r = relay::NewRelay(
        cfg.VornRPCURL, cfg.PlytherAddr, signers.tx, cfg.VornChainIDOverride,
        config::SplitList(cfg.VornRPCExtra),
        m != nullptr ? m->RPC(metrics::Role::kDestination) : nullptr, cfg.MaxResponseBytes,
        maxGasPrice != 0 ? std::optional(base::BigInt(maxGasPrice)) : std::nullopt);
    if (!r) base::Fatalf("invalid config: config: {}", r.error());
    return std::make_shared<SubmitterPort>(std::move(*r), m);
}

}  // namespace app
