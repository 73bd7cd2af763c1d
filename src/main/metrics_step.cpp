#include "main/metrics_step.h"

#include <memory>

#include "base/log.h"
#include "metrics/server.h"
#include "metrics/service.h"

namespace app {

std::unique_ptr<metrics::ServiceMetrics> NewMetrics(const Settings& settings,
                                                    const config::Config& cfg) {
    if (settings.MetricsAddr.empty()) return nullptr;
    return std::make_unique<metrics::ServiceMetrics>(metrics::ServiceInfo{
        .Mode = cfg.Threshold ? "threshold" : "single-key",
        .PollInterval = cfg.BlockPollInterval,
        .MaxPendingAge = settings.ReadyMaxPendingAge,
    });
}

void StartMetrics(const Settings& settings, metrics::ServiceMetrics& m) {
    auto listener = metrics::Listen(settings.MetricsAddr,
                                    [&m](std::string_view path) { return m.Serve(path); });
    if (!listener) base::Fatalf("metrics server: {}", listener.error());
    (*listener)->Start();
    base::Logf("metrics: listening on {}", settings.MetricsAddr);
    // Like the other long-lived objects it lives until the process exits.
    listener->release();
}

}  // namespace app
