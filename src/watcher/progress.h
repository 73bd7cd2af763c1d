#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/duration.h"
#include "watcher/ports.h"

namespace watcher {

// Logs how a catch-up goes, at most once per period: while a poll ends with the position
// behind the confirmed boundary, "watcher: catching up pos=P head=H rate=R/s eta=D" with the
// positions per second since the last line (or since the catch-up began) and the time to the
// boundary at that rate. Nothing while the watcher keeps up. Told from the deposit task only.
class ProgressLog final : public Observer {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit ProgressLog(base::Duration period = std::chrono::minutes(1),
                         Clock now = std::chrono::steady_clock::now);

    void PollSucceeded(std::uint64_t head, std::uint64_t confirmed, std::uint64_t pos) override;

private:
    struct Mark {
        std::chrono::steady_clock::time_point at;
        std::uint64_t pos;
    };
    base::Duration period_;
    Clock now_;
    std::optional<Mark> last_;  // the last line, or the catch-up's start; none while keeping up
};

// Tells every observer of the list, in order.
class ObserverList final : public Observer {
public:
    explicit ObserverList(std::vector<std::shared_ptr<Observer>> observers)
        : observers_(std::move(observers)) {}

    void Running(bool running) override;
    void PollSucceeded(std::uint64_t head, std::uint64_t confirmed, std::uint64_t pos) override;
    void PollFailed() override;
    void DepositRelayed() override;
    void DepositFailed() override;
    void DepositReverted() override;
    void DepositReplaced() override;
    void BackingAttested(const base::BigInt& total, std::uint64_t timestamp) override;
    void BackingRefused() override;
    void BackingFailed() override;
    void WalletRead(const WalletReading& reading) override;
    void WalletReadFailed() override;

private:
    std::vector<std::shared_ptr<Observer>> observers_;
};

}  // namespace watcher
