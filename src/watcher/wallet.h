#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bigint.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "watcher/ports.h"

namespace watcher {

// How many transactions of gasLimit at gasPrice the balance pays for, as a level.
WalletLevel WalletLevelOf(const base::BigInt& balance,
                          const base::BigInt& gasPrice,
                          std::uint64_t gasLimit);

// Watches the sending account's balance: each Check reads the balance and the gas price,
// tells the observer, and logs one line when the level changes (a WARNING for low and empty)
// and one when reads start failing; nothing for a read that finds what the last one found.
// One task calls Check or Run.
class WalletWatch {
public:
    // account names the wallet in the lines; observer may be null.
    WalletWatch(std::shared_ptr<WalletReader> reader,
                std::string account,
                std::uint64_t gasLimit,
                std::shared_ptr<Observer> observer);

    void Check(const base::Context& ctx);
    // Check, then again at every interval until ctx is cancelled.
    void Run(const base::Context& ctx, base::Duration interval);

private:
    [[nodiscard]] base::Result<WalletReading> read(const base::Context& ctx);
    void report(const WalletReading& r);

    std::shared_ptr<WalletReader> reader_;
    std::string account_;
    std::uint64_t gasLimit_;
    std::shared_ptr<Observer> observer_;  // never null
    std::optional<WalletLevel> level_;    // none before the first read
    bool failing_ = false;                // the last read failed
};

}  // namespace watcher
