#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "watcher/ports.h"

namespace metrics {

// One named condition of readiness and what it found, in words for the operator.
struct CheckResult {
    bool OK = false;
    std::string State;
};

// The source check: the last poll succeeded, sinceSuccess ago, within limit. lastPollOK is
// empty before the first poll has ended.
CheckResult CheckSource(std::optional<bool> lastPollOK,
                        base::Duration sinceSuccess,
                        base::Duration limit);
// The destination check: the last request to the destination got an answer (of any kind).
// answered is empty before the first request; since is how long ago that request ended.
CheckResult CheckDestination(std::optional<bool> answered, base::Duration since);
// The pending check: no deposit has waited longer than limit. oldest is the age of the
// oldest pending deposit, empty when none is pending.
CheckResult CheckPendingAge(std::optional<base::Duration> oldest, base::Duration limit);
// The position check: the source does not report a newest position below the watcher's (a
// regression the watcher answers by reading an earlier range again).
CheckResult CheckPosition(bool regressed);

// The wallet check: the sending account's last read balance pays for one transaction at the
// gas price of that read. last is empty before a read has succeeded; a failed read
// (lastReadFailed) leaves the verdict of the one before, and passes before any.
CheckResult CheckWallet(const std::optional<watcher::WalletReading>& last, bool lastReadFailed);

// The checks behind /ready, each run at every request on the serving thread. Checks can be
// added at any time (a state module adds its own); safe from any thread.
class Readiness {
public:
    void Add(std::string name, std::function<CheckResult()> check);

    struct Report {
        bool Ready = false;
        // {"checks":{"<name>":{"ok":true,"state":"..."},...},"ready":true}, names in order.
        std::string JSON;
    };
    Report Evaluate() const;

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::function<CheckResult()>>> checks_;
};

// Whole seconds for the states' texts: "0s", "12s", "2m5s".
std::string AgeText(base::Duration d);

}  // namespace metrics
