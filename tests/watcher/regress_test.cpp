// The deposit loop over each real plugin and a scripted loopback node that reports one bogus
// newest position: the position jumps, comes back, and the deposit the jump skipped is relayed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "plugins/opnet.h"
#include "plugins/solana.h"
#include "plugins/ton.h"
#include "support/fake_ports.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "watcher/fakes.h"
#include "watcher/watcher.h"
#include "watcher/watcher_access.h"

namespace watcher {
namespace {

using support::FakeRelay;
using support::FakeSigner;
using support::LogCapture;
using ::testing::ElementsAre;

constexpr std::uint64_t kDepositAt = 6;

// The heads the node reports, one per poll; the bogus one is never the chain's own, so the
// deposit at kDepositAt shows only once a real head has reached it.
class Heads {
public:
    Heads(std::vector<std::uint64_t> heads, std::size_t bogus)
        : heads_(std::move(heads)), bogus_(bogus) {}
    std::uint64_t Next() {
        const std::size_t i = std::min(next_++, heads_.size() - 1);
        if (i != bogus_) real_ = heads_[i];
        return heads_[i];
    }
    bool DepositVisible() const { return real_ >= kDepositAt; }

private:
    std::vector<std::uint64_t> heads_;
    std::size_t bogus_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::uint64_t> real_{0};
};

std::string hexOf(std::uint64_t v) {
    return fmt::format("\"0x{:x}\"", v);
}

std::shared_ptr<const plugins::ChainPlugin> opnetNode(support::HttpServer& node, Heads& heads) {
    node.OnRPC("opnet_blockNumber", [&heads](const support::RecordedRequest&) {
        return support::RPCResult(hexOf(heads.Next()));
    });
    node.OnRPC("opnet_getLogs", [&heads](const support::RecordedRequest& r) {
        if (r.RPCParams[0]["fromBlock"] != fmt::format("0x{:x}", kDepositAt) ||
            !heads.DepositVisible())
            return support::RPCResult("[]");
        std::string data(320, '0');
        data[191] = '1';  // nonce 1
        data[319] = '9';  // amount 9
        return support::RPCResult(R"([{"transactionHash":"0xd1","data":"0x)" + data + "\"}]");
    });
    return plugins::NewOPNETPlugin(node.URL(), "bridge");
}

std::shared_ptr<const plugins::ChainPlugin> solanaNode(support::HttpServer& node, Heads& heads) {
    node.OnRPC("getSlot", [&heads](const support::RecordedRequest&) {
        return support::RPCResult(std::to_string(heads.Next()));
    });
    node.OnRPC("getSignaturesForAddress", [&heads](const support::RecordedRequest&) {
        if (!heads.DepositVisible()) return support::RPCResult("[]");
        return support::RPCResult(fmt::format(R"([{{"signature":"sig1","slot":{}}}])", kDepositAt));
    });
    base::Bytes event(152, 0);
    const std::uint8_t tag[] = {0x65, 0xc4, 0x2b, 0x6f, 0x39, 0x48, 0x3e, 0x09};
    std::copy(std::begin(tag), std::end(tag), event.begin());
    event[24] = 1;   // nonce 1, little-endian
    event[120] = 9;  // amount 9
    node.OnRPC("getTransaction", support::RPCResult(R"({"meta":{"logMessages":["Program data: )" +
                                                    base::Base64Encode(event) + "\"]}}"));
    return plugins::NewSolanaPlugin(node.URL(), "program");
}

std::shared_ptr<const plugins::ChainPlugin> tonNode(support::HttpServer& node, Heads& heads) {
    base::Bytes payload(60, 0);
    std::copy_n("DEP1", 4, payload.begin());
    payload[19] = 1;  // nonce 1, big-endian
    payload[59] = 9;  // amount 9
    const std::string deposit = base::Base64Encode(payload);
    node.OnPath("/getTransactions", [&heads, deposit](const support::RecordedRequest&) {
        const std::uint64_t head = heads.Next();
        std::string list = fmt::format(R"({{"lt":{},"hash":"h{}","out_msgs":[]}})", head, head);
        if (heads.DepositVisible() && head > kDepositAt) {
            list += fmt::format(
                R"(,{{"lt":{},"hash":"hd","out_msgs":[{{"msg_type":"ext_out_msg","body":"{}"}}]}})",
                kDepositAt, deposit);
        }
        return support::Reply::JSON(R"({"ok":true,"result":[)" + list + "]}");
    });
    return plugins::NewTONPlugin("http://127.0.0.1:" + std::to_string(node.Port()), "contract");
}

TEST(PositionRegress, AJumpAndItsReturnThroughEachPlugin) {
    constexpr std::uint64_t kBogus = std::uint64_t{1} << 63;
    using Build =
        std::function<std::shared_ptr<const plugins::ChainPlugin>(support::HttpServer&, Heads&)>;
    const struct {
        const char* name;
        Build build;
        std::uint64_t bogus;  // OP_NET asks for every block up to its head
    } chains[] = {
        {"opnet", opnetNode, 64},
        {"solana", solanaNode, kBogus},
        {"ton", tonNode, kBogus},
    };
    for (const auto& c : chains) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        support::HttpServer node;
        Heads heads({5, c.bogus, 7, 8}, 1);
        auto relay = std::make_shared<FakeRelay>();
        config::Config cfg = config::DefaultConfig();
        cfg.ConfirmationDepth = 1;
        Watcher w(cfg, c.build(node, heads), std::make_shared<FakeSigner>(), relay);
        const base::Context& ctx = base::Context::Background();

        watcher::detail::WatcherAccess::pollAndRelay(w, ctx);
        EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(w), 4u);
        watcher::detail::WatcherAccess::pollAndRelay(
            w, ctx);  // the jump: nothing found above 4, the position follows it
        EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(w), c.bogus - 1);
        EXPECT_TRUE(relay->Deposits().empty());
        watcher::detail::WatcherAccess::pollAndRelay(w,
                                                     ctx);  // the real head, far below: back to 4
        EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(w), 4u);
        EXPECT_TRUE(w.PositionRegressed());
        watcher::detail::WatcherAccess::pollAndRelay(
            w, ctx);  // reads 5..8 again and finds the deposit the jump skipped
        EXPECT_EQ(watcher::detail::WatcherAccess::lastPos(w), 7u);
        EXPECT_FALSE(w.PositionRegressed());
        const auto lines = log.Lines();
        ASSERT_EQ(relay->Deposits().size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_EQ(relay->Deposits()[0].nonceOrTimestamp, 1u);
        const std::string warning = fmt::format(
            "watcher: WARNING \u2014 source reports newest position 7, more than depth=1 below "
            "pos={}; moving back to pos=4 to read the positions after it again",
            c.bogus - 1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1)
            << ::testing::PrintToString(lines);
    }
}

}  // namespace
}  // namespace watcher
