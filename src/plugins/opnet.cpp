#include "plugins/opnet.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/fan_out.h"
#include "codec/endian.h"
#include "net/jsonrpc.h"
#include "plugins/json_read.h"

namespace plugins {

using nlohmann::json;

namespace {

// The event of one log entry, or nothing when its data is not a lock event's.
std::optional<DepositEvent> lockEvent(const std::string& data,
                                      std::string txHash,
                                      std::uint64_t blockNum) {
    auto bytes = HexToBytes(data);
    if (!bytes || bytes->size() < kOPNETLockEventSize) return std::nullopt;
    base::ByteView b(*bytes);
    DepositEvent ev;
    ev.SrcChainID = OPNETChainID;
    ev.Nonce = codec::ReadBigEndian64(b.subspan(88, 8));
    std::copy_n(b.begin() + 108, ev.Recipient.size(), ev.Recipient.begin());
    ev.Amount = base::BigIntFromBytes(b.subspan(128, 32));
    ev.TxID = std::move(txHash);
    ev.BlockHeight = blockNum;
    return ev;
}

}  // namespace

OPNETPlugin::OPNETPlugin(std::string rpcURL,
                         std::string bridgeAddr,
                         net::HttpClient client,
                         PollOptions options)
    : rpcURL_(std::move(rpcURL)),
      bridgeAddr_(std::move(bridgeAddr)),
      client_(std::move(client)),
      options_(options) {}

std::shared_ptr<OPNETPlugin> NewOPNETPlugin(std::string rpcURL,
                                            std::string bridgeAddr,
                                            PollOptions options,
                                            std::shared_ptr<const net::RPCObserver> observer,
                                            std::size_t maxResponseBytes) {
    return std::make_shared<OPNETPlugin>(
        std::move(rpcURL), std::move(bridgeAddr),
        net::HttpClient(std::chrono::seconds(10), std::move(observer), maxResponseBytes), options);
}

base::Result<std::string> OPNETPlugin::rpcCall(const base::Context& ctx,
                                               std::string_view method,
                                               const json& params) const {
    return net::JsonRpcCall(ctx, client_, rpcURL_, method, params);
}

base::Result<std::uint64_t> OPNETPlugin::getBlockHeight(const base::Context& ctx) const {
    auto raw = rpcCall(ctx, "opnet_blockNumber", nullptr);
    if (!raw) return base::Fail(std::move(raw.error()));
    auto doc = ParseJSON(*raw);
    if (!doc) return base::FailWrap(std::move(doc.error()), "parse height");
    auto number = JSONU64(&*doc, "");
    if (number) return *number;
    if (!doc->is_string()) return base::FailWrap(std::move(number.error()), "parse height");
    // A string that is no valid integer, or a negative one, reads as height 0: the poll then
    // finds nothing new instead of jumping to a made-up block. One too long for any 256-bit
    // value is refused unread.
    auto value = base::ParseBigIntPrefixed(doc->get_ref<const std::string&>());
    if (!value && value.error().Is(base::ErrRange))
        return base::FailWrap(std::move(value.error()), "parse height");
    if (!value || *value < 0) return 0;
    return static_cast<std::uint64_t>(*value & base::BigInt(UINT64_MAX));
}

base::Result<PollResult> OPNETPlugin::PollDeposits(const base::Context& ctx,
                                                   std::uint64_t fromBlock) const {
    auto height = QueryHead(ctx, fromBlock);
    if (!height) return base::Fail(std::move(height.error()));
    auto out = PollDepositsThrough(ctx, fromBlock, *height);
    if (out) out->Head = *height;
    return out;
}

base::Result<std::uint64_t> OPNETPlugin::QueryHead(const base::Context& ctx, std::uint64_t) const {
    auto height = getBlockHeight(ctx);
    if (!height) return base::FailWrap(std::move(height.error()), "opnet: get height");
    return *height;
}

base::Result<PollResult> OPNETPlugin::PollDepositsThrough(const base::Context& ctx,
                                                          std::uint64_t fromBlock,
                                                          std::uint64_t height) const {
    PollResult out;
    out.NewPos = fromBlock;
    if (height <= fromBlock) return out;
    const std::uint64_t through = PollRangeEnd(fromBlock, height, options_.MaxRange);
    // Each worker keeps one filter and rewrites its block numbers, as a loop would.
    auto newWorker = [this, fromBlock]() -> base::FanOutWork<std::vector<DepositEvent>> {
        return [this, fromBlock, params = logParams()](
                   const base::Context& c,
                   std::uint64_t i) mutable -> base::Result<std::vector<DepositEvent>> {
            const std::uint64_t b = fromBlock + 1 + i;
            auto events = getBlockDeposits(c, b, params);
            if (!events) return base::FailWrapf(std::move(events.error()), "opnet: block {}", b);
            return events;
        };
    };
    auto read = base::FanOutInOrder<std::vector<DepositEvent>>(
        ctx, through - fromBlock, options_.Concurrency, newWorker,
        [&out](std::vector<DepositEvent>&& events) {
            for (auto& ev : events)
                out.Events.push_back(std::move(ev));
        });
    if (!read) return base::Fail(std::move(read.error()));
    out.NewPos = through;
    return out;
}

json OPNETPlugin::logParams() const {
    json filter = {{"address", bridgeAddr_},
                   {"fromBlock", "0x0"},
                   {"toBlock", "0x0"},
                   {"topics", json::array({json::array({kOPNETLockTopic})})}};
    return json::array({std::move(filter)});
}

base::Result<std::vector<DepositEvent>> OPNETPlugin::getBlockDeposits(const base::Context& ctx,
                                                                      std::uint64_t blockNum,
                                                                      json& params) const {
    std::string block = fmt::format("0x{:x}", blockNum);
    json& filter = params[0];
    filter["fromBlock"] = block;
    filter["toBlock"] = std::move(block);
    auto raw = rpcCall(ctx, "opnet_getLogs", params);
    if (!raw) return base::Fail(std::move(raw.error()));

    auto doc = ParseJSON(*raw);
    if (!doc) return base::FailWrap(std::move(doc.error()), "parse logs");
    auto list = JSONList(&*doc, "");
    if (!list) return base::FailWrap(std::move(list.error()), "parse logs");
    std::vector<DepositEvent> events;
    if (*list == nullptr) return events;
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
        const json& entry = (**list)[i];
        std::string where = JSONPath("", i);
        auto txHash = JSONStringAt(entry, "transactionHash", where);
        if (!txHash) return base::FailWrap(std::move(txHash.error()), "parse logs");
        // The topics are decoded for their shape only; the node's filter selects the logs.
        auto topicList = JSONListAt(entry, "topics", where);
        if (!topicList) return base::FailWrap(std::move(topicList.error()), "parse logs");
        if (*topicList != nullptr) {
            for (std::size_t t = 0; t < (*topicList)->size(); ++t) {
                auto topic = JSONString(&(**topicList)[t], JSONPath(JSONPath(where, "topics"), t));
                if (!topic) return base::FailWrap(std::move(topic.error()), "parse logs");
            }
        }
        auto data = JSONStringAt(entry, "data", where);
        if (!data) return base::FailWrap(std::move(data.error()), "parse logs");

        if (auto ev = lockEvent(*data, std::move(*txHash), blockNum)) {
            events.push_back(std::move(*ev));
        }
    }
    return events;
}

base::Result<base::BigInt> OPNETPlugin::QueryBacking(const base::Context& ctx) const {
    json call = {{"data", kOPNETTotalLockedCall}, {"to", bridgeAddr_}};
    auto raw = rpcCall(ctx, "opnet_call", json::array({std::move(call), "latest"}));
    if (!raw) return base::FailWrap(std::move(raw.error()), "query totalLocked");
    auto doc = ParseJSON(*raw);
    if (!doc) return base::FailWrap(std::move(doc.error()), "parse totalLocked");
    auto text = JSONString(&*doc, "");
    if (!text) return base::FailWrap(std::move(text.error()), "parse totalLocked");
    auto bytes = HexToBytes(*text);
    if (!bytes) return base::FailWrap(std::move(bytes.error()), "decode totalLocked");
    if (bytes->size() < 32) return base::Failf("totalLocked too short: {} bytes", bytes->size());
    return base::BigIntFromBytes(base::ByteView(*bytes).first(32));
}

base::Result<base::Bytes> HexToBytes(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
    // An odd count reads as if a "0" stood in front, so offsets count that digit too.
    const std::size_t odd = text.size() % 2;
    base::Bytes out((text.size() + odd) / 2);
    if (odd != 0) {
        const int lo = base::HexDigitValue(text[0]);
        if (lo < 0) return base::Failf("invalid hex at 0");
        out[0] = static_cast<std::uint8_t>(lo);
    }
    const std::size_t read = base::HexDecodeTo(std::span(out).subspan(odd), text.substr(odd));
    if (read != text.size() - odd) return base::Failf("invalid hex at {}", (odd + read) / 2 * 2);
    return out;
}

}  // namespace plugins
