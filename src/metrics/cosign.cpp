// The co-signing families, the cosign check and their reading (ServiceMetrics::EnableCosign).
#include "metrics/cosign.h"

#include <fmt/format.h>

#include <string>

#include "metrics/service.h"

namespace metrics {

CheckResult CheckCosigners(const CosignReading& r,
                           std::optional<base::Duration> shortFor,
                           base::Duration grace) {
    const std::string up =
        fmt::format("{} of {} parties up, {} needed", r.PartiesUp, r.Parties, r.Threshold);
    if (!shortFor) return {true, up};
    if (*shortFor > grace) {
        return {false, fmt::format("{} for {}, over the limit of {}", up, AgeText(*shortFor),
                                   AgeText(grace))};
    }
    return {true, fmt::format("{} for {}, within the limit of {}", up, AgeText(*shortFor),
                              AgeText(grace))};
}

void ServiceMetrics::EnableCosign(std::function<CosignReading()> read, base::Duration grace) {
    if (cosign_) return;
    cosign_ = std::move(read);
    cosignShortSince_.store(nowNanos(), std::memory_order_relaxed);
    auto reading = [this] { return cosign_(); };
    registry_.NewGaugeFunc("plyth_cosign_parties", "Parties of the threshold key (n).",
                           [reading] { return static_cast<double>(reading().Parties); });
    registry_.NewGaugeFunc("plyth_cosign_threshold",
                           "Parties needed for a signature (t), this node included.",
                           [reading] { return static_cast<double>(reading().Threshold); });
    registry_.NewGaugeFunc("plyth_cosign_peers_up",
                           "Co-signers with an authenticated connection to this node now.",
                           [reading] {
                               const std::size_t up = reading().PartiesUp;
                               return static_cast<double>(up > 0 ? up - 1 : 0);
                           });
    registry_.NewGaugeFunc(
        "plyth_cosign_presignatures",
        "Presignatures pooled for the signer sets of the parties up that hold this node.",
        [reading] { return static_cast<double>(reading().Pooled); });
    registry_.NewCounterFuncs("plyth_cosign_sign_failures_total",
                              "Signing calls of this node that failed, by reason.", "reason",
                              [reading] {
                                  Registry::LabelledValues out;
                                  for (auto& [reason, n] : reading().Failures)
                                      out.emplace_back(std::move(reason), static_cast<double>(n));
                                  return out;
                              });
    registry_.NewCounterFuncs(
        "plyth_cosign_blamed_total",
        "Signing attempts that left a co-signer out (blamed by a check, or late), by party index.",
        "party", [reading] {
            Registry::LabelledValues out;
            const auto blamed = reading().Blamed;
            for (std::size_t i = 0; i < blamed.size(); ++i)
                out.emplace_back(std::to_string(i), static_cast<double>(blamed[i]));
            return out;
        });
    readiness_.Add("cosign", [this, grace] {
        const CosignReading r = cosign_();
        return CheckCosigners(r, cosignShort(r), grace);
    });
}

std::optional<base::Duration> ServiceMetrics::cosignShort(const CosignReading& r) {
    const std::int64_t now = nowNanos();
    if (r.PartiesUp >= static_cast<std::size_t>(r.Threshold)) {
        cosignShortSince_.store(0, std::memory_order_relaxed);
        return std::nullopt;
    }
    std::int64_t since = 0;
    if (cosignShortSince_.compare_exchange_strong(since, now)) since = now;
    return std::chrono::nanoseconds(now - since);
}

}  // namespace metrics
