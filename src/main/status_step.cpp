#include "main/status_step.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace app {
namespace {

double unixSeconds(std::int64_t ms) {
    return static_cast<double>(ms) / 1000.0;
}

}  // namespace

std::string StatusJSON(const state::StatusReport& r, std::chrono::system_clock::time_point now) {
    const std::int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    nlohmann::json out = nlohmann::json::object();
    out["position"] = r.Position ? nlohmann::json(*r.Position) : nlohmann::json();
    if (r.PositionSavedAtMs) out["position_saved_at"] = unixSeconds(*r.PositionSavedAtMs);
    nlohmann::json pending = {{"count", r.Pending}};
    if (r.OldestPendingSeenAtMs) {
        pending["oldest_age_seconds"] = unixSeconds(nowMs - *r.OldestPendingSeenAtMs);
    }
    out["pending"] = std::move(pending);
    out["sent"] = r.Sent;
    if (r.BackingTotal) {
        out["backing"] = {{"total", *r.BackingTotal},
                          {"accepted_at", unixSeconds(r.BackingAcceptedAtMs.value_or(0))}};
    } else {
        out["backing"] = nullptr;
    }
    return out.dump();
}

int PrintStatus(const Settings& settings) {
    if (settings.StateDir.empty()) {
        base::Logf("invalid config: config: --status requires --state-dir");
        return 1;
    }
    auto report = state::ReadStatus(settings.StateDir);
    if (!report) {
        base::Logf("status: {}", report.error());
        return 1;
    }
    const std::string text = StatusJSON(*report, std::chrono::system_clock::now()) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

}  // namespace app
