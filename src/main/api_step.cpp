#include "base/log.h"
#include "main/steps.h"

namespace app {

void startAPI(const Settings& settings, const base::Context&) {
    if (settings.TenantDir.empty() || settings.ChainDir.empty()) return;
    base::Fatalf("start-up: the tenant API is not built yet");
}

}  // namespace app
