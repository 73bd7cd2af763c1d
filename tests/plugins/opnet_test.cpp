#include "plugins/opnet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/log.h"
#include "expect_event.h"
#include "plugins/json_read.h"
#include "support/hex.h"
#include "support/http_server.h"

namespace plugins {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBridge = "0xb41d9e0000000000000000000000000000000001";
constexpr const char* kTx = "0x7f3c000000000000000000000000000000000000000000000000000000000abc";

// Lock event data: words 0 and 1 filled with 0xee, the nonce word with bits above the low 64
// set, the recipient 0x11.., the amount 1e18, then `extra` bytes.
std::string lockData(std::size_t extra = 0) {
    std::string hex = "0x" + std::string(128, 'e');
    hex +=
        "ffffffffffffffffffffffffffffffff"
        "ffffffffffffffff"
        "0102030405060708";
    hex += std::string(24, '0') + std::string(40, '1');
    hex += std::string(48, '0') + "0de0b6b3a7640000";
    hex += std::string(2 * extra, 'f');
    return hex;
}

std::string logEntry(const std::string& data, const std::string& tx = kTx) {
    return R"({"transactionHash":")" + tx + R"(","topics":["0x6c6f636b"],"data":")" + data +
           R"(","blockNumber":"0x1"})";
}

// A node at the given head whose log answers come from `logs` by block ("[]" otherwise).
struct Node {
    support::HttpServer server;
    std::shared_ptr<OPNETPlugin> plugin;

    Node(std::string height, std::map<std::string, support::Reply> logs = {}) {
        server.OnRPC("opnet_blockNumber", support::RPCResult(height));
        server.OnRPC("opnet_getLogs", [logs](const support::RecordedRequest& req) {
            auto it = logs.find(req.RPCParams[0].value("fromBlock", ""));
            return it == logs.end() ? support::RPCResult("[]") : it->second;
        });
        plugin = NewOPNETPlugin(server.URL(), kBridge);
    }

    // The blocks asked for, in order.
    std::vector<std::string> logBlocks() const {
        std::vector<std::string> out;
        for (const auto& r : server.Requests()) {
            if (r.RPCMethod == "opnet_getLogs") out.push_back(r.RPCParams[0]["fromBlock"]);
        }
        return out;
    }
};

TEST(OPNETPlugin, Identity) {
    auto p = NewOPNETPlugin("http://127.0.0.1:1/", kBridge);
    EXPECT_EQ(p->ChainID(), 1330663759u);
    EXPECT_EQ(p->Name(), "opnet");
}

struct HeightCase {
    const char* name;
    const char* result;
    std::uint64_t from;
    std::uint64_t wantPos;
    std::vector<std::string> wantBlocks;
    const char* wantError;
};

TEST(OPNETPlugin, ReadsTheHeight) {
    // clang-format off
    const HeightCase cases[] = {
        {"number", "1234", 1233, 1234, {"0x4d2"}, nullptr},
        {"hex string", R"("0x4d2")", 1233, 1234, {"0x4d2"}, nullptr},
        {"decimal string", R"("1234")", 1233, 1234, {"0x4d2"}, nullptr},
        {"octal string", R"("0o17")", 14, 15, {"0xf"}, nullptr},
        {"low 64 bits of a long string", R"("0x10000000000000002")", 1, 2, {"0x2"}, nullptr},
        {"null is height 0", "null", 0, 0, {}, nullptr},
        {"head equals position", "7", 7, 7, {}, nullptr},
        {"head below position", "5", 7, 7, {}, nullptr},
        {"string that is no integer", R"("0x4d2zz")", 3, 3, {}, nullptr},
        {"negative string", R"("-5")", 3, 3, {}, nullptr},
        {"fraction", "12.5", 0, 0, {},
         "opnet: get height: parse height: cannot read number 12.5 as unsigned integer"},
        {"negative number", "-1", 0, 0, {},
         "opnet: get height: parse height: cannot read number -1 as unsigned integer"},
        {"object", "{}", 0, 0, {}, "opnet: get height: parse height: cannot read object as unsigned integer"},
        {"number beyond a double", "1e400", 0, 0, {}, "opnet: get height: parse height: number overflow parsing '1e400'"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node(c.result);
        auto got = node.plugin->PollDeposits(base::Context::Background(), c.from);
        if (c.wantError != nullptr) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Message(), c.wantError);
            continue;
        }
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->NewPos, c.wantPos);
        EXPECT_TRUE(got->Events.empty());
        EXPECT_EQ(node.logBlocks(), c.wantBlocks);
    }
}

// A list of n empty lists: n + 1 values.
std::string listOf(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i)
        out += i == 0 ? "[]" : ",[]";
    return out + "]";
}

TEST(OPNETPlugin, RefusesOutsizedHeightAnswers) {
    const std::string digits(1'000'000, '7');
    // The parser's text quotes the number; the error shows it cut.
    const std::string overflow = "number overflow parsing '" + digits + "'";
    const struct {
        const char* name;
        std::string result;
        std::string wantError;
    } cases[] = {
        {"hex string", "\"0x" + digits + "\"",
         "opnet: get height: parse height: integer text of 1000002 characters: value out of "
         "range"},
        {"number", digits, "opnet: get height: parse height: " + base::OutsideText(overflow)},
        {"a list of a million lists", listOf(kMaxJSONValues),
         "opnet: get height: parse height: answer holds more than 524288 JSON values"},
        {"one value fewer parses", listOf(kMaxJSONValues - 1),
         "opnet: get height: parse height: cannot read array as unsigned integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node(c.result);
        auto got = node.plugin->PollDeposits(base::Context::Background(), 3);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.wantError);
        EXPECT_TRUE(node.logBlocks().empty());
    }
}

TEST(OPNETPlugin, MissingHeightFailsThePoll) {
    support::HttpServer server;
    server.OnRPC("opnet_blockNumber", support::Reply::JSON(R"({"jsonrpc":"2.0","id":1})"));
    auto got = NewOPNETPlugin(server.URL(), kBridge)->PollDeposits(base::Context::Background(), 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "opnet: get height: parse height: unexpected end of JSON input");
}

TEST(OPNETPlugin, AsksEveryBlockInOrderWithExactRequests) {
    Node node("3");
    auto got = node.plugin->PollDeposits(base::Context::Background(), 0);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->NewPos, 3u);
    EXPECT_EQ(node.logBlocks(), (std::vector<std::string>{"0x1", "0x2", "0x3"}));
    auto reqs = node.server.Requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].Body,
              R"({"id":1,"jsonrpc":"2.0","method":"opnet_blockNumber","params":null})");
    EXPECT_EQ(
        reqs[1].Body,
        R"({"id":1,"jsonrpc":"2.0","method":"opnet_getLogs","params":[{"address":")" +
            std::string(kBridge) +
            R"(","fromBlock":"0x1","toBlock":"0x1","topics":[["0x6c6f636b00000000000000000000000000000000000000000000000000000000"]]}]})");
}

// The head alone is one request; a read up to a known position never asks the node's height,
// however far the node claims to be.
TEST(OPNETPlugin, HeadAloneAndReadsUpToAGivenBlock) {
    Node node("1000000");
    auto head = node.plugin->QueryHead(base::Context::Background(), 0);
    ASSERT_TRUE(head) << head.error().Message();
    EXPECT_EQ(*head, 1000000u);
    EXPECT_EQ(node.server.RequestCount(), 1u);
    struct Case {
        const char* name;
        std::uint64_t from, through, wantNewPos;
        std::vector<std::string> wantBlocks;
    };
    // clang-format off
    const Case cases[] = {
        {"up to the given block", 2,  4, 4,  {"0x3", "0x4"}},
        {"nothing above it",      4,  4, 4,  {}},
        {"a bound below",         9,  4, 9,  {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        node.server.ClearRequests();
        auto got = node.plugin->PollDepositsThrough(base::Context::Background(), c.from, c.through);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->NewPos, c.wantNewPos);
        EXPECT_EQ(got->Head, std::nullopt);
        EXPECT_EQ(node.logBlocks(), c.wantBlocks);
        EXPECT_EQ(node.server.RequestCount(), c.wantBlocks.size());
    }
}

TEST(OPNETPlugin, FirstFailingBlockEndsThePoll) {
    Node node("7", {{"0x5", support::RPCError(-32000, "block pruned")}});
    auto got = node.plugin->PollDeposits(base::Context::Background(), 2);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "opnet: block 5: rpc error -32000: block pruned");
    EXPECT_EQ(node.logBlocks(), (std::vector<std::string>{"0x3", "0x4", "0x5"}));
}

TEST(OPNETPlugin, DecodesLockEvents) {
    std::string short159 = lockData().substr(0, 2 + 2 * 159);
    std::string notHex = lockData();
    notHex[10] = 'g';
    Node node(
        "255",
        {{"0xfe", support::RPCResult("[" + logEntry(lockData()) + "," + logEntry(short159) + "," +
                                     logEntry(notHex) + "," + logEntry(lockData(40)) + "]")},
         {"0xff", support::RPCResult("null")}});
    auto got = node.plugin->PollDeposits(base::Context::Background(), 0xfd);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->NewPos, 255u);
    ASSERT_EQ(got->Events.size(), 2u);  // 160 and 200 bytes; 159 bytes and the non-hex skipped
    base::Address ones;
    ones.fill(0x11);
    for (const auto& ev : got->Events) {  // two logs of one transaction: two events
        testing::ExpectEvent(ev, {.SrcChainID = OPNETChainID,
                                  .Nonce = 0x0102030405060708u,
                                  .Recipient = ones,
                                  .Amount = base::BigInt("1000000000000000000"),
                                  .TxID = kTx,
                                  .BlockHeight = 254});
    }
}

struct LogsCase {
    const char* name;
    const char* result;
    const char* wantError;
};

TEST(OPNETPlugin, RejectsUndecodableLogs) {
    // clang-format off
    const LogsCase cases[] = {
        {"not a list", "{}", "opnet: block 1: parse logs: cannot read object as list"},
        {"entry not an object", "[5]", "opnet: block 1: parse logs: [0]: cannot read number 5 as object"},
        {"data of the wrong type", R"([{"data":5}])", "opnet: block 1: parse logs: [0].data: cannot read number 5 as string"},
        {"topic of the wrong type", R"([{"topics":[1]}])", "opnet: block 1: parse logs: [0].topics[0]: cannot read number 1 as string"},
        {"absent result", "", "opnet: block 1: parse logs: unexpected end of JSON input"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = std::string(R"({"jsonrpc":"2.0","id":1)") +
                           (*c.result ? std::string(R"(,"result":)") + c.result : "") + "}";
        Node node("1", {{"0x1", support::Reply::JSON(body)}});
        auto got = node.plugin->PollDeposits(base::Context::Background(), 0);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), c.wantError);
    }
}

TEST(OPNETPlugin, CancelStopsAPollInFlight) {
    Node node("3", {{"0x2", support::RPCResult("[]").After(10s)}});
    base::Context ctx;
    std::thread canceler([&] {
        while (node.server.RequestCount() < 3)
            std::this_thread::sleep_for(1ms);
        ctx.Cancel();
    });
    auto got = node.plugin->PollDeposits(ctx, 0);
    canceler.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(base::ErrCanceled));
    EXPECT_EQ(got.error().Message(),
              "opnet: block 2: Post \"" + node.server.URL() + "\": context canceled");
}

struct BackingCase {
    const char* name;
    std::string result;
    const char* wantTotal;
    const char* wantError;
};

TEST(OPNETPlugin, QueriesTheTotalLocked) {
    std::string word = std::string(62, '0') + "2a";
    // clang-format off
    const BackingCase cases[] = {
        {"32 bytes", "\"0x" + word + "\"", "42", nullptr},
        {"40 bytes use the first 32", "\"0x" + word + std::string(16, 'f') + "\"", "42", nullptr},
        {"31 bytes", "\"0x" + word.substr(2) + "\"", nullptr, "totalLocked too short: 31 bytes"},
        {"null", "null", nullptr, "totalLocked too short: 0 bytes"},
        {"not a string", "5", nullptr, "parse totalLocked: cannot read number 5 as string"},
        {"not hex", R"("0xzz")", nullptr, "decode totalLocked: invalid hex at 0"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::HttpServer server;
        server.OnRPC("opnet_call", support::RPCResult(c.result));
        auto got = NewOPNETPlugin(server.URL(), kBridge)->QueryBacking(base::Context::Background());
        if (c.wantError != nullptr) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Message(), c.wantError);
            continue;
        }
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(got->str(), c.wantTotal);
        EXPECT_EQ(
            server.Requests().at(0).Body,
            R"({"id":1,"jsonrpc":"2.0","method":"opnet_call","params":[{"data":"0xaf29611e","to":")" +
                std::string(kBridge) + R"("},"latest"]})");
    }
}

TEST(OPNETPlugin, QueryBackingWrapsCallErrors) {
    support::HttpServer server;
    server.OnRPC("opnet_call", support::RPCError(3, "execution reverted"));
    auto got = NewOPNETPlugin(server.URL(), kBridge)->QueryBacking(base::Context::Background());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "query totalLocked: rpc error 3: execution reverted");
}

struct HexCase {
    const char* in;
    const char* wantHex;  // nullptr when an error is expected
    const char* wantError;
};

TEST(OPNETHexToBytes, DecodesAsTheNodeWritesHex) {
    // clang-format off
    const HexCase cases[] = {
        {"abc", "0abc", nullptr},
        {"0xABcd", "abcd", nullptr},
        {"0x", "", nullptr},
        {"", "", nullptr},
        {"0x1", "01", nullptr},
        {"0X12", nullptr, "invalid hex at 0"},
        {"12 4", nullptr, "invalid hex at 2"},
        {"abz", nullptr, "invalid hex at 2"},
        {"0x00g0", nullptr, "invalid hex at 2"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = HexToBytes(c.in);
        if (c.wantError != nullptr) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Message(), c.wantError);
        } else {
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_EQ(base::HexEncode(*got), c.wantHex);
        }
    }
}

}  // namespace
}  // namespace plugins
