/*
 * Classifies the sending account by how many transactions its balance can pay for, and reports
 * changes of that level. Run calls Check at once and then on each tick; Check reads balance and
 * gas price, tells the observer, and lets report decide whether a line is due. The last level and
 * the failing flag carry over between checks without a lock, so checks must not overlap.
 */
#include "watcher/wallet.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "base/ticker.h"

namespace watcher {

WalletLevel WalletLevelOf(const base::BigInt& balance,
                          const base::BigInt& gasPrice,
                          std::uint64_t gasLimit) {
    const base::BigInt cost = gasPrice * gasLimit;
    // The higher threshold is tested first. With a gas price of 2 and a limit of 50 the cost is
    // 100: a balance of 99 is empty, 100 reaches low, and funded starts at 100 times
    // kLowWalletTxs. A gas price of 0 makes the cost 0, so a zero balance counts as funded.
    if (balance >= cost * kLowWalletTxs) return WalletLevel::kFunded;
    if (balance >= cost) return WalletLevel::kLow;
    return WalletLevel::kEmpty;
}

WalletWatch::WalletWatch(std::shared_ptr<WalletReader> reader,
                         std::string account,
                         std::uint64_t gasLimit,
                         std::shared_ptr<Observer> observer)
    : reader_(std::move(reader)),
      account_(std::move(account)),
      gasLimit_(gasLimit),
      observer_(observer ? std::move(observer) : std::make_shared<Observer>()) {}

base::Result<WalletReading> WalletWatch::read(const base::Context& ctx) {
    auto balance = reader_->Balance(ctx);
    if (!balance) return base::Fail(std::move(balance.error()));
    // The price is read afresh each time, so the level can change while the balance stands still.
    // If either read fails there is no reading at all.
    auto gasPrice = reader_->GasPrice(ctx);
    if (!gasPrice) return base::Fail(std::move(gasPrice.error()));
    return WalletReading{*balance, *gasPrice, *gasPrice * gasLimit_,
                         WalletLevelOf(*balance, *gasPrice, gasLimit_)};
}

void WalletWatch::Check(const base::Context& ctx) {
    auto r = read(ctx);
    if (!r) {
        // A read cut short by shutdown is not counted as a failure: neither the flag nor the
        // observer hears of it.
        if (ctx.Canceled()) return;
        // The level stands as last read: a node that does not answer says nothing of it.
        if (!failing_) base::Logf("wallet: reading {} failed: {}", account_, r.error());
        failing_ = true;
        observer_->WalletReadFailed();
        return;
    }
    failing_ = false;
    observer_->WalletRead(*r);
    report(*r);
}

void WalletWatch::report(const WalletReading& r) {
    // An empty level_ equals no level, so the first successful reading is logged whatever it
    // finds. After an outage, a reading at the old level logs nothing.
    if (level_ == r.Level) return;
    // Taken before level_ is overwritten; it keeps "again" out of the first line.
    const bool first = !level_;
    level_ = r.Level;
    const std::string at =
        fmt::format("at gas price {} wei and gas limit {}", r.GasPrice.str(), gasLimit_);
    switch (r.Level) {
        case WalletLevel::kFunded:
            base::Logf("wallet: {} holds {} wei, {} transactions or more {}{}", account_,
                       r.Balance.str(), kLowWalletTxs, at, first ? "" : " again");
            return;
        case WalletLevel::kLow:
            base::Logf("wallet: WARNING \u2014 {} holds {} wei, fewer than {} transactions {}",
                       account_, r.Balance.str(), kLowWalletTxs, at);
            return;
        case WalletLevel::kEmpty:
            base::Logf(
                "wallet: WARNING \u2014 {} holds {} wei, not one transaction {}; not ready until "
                "it is refilled",
                account_, r.Balance.str(), at);
            return;
    }
}

void WalletWatch::Run(const base::Context& ctx, base::Duration interval) {
    Check(ctx);
    // Ticks missed during a slow check are dropped, so checks do not pile up afterwards.
    base::Ticker ticker(interval, base::Ticker::Missed::kDrop);
    while (ticker.Wait(ctx) == base::Ticker::Event::kTick) {
        Check(ctx);
    }
}

}  // namespace watcher
