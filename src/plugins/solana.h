#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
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

// "SolM", read from the most significant byte down.
inline constexpr std::uint64_t SolanaChainID = 0x536F6C4D;

// The node's answers as the plugin reads them (plugins/solana_internal.h).
struct SolanaSignature;
struct SolanaTx;
struct SolanaAccountInfo;

// Reads one Solana node over JSON-RPC. Positions are slots. Immutable after construction, so
// the deposit and backing tasks share it without a lock.
class SolanaPlugin final : public ChainPlugin {
public:
    SolanaPlugin(std::string rpcURL,
                 std::string programID,
                 net::HttpClient client,
                 PollOptions options_ = {});

    std::uint64_t ChainID() const override { return SolanaChainID; }
    std::string Name() const override { return "solana"; }
    // Lock events of the program's transactions in slots fromSlot+1 up to the current slot (or
    // MaxRange slots, NewPos then the last of them); Head is always the current slot. In the
    // node's order; up to Concurrency transactions are asked for at once.
    [[nodiscard]] base::Result<PollResult> PollDeposits(const base::Context& ctx,
                                                        std::uint64_t fromSlot) const override;
    // The current slot: one request. Error: "solana: get slot: ...".
    [[nodiscard]] base::Result<std::uint64_t> QueryHead(const base::Context& ctx,
                                                        std::uint64_t fromSlot) const override;
    // The slots above fromSlot through current (or fewer, by MaxRange), without asking the
    // node for its slot.
    [[nodiscard]] base::Result<PollResult> PollDepositsThrough(
        const base::Context& ctx, std::uint64_t fromSlot, std::uint64_t current) const override;
    // Sum of the SPL token balances held by token accounts the program address owns.
    [[nodiscard]] base::Result<base::BigInt> QueryBacking(const base::Context& ctx) const override;

private:
    // The current slot at "confirmed" commitment.
    [[nodiscard]] base::Result<std::uint64_t> getSlot(const base::Context& ctx) const;
    // The program's signatures where minSlot < slot <= maxSlot, newest first, read page by
    // page: the first request as always, then with "before" the oldest signature of a full
    // page while that page's oldest slot is above minSlot.
    [[nodiscard]] base::Result<std::vector<SolanaSignature>> getSignaturesForAddress(
        const base::Context& ctx, std::uint64_t minSlot, std::uint64_t maxSlot) const;
    // One answer of the node, unfiltered; "before" is sent only when given.
    [[nodiscard]] base::Result<std::vector<SolanaSignature>> getSignaturePage(
        const base::Context& ctx,
        std::uint64_t minSlot,
        const std::optional<std::string>& before) const;
    [[nodiscard]] base::Result<SolanaTx> getTransaction(const base::Context& ctx,
                                                        const std::string& signature) const;
    // "account not found: <address>" when the node has no such account.
    [[nodiscard]] base::Result<SolanaAccountInfo> getAccountInfo(const base::Context& ctx,
                                                                 const std::string& address) const;
    // Token amounts that are not unsigned decimal integers are left out of the sum.
    [[nodiscard]] base::Result<base::BigInt> queryVaultBalance(const base::Context& ctx) const;

    [[nodiscard]] base::Result<std::string> rpcCall(const base::Context& ctx,
                                                    std::string_view method,
                                                    const nlohmann::json& params) const;

    std::string rpcURL_;
    std::string programID_;  // base58, passed to the node exactly as configured
    net::HttpClient client_;
    PollOptions options_;
};

// The plugin with a client_ of its own whose 15 s limit covers a whole request and whose
// answers may hold at most maxResponseBytes. No request is made and nothing is validated here.
// The client_ reports its requests to observer, when given.
std::shared_ptr<SolanaPlugin> NewSolanaPlugin(
    std::string rpcURL,
    std::string programID,
    PollOptions options_ = {},
    std::shared_ptr<const net::RPCObserver> observer = nullptr,
    std::size_t maxResponseBytes = net::kDefaultMaxResponseBytes);

}  // namespace plugins
