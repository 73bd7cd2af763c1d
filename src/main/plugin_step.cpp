#include "base/log.h"
#include "main/startup.h"
#include "plugins/opnet.h"

namespace app {

std::shared_ptr<const plugins::ChainPlugin> buildPlugin(const std::string& name,
                                                        const config::Config& cfg) {
    if (name == "opnet") return plugins::NewOPNETPlugin(cfg.SourceRPCURL, cfg.SourceBridgeAddr);
    if (name == "solana" || name == "ton") {
        base::Fatalf("start-up: the {} plugin is not built yet", name);
    }
    return nullptr;
}

}  // namespace app
