/*
 * Checks how a wallet's balance is turned into a level and when a change of level is logged. The
 * level function is tested directly on balance, price and gas limit. The watch is driven by a
 * scripted reader that supplies one balance or failure per check, while an observer records the
 * readings. Comparing the log with those records shows that the observer hears of each check even
 * when the log stays silent.
 */
#include "watcher/wallet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "watcher/fakes.h"

namespace watcher {
namespace {

using support::LogCapture;
using ::testing::ElementsAreArray;

const base::Error ErrNoAnswer = base::Error::Sentinel("no answer");

// Answers each read from a script: a balance, or none for a read that fails.
class ScriptedWallet final : public WalletReader {
public:
    std::deque<std::optional<int>> Balances;
    int Price = 2;

    // The script needs an entry for each read, since front() on an empty deque is undefined. The
    // entry is removed before the failure is returned, so a failed read uses up its turn.
    base::Result<base::BigInt> Balance(const base::Context&) override {
        std::optional<int> b = Balances.front();
        Balances.pop_front();
        if (!b) return base::Fail(ErrNoAnswer);
        return base::BigInt(*b);
    }
    base::Result<base::BigInt> GasPrice(const base::Context&) override { return Price; }
};

class Readings final : public Observer {
public:
    void WalletRead(const WalletReading& r) override {
        // Joins balance and cost of one transaction: 100 wei at price 2 and gas limit 3 gives
        // "100/6".
        Seen.push_back(r.Balance.str() + "/" + r.TxCost.str());
    }
    void WalletReadFailed() override { Seen.push_back("failed"); }
    std::vector<std::string> Seen;
};

TEST(WalletLevel, CountsWholeTransactionsAtTheGasPrice) {
    struct Case {
        int balance, price;
        WalletLevel want;
    };
    // A transaction of gas limit 3 at price 2 costs 6; ten of them 60.
    const Case cases[] = {
        {60, 2, WalletLevel::kFunded}, {59, 2, WalletLevel::kLow},  {6, 2, WalletLevel::kLow},
        {5, 2, WalletLevel::kEmpty},   {0, 2, WalletLevel::kEmpty}, {0, 0, WalletLevel::kFunded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.balance) + " at " + std::to_string(c.price));
        // At price 0 a transaction costs nothing, so even a zero balance counts as funded.
        EXPECT_EQ(WalletLevelOf(c.balance, c.price, 3), c.want);
    }
}

// One line per change of level and per run of failed reads, never one per read; a failed read
// leaves the level where it was.
TEST(WalletWatch, SaysEachChangeOfLevelOnce) {
    auto wallet = std::make_shared<ScriptedWallet>();
    wallet->Balances = {100, 100, 59, 30, 5, std::nullopt, std::nullopt, 5, 0, 60};
    auto seen = std::make_shared<Readings>();
    WalletWatch watch(wallet, "0xab", 3, seen);
    LogCapture log;
    // The size is taken before the loop because each check removes an entry; compared with the
    // live size, the loop would stop after five of the ten.
    for (std::size_t i = 0, n = wallet->Balances.size(); i < n; ++i)
        watch.Check(base::Context::Background());
    const std::string at = "at gas price 2 wei and gas limit 3";
    // 30 stays low, and 5 then 0 stay empty, so none of these repeats a line. The 5 after the
    // failures is silent too, because the level was kept.
    EXPECT_THAT(log.Lines(),
                ElementsAreArray({
                    "wallet: 0xab holds 100 wei, 10 transactions or more " + at,
                    "wallet: WARNING \u2014 0xab holds 59 wei, fewer than 10 transactions " + at,
                    "wallet: WARNING \u2014 0xab holds 5 wei, not one transaction " + at +
                        "; not ready until it is refilled",
                    std::string("wallet: reading 0xab failed: no answer"),
                    "wallet: 0xab holds 60 wei, 10 transactions or more " + at + " again",
                }));
    EXPECT_THAT(seen->Seen, ElementsAreArray({"100/6", "100/6", "59/6", "30/6", "5/6", "failed",
                                              "failed", "5/6", "0/6", "60/6"}));
}

}  // namespace
}  // namespace watcher
