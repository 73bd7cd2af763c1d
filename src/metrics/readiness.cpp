#include "metrics/readiness.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace metrics {

std::string AgeText(base::Duration d) {
    return base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}

CheckResult CheckSource(std::optional<bool> lastPollOK,
                        base::Duration sinceSuccess,
                        base::Duration limit) {
    if (!lastPollOK) return {false, "no poll has ended yet"};
    if (!*lastPollOK) return {false, "the last poll failed"};
    if (sinceSuccess > limit) {
        return {false, fmt::format("last successful poll {} ago, over the limit of {}",
                                   AgeText(sinceSuccess), AgeText(limit))};
    }
    return {true, fmt::format("last successful poll {} ago", AgeText(sinceSuccess))};
}

CheckResult CheckDestination(std::optional<bool> answered, base::Duration since) {
    if (!answered) return {true, "not asked yet"};
    if (!*answered)
        return {false, fmt::format("no answer to the last request, {} ago", AgeText(since))};
    return {true, fmt::format("answered the last request, {} ago", AgeText(since))};
}

CheckResult CheckPendingAge(std::optional<base::Duration> oldest, base::Duration limit) {
    if (!oldest) return {true, "no deposit pending"};
    if (*oldest > limit) {
        return {false, fmt::format("oldest pending deposit waits {}, over the limit of {}",
                                   AgeText(*oldest), AgeText(limit))};
    }
    return {true, fmt::format("oldest pending deposit waits {}", AgeText(*oldest))};
}

CheckResult CheckPosition(bool regressed) {
    if (regressed) {
        return {false,
                "the source reports a newest position below the watcher's; reading again "
                "from an earlier position"};
    }
    return {true, "the source is not behind the position"};
}

CheckResult CheckWallet(const std::optional<watcher::WalletReading>& last, bool lastReadFailed) {
    if (!last) return {true, lastReadFailed ? "the balance could not be read yet" : "not read yet"};
    const std::string failed = lastReadFailed ? " (the last read failed)" : "";
    if (last->Balance < last->TxCost) {
        return {false, fmt::format("balance {} wei cannot pay one transaction of {} wei{}",
                                   last->Balance.str(), last->TxCost.str(), failed)};
    }
    if (last->TxCost == 0) {
        return {true, fmt::format("balance {} wei, gas price 0{}", last->Balance.str(), failed)};
    }
    const base::BigInt txs = last->Balance / last->TxCost;
    return {true, fmt::format("balance {} wei pays for {} transactions of {} wei{}",
                              last->Balance.str(), txs.str(), last->TxCost.str(), failed)};
}

void Readiness::Add(std::string name, std::function<CheckResult()> check) {
    std::lock_guard lock(mu_);
    checks_.emplace_back(std::move(name), std::move(check));
}

Readiness::Report Readiness::Evaluate() const {
    std::lock_guard lock(mu_);
    nlohmann::json checks = nlohmann::json::object();
    bool ready = true;
    for (const auto& [name, check] : checks_) {
        CheckResult r = check();
        ready = ready && r.OK;
        checks[name] = {{"ok", r.OK}, {"state", r.State}};
    }
    Report out;
    out.Ready = ready;
    out.JSON = base::EncodeJSON({{"checks", checks}, {"ready", ready}});
    return out;
}

}  // namespace metrics
