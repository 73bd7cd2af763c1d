#include "watcher/progress.h"

#include <cmath>

#include "base/log.h"

namespace watcher {

ProgressLog::ProgressLog(base::Duration period, Clock now)
    : period_(period), now_(std::move(now)) {}

void ProgressLog::PollSucceeded(std::uint64_t head, std::uint64_t confirmed, std::uint64_t pos) {
    if (pos >= confirmed) {
        last_.reset();
        return;
    }
    const auto now = now_();
    if (!last_) {
        last_ = Mark{now, pos};
        return;
    }
    const auto elapsed = now - last_->at;
    if (elapsed < period_) return;
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double rate = pos > last_->pos ? static_cast<double>(pos - last_->pos) / seconds : 0;
    std::string eta = "unknown";
    if (rate > 0) {
        const double left = static_cast<double>(confirmed - pos) / rate;
        eta =
            base::FormatDuration(std::chrono::seconds(static_cast<std::int64_t>(std::ceil(left))));
    }
    base::Logf("watcher: catching up pos={} head={} rate={:.1f}/s eta={}", pos, head, rate, eta);
    last_ = Mark{now, pos};
}

void ObserverList::Running(bool running) {
    for (auto& o : observers_)
        o->Running(running);
}
void ObserverList::PollSucceeded(std::uint64_t head, std::uint64_t confirmed, std::uint64_t pos) {
    for (auto& o : observers_)
        o->PollSucceeded(head, confirmed, pos);
}
void ObserverList::PollFailed() {
    for (auto& o : observers_)
        o->PollFailed();
}
void ObserverList::DepositRelayed() {
    for (auto& o : observers_)
        o->DepositRelayed();
}
void ObserverList::DepositFailed() {
    for (auto& o : observers_)
        o->DepositFailed();
}
void ObserverList::DepositReverted() {
    for (auto& o : observers_)
        o->DepositReverted();
}
void ObserverList::DepositReplaced() {
    for (auto& o : observers_)
        o->DepositReplaced();
}
void ObserverList::BackingAttested(const base::BigInt& total, std::uint64_t timestamp) {
    for (auto& o : observers_)
        o->BackingAttested(total, timestamp);
}
void ObserverList::BackingRefused() {
    for (auto& o : observers_)
        o->BackingRefused();
}
void ObserverList::BackingFailed() {
    for (auto& o : observers_)
        o->BackingFailed();
}

void ObserverList::WalletRead(const WalletReading& reading) {
    for (auto& o : observers_)
        o->WalletRead(reading);
}
void ObserverList::WalletReadFailed() {
    for (auto& o : observers_)
        o->WalletReadFailed();
}

}  // namespace watcher
