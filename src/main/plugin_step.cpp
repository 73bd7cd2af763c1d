#include "base/log.h"
#include "main/startup.h"

namespace app {

std::shared_ptr<const plugins::ChainPlugin> buildPlugin(const std::string& name,
                                                        const config::Config&) {
    if (name == "opnet" || name == "solana" || name == "ton") {
        base::Fatalf("start-up: the {} plugin is not built yet", name);
    }
    return nullptr;
}

}  // namespace app
