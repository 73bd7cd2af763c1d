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

// "OPQO", read from the most significant byte down (Q, not N).
inline constexpr std::uint64_t OPNETChainID = 0x4F50514F;

// The bridge's lock event topic: ASCII "lock" followed by 28 zero bytes.
inline constexpr std::string_view kOPNETLockTopic =
    "0x6c6f636b00000000000000000000000000000000000000000000000000000000";
// Blocks one poll covers at most unless the operator says otherwise: a bogus head far ahead
// then costs one bounded poll, not an endless one.
inline constexpr std::uint64_t kOPNETDefaultMaxPollRange = 100000;
// Call data of the bridge's total-locked getter.
inline constexpr std::string_view kOPNETTotalLockedCall = "0xaf29611e";
// A lock event's data holds at least five 32-byte words; later bytes are ignored.
inline constexpr std::size_t kOPNETLockEventSize = 160;

// Reads one OP_NET node over JSON-RPC. Positions are block numbers, and every block after the
// caller's position is asked for on its own. Immutable after construction, so the deposit and
// backing tasks share it without a lock.
class OPNETPlugin final : public ChainPlugin {
public:
    OPNETPlugin(std::string rpcURL,
                std::string bridgeAddr,
                net::HttpClient client,
                PollOptions options_ = {});

    std::uint64_t ChainID() const override { return OPNETChainID; }
    std::string Name() const override { return "opnet"; }
    // Lock events of blocks fromBlock+1 up to the node's current block (or MaxRange blocks,
    // NewPos then the last of them); Head is always the current block. By block and then in the
    // node's order; up to Concurrency blocks are asked for at once. The first failing block
    // ends the poll: "opnet: block <n>: ...".
    [[nodiscard]] base::Result<PollResult> PollDeposits(const base::Context& ctx,
                                                        std::uint64_t fromBlock) const override;
    // The current block: one request. Error: "opnet: get height: ...".
    [[nodiscard]] base::Result<std::uint64_t> QueryHead(const base::Context& ctx,
                                                        std::uint64_t fromBlock) const override;
    // The blocks above fromBlock through height (or fewer, by MaxRange), without asking the
    // node for its height.
    [[nodiscard]] base::Result<PollResult> PollDepositsThrough(const base::Context& ctx,
                                                               std::uint64_t fromBlock,
                                                               std::uint64_t height) const override;
    // The bridge's total locked amount, from the first 32 bytes of its getter's answer.
    [[nodiscard]] base::Result<base::BigInt> QueryBacking(const base::Context& ctx) const override;

private:
    // A JSON number, or a string whose base follows its prefix (low 64 bits; a string that is
    // no valid non-negative integer reads as 0).
    [[nodiscard]] base::Result<std::uint64_t> getBlockHeight(const base::Context& ctx) const;
    // Entries whose data is not hex or is shorter than a lock event are skipped. params is
    // a list from logParams(); its two block numbers are overwritten, so that a poll builds
    // the filter once rather than once per block.
    [[nodiscard]] base::Result<std::vector<DepositEvent>> getBlockDeposits(
        const base::Context& ctx, std::uint64_t blockNum, nlohmann::json& params) const;
    // The "opnet_getLogs" params: a list holding the one filter of address, block range and
    // lock topic.
    nlohmann::json logParams() const;
    [[nodiscard]] base::Result<std::string> rpcCall(const base::Context& ctx,
                                                    std::string_view method,
                                                    const nlohmann::json& params) const;

    std::string rpcURL_;
    std::string bridgeAddr_;  // passed to the node exactly as configured
    net::HttpClient client_;
    PollOptions options_;
};

// The plugin with a client_ of its own whose 10 s limit covers a whole request and whose
// answers may hold at most maxResponseBytes. No request is made and nothing is validated here.
// The client_ reports its requests to observer, when given.
std::shared_ptr<OPNETPlugin> NewOPNETPlugin(
    std::string rpcURL,
    std::string bridgeAddr,
    PollOptions options_ = {},
    std::shared_ptr<const net::RPCObserver> observer = nullptr,
    std::size_t maxResponseBytes = net::kDefaultMaxResponseBytes);

// Bytes of hex text with an optional lower-case "0x"; an odd digit count gets a leading "0".
// Error: "invalid hex at <i>", i the offset of the bad pair in the text without its prefix.
[[nodiscard]] base::Result<base::Bytes> HexToBytes(std::string_view text);

}  // namespace plugins
