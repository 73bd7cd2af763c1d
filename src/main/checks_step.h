#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace metrics {
class ServiceMetrics;
}

// The checks of start-up (main/checks.h) as fatal and warning lines.
namespace app {

// Part of step 2: the URLs' schemes (CheckURLSchemes), fatal "invalid config: ..." when wrong.
void ValidateURLs(const config::Config& cfg);

// Part of step 4: the warning of KeyFileWarning, when there is one, before the key is read.
void WarnOpenKeyFile(std::string_view what, const std::string& path);

// After step 5: asks the destination whether it is the chain and holds the contract the
// configuration names (AskDestination), of -vorn-rpc or, when it gives no answer, of the first
// -vorn-rpc-extra endpoint that does. A disagreement ends start-up with its fatal line. A
// destination none of whose endpoints answers (net::ErrNoAnswer) is asked again within
// cfg.StartupTimeout (RetryAtStartup); one that still does not, or answers something unusable,
// gets one warning line, and start-up goes on.
void CheckDestination(const config::Config& cfg, metrics::ServiceMetrics* m);

}  // namespace app
