#pragma once

#include <memory>

#include "config/config.h"
#include "main/settings.h"

namespace metrics {
class ServiceMetrics;
}

// The metrics of start-up: made at step 2, listening from step 8.
namespace app {

// Step 2, beside validation: the metrics, when settings ask for the listener (else nullptr),
// made before the clients so that they report from their first request.
std::unique_ptr<metrics::ServiceMetrics> NewMetrics(const Settings& settings,
                                                    const config::Config& cfg);

// Step 8, after the API: binds the metrics listener and starts it; a bind failure is fatal
// "metrics server: ...". Logs "metrics: listening on ADDR" once bound.
void StartMetrics(const Settings& settings, metrics::ServiceMetrics& m);

}  // namespace app
