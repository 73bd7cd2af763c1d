#include "main/wallet_step.h"

#include <thread>
#include <utility>

#include "base/bytes.h"
#include "main/ports.h"
#include "metrics/service.h"
#include "relay/relay.h"
#include "watcher/wallet.h"

namespace app {

void StartWalletWatch(const config::Config& cfg,
                      std::shared_ptr<SubmitterPort> relay,
                      metrics::ServiceMetrics* m,
                      const base::Context& ctx) {
    const std::string account = "0x" + base::HexEncode(relay->Account());
    auto watch = std::make_shared<watcher::WalletWatch>(std::move(relay), account, relay::kGasLimit,
                                                        m != nullptr ? m->Watcher() : nullptr);
    // Like the other long-lived tasks it runs until the process exits; ctx outlives it.
    std::thread([watch, &ctx, interval = cfg.BackingInterval] {
        watch->Run(ctx, interval);
    }).detach();
}

}  // namespace app
