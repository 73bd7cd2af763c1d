#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "plugins/plugin.h"
#include "watcher/ports.h"
#include "watcher/watcher.h"

namespace watcher::testing {

inline plugins::DepositEvent Deposit(std::uint64_t height, std::uint64_t nonce, int amount = 100) {
    plugins::DepositEvent e;
    e.SrcChainID = 1330663759;
    e.Nonce = nonce;
    e.Recipient.fill(static_cast<std::uint8_t>(nonce));
    e.Amount = base::BigInt(amount);
    e.TxID = "tx" + std::to_string(nonce);
    e.BlockHeight = height;
    return e;
}

// A plugin whose answers are scripted call by call. Once the script runs out, a poll finds
// nothing new and a backing query repeats its last answer.
class FakePlugin : public plugins::ChainPlugin {
public:
    std::uint64_t ChainID() const override { return 1330663759; }
    std::string Name() const override { return "opnet"; }

    base::Result<plugins::PollResult> PollDeposits(const base::Context&,
                                                   std::uint64_t fromPos) const override {
        int running = ++running_;
        if (running > 1) overlapped_ = true;
        std::unique_lock lock(mu_);
        fromPositions_.push_back(fromPos);
        pollStarts_.push_back(std::chrono::steady_clock::now());
        auto answer = polls_.empty()
                          ? base::Result<plugins::PollResult>(plugins::PollResult{{}, fromPos})
                          : polls_.front();
        if (!polls_.empty()) polls_.pop_front();
        auto delay = pollDelay_;
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
        pollEnds_.push_back(std::chrono::steady_clock::now());
        --running_;
        return answer;
    }

    base::Result<base::BigInt> QueryBacking(const base::Context&) const override {
        std::lock_guard lock(mu_);
        ++backingQueries_;
        backingTimes_.push_back(std::chrono::steady_clock::now());
        if (!backing_.empty()) {
            lastBackingAnswer_ = backing_.front();
            backing_.pop_front();
        }
        auto answer = lastBackingAnswer_;
        return answer;
    }

    void ScriptPoll(base::Result<plugins::PollResult> r) {
        std::lock_guard lock(mu_);
        polls_.push_back(std::move(r));
    }
    void ScriptBacking(base::Result<base::BigInt> r) {
        std::lock_guard lock(mu_);
        backing_.push_back(std::move(r));
    }
    void SetPollDelay(std::chrono::milliseconds d) {
        std::lock_guard lock(mu_);
        pollDelay_ = d;
    }
    std::vector<std::uint64_t> FromPositions() const {
        std::lock_guard lock(mu_);
        return fromPositions_;
    }
    std::vector<std::chrono::steady_clock::time_point> PollStarts() const {
        std::lock_guard lock(mu_);
        return pollStarts_;
    }
    std::vector<std::chrono::steady_clock::time_point> PollEnds() const {
        std::lock_guard lock(mu_);
        return pollEnds_;
    }
    int BackingQueries() const {
        std::lock_guard lock(mu_);
        return backingQueries_;
    }
    std::vector<std::chrono::steady_clock::time_point> BackingTimes() const {
        std::lock_guard lock(mu_);
        return backingTimes_;
    }
    bool Overlapped() const { return overlapped_; }

private:
    mutable std::mutex mu_;
    mutable std::deque<base::Result<plugins::PollResult>> polls_;
    mutable std::deque<base::Result<base::BigInt>> backing_;
    mutable base::Result<base::BigInt> lastBackingAnswer_{base::BigInt(0)};
    mutable std::vector<std::chrono::steady_clock::time_point> backingTimes_;
    std::chrono::milliseconds pollDelay_{0};
    mutable std::vector<std::uint64_t> fromPositions_;
    mutable std::vector<std::chrono::steady_clock::time_point> pollStarts_, pollEnds_;
    mutable int backingQueries_ = 0;
    mutable std::atomic<int> running_{0};
    mutable std::atomic<bool> overlapped_{false};
};

// Durable mode over state, sending through sender, with every other setting at its default.
inline Durable DurableOf(std::shared_ptr<DeliveryState> state, std::shared_ptr<TxSender> sender) {
    Durable d;
    d.State = std::move(state);
    d.Sender = std::move(sender);
    return d;
}

}  // namespace watcher::testing
