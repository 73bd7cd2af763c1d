// /status: the loops' last readings as one JSON object, for an operator's look.
#include <nlohmann/json.hpp>

#include "metrics/service.h"

namespace metrics {

std::string ServiceMetrics::statusJSON() const {
    nlohmann::json out = nlohmann::json::object();
    const bool polled = lastPoll_.load(std::memory_order_relaxed) != 0;
    auto reading = [&](const Gauge& g) {
        return polled ? nlohmann::json(static_cast<std::uint64_t>(g.Value())) : nlohmann::json();
    };
    out["position"] = reading(position_);
    out["head"] = reading(head_);
    out["lag"] = reading(lag_);
    const std::int64_t success = lastPollSuccess_.load(std::memory_order_relaxed);
    out["last_poll_success_age_seconds"] =
        success == 0 ? nlohmann::json()
                     : nlohmann::json(std::chrono::duration<double>(
                                          std::chrono::nanoseconds(nowNanos() - success))
                                          .count());
    if (state_) {
        nlohmann::json pending = {{"count", static_cast<std::uint64_t>(state_->Pending.Value())}};
        if (auto age = oldestPending_ ? oldestPending_() : std::nullopt) {
            pending["oldest_age_seconds"] = std::chrono::duration<double>(*age).count();
        }
        out["pending"] = std::move(pending);
    }
    if (cosign_) {
        const CosignReading r = cosign_();
        out["cosign"] = {{"parties", r.Parties},
                         {"threshold", r.Threshold},
                         {"parties_up", r.PartiesUp},
                         {"presignatures", r.Pooled}};
    }
    std::lock_guard lock(backingMu_);
    out["backing"] = lastBacking_ ? nlohmann::json{{"total", lastBacking_->first},
                                                   {"timestamp", lastBacking_->second}}
                                  : nlohmann::json();
    return out.dump();
}

}  // namespace metrics
