#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bigint.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"
#include "plugins/plugin.h"

namespace plugins {

// "TOOO", read from the most significant byte down.
inline constexpr std::uint64_t TONChainID = 0x544F4F4F;

// The API's answers as the plugin reads them (plugins/ton_internal.h).
struct TonTransaction;
struct TonGetMethodResult;
struct TonCursor;

// Reads the bridge contract_ through a TON HTTP API with GET requests. Positions are logical
// times. Immutable after construction, so the deposit and backing tasks share it without a lock.
class TONPlugin final : public ChainPlugin {
public:
    TONPlugin(std::string apiURL,
              std::string contract,
              net::HttpClient client,
              PollOptions options_ = {});

    std::uint64_t ChainID() const override { return TONChainID; }
    std::string Name() const override { return "ton"; }
    // Deposits of the listed transactions with a logical time above fromLT; NewPos is the
    // largest such logical time, or fromLT when there is none. With MaxRange, transactions
    // beyond fromLT + MaxRange are left to later polls: NewPos is then fromLT + MaxRange. Head
    // is the largest listed logical time, even one at or below fromLT; none when none is listed.
    [[nodiscard]] base::Result<PollResult> PollDeposits(const base::Context& ctx,
                                                        std::uint64_t fromLT) const override;
    // The largest logical time of the newest page (fromLT when it lists none): one request.
    // Error: "ton: get transactions: ...".
    [[nodiscard]] base::Result<std::uint64_t> QueryHead(const base::Context& ctx,
                                                        std::uint64_t fromLT) const override;
    // The first stack value of "get_total_locked".
    [[nodiscard]] base::Result<base::BigInt> QueryBacking(const base::Context& ctx) const override;

private:
    // One answer of at most 100 transactions of the contract_: the first of a poll with
    // afterLT, a later page from the transaction the cursor names.
    [[nodiscard]] base::Result<std::vector<TonTransaction>> getTransactions(
        const base::Context& ctx,
        std::uint64_t afterLT,
        const std::optional<TonCursor>& from) const;
    [[nodiscard]] base::Result<TonGetMethodResult> runGetMethod(const base::Context& ctx,
                                                                std::string_view method) const;

    // The body of a GET to url; the status code is not looked at but for the report of the
    // request, under method, to the client_'s observer.
    [[nodiscard]] base::Result<std::string> get(const base::Context& ctx,
                                                std::string_view method,
                                                std::string url) const;

    std::string apiURL_;
    std::string contract_;  // inserted into request URLs exactly as configured
    net::HttpClient client_;
    PollOptions options_;  // one request per poll: only MaxRange applies
};

// The plugin with a client_ of its own whose 15 s limit covers a whole request and whose
// answers may hold at most maxResponseBytes. No request is made and nothing is validated here.
// The client_ reports its requests to observer, when given.
std::shared_ptr<TONPlugin> NewTONPlugin(
    std::string apiURL,
    std::string contract,
    PollOptions options_ = {},
    std::shared_ptr<const net::RPCObserver> observer = nullptr,
    std::size_t maxResponseBytes = net::kDefaultMaxResponseBytes);

}  // namespace plugins
