#include "relay/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "codec/rlp.h"
#include "net/endpoints.h"
#include "relay/calldata.h"
#include "support/hex.h"
#include "support/http_server.h"
#include "support/test_keys.h"

namespace relay {
namespace {

using support::Reply;
using support::RPCError;
using support::RPCResult;

constexpr std::string_view kKeyHex = support::kTestKeyHex;
constexpr const char* kSender = "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23";
constexpr const char* kContract = "0x00112233445566778899aabbccddeeff00112233";
constexpr std::uint64_t kChainID = 96369;

std::string Hex(base::ByteView b) {
    return base::HexEncode(b);
}

std::shared_ptr<const signer::Signer> TestSigner() {
    auto s = signer::NewSigner(support::SpacedHex(kKeyHex));
    if (!s) ADD_FAILURE() << s.error().Message();
    return std::make_shared<const signer::Signer>(std::move(*s));
}

std::unique_ptr<Relay> NewTestRelay(const support::HttpServer& node) {
    auto signer = TestSigner();
    auto r = NewRelay(node.URL(), kContract, signer, kChainID);
    if (!r) ADD_FAILURE() << r.error().Message();
    return std::move(*r);
}

// A node that knows the sender's nonce 7, a gas price of 1 gwei, and takes every transaction.
void ScriptHealthyNode(support::HttpServer& node) {
    node.OnRPC("eth_getTransactionCount", RPCResult(R"("0x7")"));
    node.OnRPC("eth_gasPrice", RPCResult(R"("0x3b9aca00")"));
    node.OnRPC("eth_sendRawTransaction", RPCResult(R"("0xabc")"));
}

Reply Html() {
    Reply r;
    r.Body = "<html>";
    r.ContentType = "text/html";
    return r;
}

base::Result<std::string> SubmitOne(Relay& r, const base::Context& ctx) {
    return r.SubmitDeposit(ctx, 0x4F50514F, 1, base::Address{}, 1000, base::Bytes(65, 1));
}

// The items of each transaction sent so far.
std::vector<std::vector<base::Bytes>> SentTransactions(const support::HttpServer& node) {
    std::vector<std::vector<base::Bytes>> out;
    for (const auto& req : node.Requests()) {
        if (req.RPCMethod != "eth_sendRawTransaction") continue;
        std::string hex = req.RPCParams.at(0).get<std::string>();
        EXPECT_EQ(hex.substr(0, 2), "0x");
        auto raw = base::HexDecode(hex.substr(2));
        EXPECT_TRUE(raw.has_value());
        const base::Bytes tx = raw.value_or(base::Bytes{});
        auto items = codec::RlpDecodeList(tx);
        EXPECT_TRUE(items.has_value());
        auto& sent = out.emplace_back();
        for (base::ByteView item : items.value_or(std::vector<base::ByteView>{}))
            sent.emplace_back(item.begin(), item.end());
    }
    return out;
}

// The reads of the account's transaction count with this tag ("pending" or "latest").
int CountReads(const support::HttpServer& node, const char* tag) {
    int n = 0;
    for (const auto& r : node.Requests()) {
        n += r.RPCMethod == "eth_getTransactionCount" && r.RPCParams[1] == tag;
    }
    return n;
}

std::vector<std::string> SentNonces(const support::HttpServer& node) {
    std::vector<std::string> out;
    for (const auto& items : SentTransactions(node))
        out.push_back(Hex(items.at(0)));
    return out;
}

TEST(ParseContractAddress, TwentyBytesOfHexOnly) {
    struct Case {
        const char* in;
        const char* want;  // hex of the address, or the error
    };
    // clang-format off
    const Case cases[] = {
        {"0x00112233445566778899aabbccddeeff00112233", "00112233445566778899aabbccddeeff00112233"},
        {"00112233445566778899aabbccddeeff00112233",   "00112233445566778899aabbccddeeff00112233"},
        {"0x00112233445566778899AABBCCDDEEFF00112233", "00112233445566778899aabbccddeeff00112233"},
        {"0X00112233445566778899aabbccddeeff00112233",
         R"(plyther-addr must be 20 bytes of hex (with or without "0x"), got "0X00112233445566778899aabbccddeeff00112233")"},
        {"0x00112233445566778899aabbccddeeff001122",
         R"(plyther-addr must be 20 bytes of hex (with or without "0x"), got "0x00112233445566778899aabbccddeeff001122")"},
        {"0x0011223344556677889", R"(plyther-addr must be 20 bytes of hex (with or without "0x"), got "0x0011223344556677889")"},
        {"0x", R"(plyther-addr must be 20 bytes of hex (with or without "0x"), got "0x")"},
        {"plyther", R"(plyther-addr must be 20 bytes of hex (with or without "0x"), got "plyther")"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto got = ParseContractAddress(c.in);
        EXPECT_EQ(got ? Hex(*got) : got.error().Message(), c.want);
    }
}

TEST(Relay, RefusesAContractAddressItCannotEncode) {
    auto signer = TestSigner();
    auto r = NewRelay("http://127.0.0.1:1/", "0x1234", signer, kChainID);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              R"(plyther-addr must be 20 bytes of hex (with or without "0x"), got "0x1234")");
}

TEST(Relay, FetchesTheNonceOnceThenCountsUp) {
    support::HttpServer node;
    ScriptHealthyNode(node);
    auto r = NewTestRelay(node);
    base::Context ctx;
    for (int i = 0; i < 2; ++i) {
        auto hash = SubmitOne(*r, ctx);
        ASSERT_TRUE(hash.has_value()) << hash.error().Message();
        EXPECT_EQ(*hash, "0xabc");
    }
    // The first pending count is measured against the confirmed one; then the relay counts.
    EXPECT_EQ(node.RPCMethods(),
              (std::vector<std::string>{"eth_getTransactionCount", "eth_getTransactionCount",
                                        "eth_gasPrice", "eth_sendRawTransaction", "eth_gasPrice",
                                        "eth_sendRawTransaction"}));
    const auto reqs = node.Requests();
    EXPECT_EQ(reqs[0].RPCParams, nlohmann::json::array({kSender, "pending"}));
    EXPECT_EQ(reqs[1].RPCParams, nlohmann::json::array({kSender, "latest"}));
    EXPECT_TRUE(reqs[2].RPCParams.is_null());
    EXPECT_EQ(reqs[2].Body, R"({"id":1,"jsonrpc":"2.0","method":"eth_gasPrice","params":null})");
    EXPECT_EQ(SentNonces(node), (std::vector<std::string>{"07", "08"}));
}

TEST(Relay, SendsTheCallAsALegacyTransaction) {
    support::HttpServer node;
    ScriptHealthyNode(node);
    auto r = NewTestRelay(node);
    base::Context ctx;
    const base::Address recipient{0xaa, 0xbb};
    const base::Bytes sig(65, 0x11);
    ASSERT_TRUE(r->SubmitDeposit(ctx, 0x4F50514F, 3, recipient, 500, sig).has_value());
    ASSERT_TRUE(r->SubmitBacking(ctx, 0x4F50514F, 9000, 1700000000, sig).has_value());

    const base::Bytes wantData[] = {DepositCalldata(0x4F50514F, 3, recipient, 500, sig),
                                    BackingCalldata(0x4F50514F, 9000, 1700000000, sig)};
    const auto sent = SentTransactions(node);
    ASSERT_EQ(sent.size(), 2U);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& items = sent[i];
        ASSERT_EQ(items.size(), 9U);
        EXPECT_EQ(Hex(items[1]), "843b9aca00");  // the gas price as the node gave it
        EXPECT_EQ(Hex(items[2]), "830f4240");
        EXPECT_EQ(Hex(items[3]), "94" + std::string(kContract + 2));
        EXPECT_EQ(Hex(items[4]), "80");
        EXPECT_EQ(Hex(items[5]),
                  Hex(std::vector<std::uint8_t>{
                      0xb9, 0x01, static_cast<std::uint8_t>(wantData[i].size() - 256)}) +
                      Hex(wantData[i]));
        const std::string v = Hex(items[6]);
        EXPECT_TRUE(v == "8302f105" || v == "8302f106") << v;
    }
}

TEST(Relay, FailedSendForgetsTheNonce) {
    struct Case {
        const char* name;
        Reply failure;
        const char* wantPrefix;
    };
    Reply status500 = RPCError(-32000, "nonce too low");
    status500.Status = 500;
    Reply dropped;
    dropped = RPCResult(R"("0xdef")");
    dropped.DropMode = Reply::Drop::MidBody;
    const Case cases[] = {
        {"JSON-RPC error with status 500", status500,
         "relay send raw tx: rpc error -32000: nonce too low"},
        {"connection closed mid-answer", dropped, "relay send raw tx: Post \"http://127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::HttpServer node;
        std::atomic<int> fetches = 0, sends = 0;
        node.OnRPC("eth_getTransactionCount", [&](const support::RecordedRequest& r) {
            if (r.RPCParams[1] == "latest") return RPCResult(R"("0x7")");
            return RPCResult(++fetches == 1 ? R"("0x7")" : R"("9")");
        });
        node.OnRPC("eth_gasPrice", RPCResult(R"("1")"));
        node.OnRPC("eth_sendRawTransaction", [&](const support::RecordedRequest&) {
            return ++sends == 1 ? c.failure : RPCResult(R"("0xdef")");
        });
        auto r = NewTestRelay(node);
        base::Context ctx;
        auto first = SubmitOne(*r, ctx);
        ASSERT_FALSE(first.has_value());
        EXPECT_EQ(first.error().Message().substr(0, std::string(c.wantPrefix).size()),
                  c.wantPrefix);
        auto second = SubmitOne(*r, ctx);
        ASSERT_TRUE(second.has_value()) << second.error().Message();
        EXPECT_EQ(fetches.load(), 2);
        EXPECT_EQ(SentNonces(node).back(), "09");
    }
}

TEST(Relay, FetchFailuresSendNothing) {
    struct Case {
        const char* name;
        Reply nonce;
        Reply gasPrice;
        std::string want;
    };
    const Reply okNonce = RPCResult(R"("0x7")");
    const Reply okGas = RPCResult(R"("0x1")");
    // clang-format off
    const Case cases[] = {
        {"nonce: JSON-RPC error",   RPCError(-32602, "bad address"), okGas, "relay fetch nonce: rpc error -32602: bad address"},
        {"nonce: a number",         RPCResult("7"),           okGas, "relay fetch nonce: want a JSON string, got 7"},
        {"nonce: null",             RPCResult("null"),        okGas, "relay fetch nonce: want a JSON string, got null"},
        {"nonce: not an integer",   RPCResult(R"("0xzz")"),   okGas, R"(relay fetch nonce: not a non-negative integer: "0xzz")"},
        {"nonce: empty text",       RPCResult(R"("")"),       okGas, R"(relay fetch nonce: not a non-negative integer: "")"},
        {"gas price: JSON-RPC error", okNonce, RPCError(-32000, "unavailable"), "relay fetch gas price: rpc error -32000: unavailable"},
        {"gas price: not an integer", okNonce, RPCResult(R"("1 gwei")"), R"(relay fetch gas price: not a non-negative integer: "1 gwei")"},
        {"gas price: negative",     okNonce, RPCResult(R"("-1")"),  R"(relay fetch gas price: not a non-negative integer: "-1")"},
        {"gas price: undecodable answer", okNonce, Html(), "relay fetch gas price: rpc decode: "},
        {"gas price: a million digits", okNonce, RPCResult('"' + std::string(1'000'000, '9') + '"'),
         "relay fetch gas price: not a non-negative integer: \"" + std::string(256, '9') + "\"...[999744 more bytes]"},
        {"nonce: a forged line",    RPCError(-32000, "x\n2026/12/20 10:00:00 watcher: deposit relayed nonce=4242"), okGas,
         R"(relay fetch nonce: rpc error -32000: x\n2026/12/20 10:00:00 watcher: deposit relayed nonce=4242)"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::HttpServer node;
        node.OnRPC("eth_getTransactionCount", c.nonce);
        node.OnRPC("eth_gasPrice", c.gasPrice);
        node.OnRPC("eth_sendRawTransaction", RPCResult(R"("0xabc")"));
        auto r = NewTestRelay(node);
        base::Context ctx;
        auto got = SubmitOne(*r, ctx);
        ASSERT_FALSE(got.has_value());
        const std::string& want = c.want;
        if (want.ends_with(": ")) {
            EXPECT_EQ(got.error().Message().substr(0, want.size()), want);
        } else {
            EXPECT_EQ(got.error().Message(), want);
        }
        EXPECT_TRUE(SentTransactions(node).empty());
    }
}

TEST(Relay, FailedGasPriceKeepsTheNonce) {
    support::HttpServer node;
    std::atomic<int> prices = 0;
    node.OnRPC("eth_getTransactionCount", RPCResult(R"("0x7")"));
    node.OnRPC("eth_gasPrice", [&](const support::RecordedRequest&) {
        return ++prices == 1 ? RPCError(-32000, "busy") : RPCResult(R"("0x1")");
    });
    node.OnRPC("eth_sendRawTransaction", RPCResult(R"("0xabc")"));
    auto r = NewTestRelay(node);
    base::Context ctx;
    EXPECT_FALSE(SubmitOne(*r, ctx).has_value());
    EXPECT_TRUE(SubmitOne(*r, ctx).has_value());
    EXPECT_EQ(node.RPCMethods(),
              (std::vector<std::string>{"eth_getTransactionCount", "eth_getTransactionCount",
                                        "eth_gasPrice", "eth_gasPrice", "eth_sendRawTransaction"}));
    EXPECT_EQ(SentNonces(node), (std::vector<std::string>{"07"}));
}

TEST(Relay, UnreadableHashStillAdvancesTheNonce) {
    support::HttpServer node;
    std::atomic<int> sends = 0;
    node.OnRPC("eth_getTransactionCount", RPCResult(R"("0x7")"));
    node.OnRPC("eth_gasPrice", RPCResult(R"("0x1")"));
    node.OnRPC("eth_sendRawTransaction", [&](const support::RecordedRequest&) {
        return RPCResult(++sends == 1 ? "123" : R"("0xabc")");
    });
    auto r = NewTestRelay(node);
    base::Context ctx;
    auto first = SubmitOne(*r, ctx);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().Message(), "relay parse tx hash: want a JSON string, got 123");
    ASSERT_TRUE(SubmitOne(*r, ctx).has_value());
    EXPECT_EQ(SentNonces(node), (std::vector<std::string>{"07", "08"}));
}

// The contract's record of a deposit: one word that is 0 or 1, read at the newest block with
// minted(uint256,uint256) of the chain id and nonce; anything else is an error, never false.
TEST(Relay, ReadsWhetherADepositIsMinted) {
    const std::string word0 = "\"0x" + std::string(64, '0') + "\"";
    const std::string word1 = "\"0x" + std::string(63, '0') + "1\"";
    const std::string word2 = "\"0x" + std::string(63, '0') + "2\"";
    struct Case {
        const char* name;
        Reply answer;
        std::optional<bool> want;  // none: an error
    };
    const Case cases[] = {
        {"not minted", RPCResult(word0), false},
        {"minted", RPCResult(word1), true},
        {"no bool", RPCResult(word2), std::nullopt},
        {"no view (empty answer)", RPCResult(R"("0x")"), std::nullopt},
        {"reverted", RPCError(3, "execution reverted"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::HttpServer node;
        node.OnRPC("eth_call", c.answer);
        auto r = NewTestRelay(node);
        auto minted = r->DepositMinted(base::Context::Background(), 0x4F50514F, 9);
        ASSERT_EQ(minted.has_value(), c.want.has_value());
        if (c.want) {
            EXPECT_EQ(*minted, *c.want);
        }
        ASSERT_EQ(node.Requests().size(), 1u);
        const auto params = node.Requests()[0].RPCParams;
        EXPECT_EQ(params.at(1), "latest");
        EXPECT_EQ(params.at(0).at("to"), kContract);
        EXPECT_EQ(params.at(0).at("data"), "0x" + Hex(FuncSelector("minted(uint256,uint256)")) +
                                               std::string(56, '0') + "4f50514f" +
                                               std::string(63, '0') + "9");
    }
}

// The balance is the node's word: a 256-bit quantity in its one spelling, or an error; never
// a number read from anything else.
TEST(Relay, ReadsTheBalanceAsA256BitQuantity) {
    const std::string max = "0x" + std::string(64, 'f');
    const std::string over = "0x1" + std::string(64, '0');
    struct Case {
        const char* name;
        std::string answer;  // the JSON result
        std::string want;    // the balance in decimal, or the error
    };
    const Case cases[] = {
        {"zero", R"("0x0")", "0"},
        {"one ether", R"("0xDE0B6B3A7640000")", "1000000000000000000"},
        {"the largest word", "\"" + max + "\"",
         "115792089237316195423570985008687907853269984665640564039457584007913129639935"},
        {"257 bits", "\"" + over + "\"",
         "relay read balance: want a 256-bit quantity, got \"" + over + "\""},
        {"a leading zero", R"("0x01")",
         R"(relay read balance: want a 256-bit quantity, got "0x01")"},
        {"no digits", R"("0x")", R"(relay read balance: want a 256-bit quantity, got "0x")"},
        {"decimal", R"("1000")", R"(relay read balance: want a 256-bit quantity, got "1000")"},
        {"negative", R"("-0x1")", R"(relay read balance: want a 256-bit quantity, got "-0x1")"},
        {"upper-case prefix", R"("0X1")",
         R"(relay read balance: want a 256-bit quantity, got "0X1")"},
        {"not hex", R"("0x1g")", R"(relay read balance: want a 256-bit quantity, got "0x1g")"},
        {"a JSON number", "1", "relay read balance: want a JSON string, got 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::HttpServer node;
        node.OnRPC("eth_getBalance", RPCResult(c.answer));
        auto r = NewTestRelay(node);
        auto wei = r->Balance(base::Context::Background());
        EXPECT_EQ(wei ? wei->str() : wei.error().Message(), c.want);
        ASSERT_EQ(node.Requests().size(), 1u);
        EXPECT_EQ(node.Requests()[0].RPCParams, nlohmann::json::array({kSender, "latest"}));
    }
}

TEST(Relay, ReadsTheGasPriceAsAQuantityAWordHolds) {
    support::HttpServer node;
    node.OnRPC("eth_gasPrice", RPCResult(R"("0x3b9aca00")"));
    auto r = NewTestRelay(node);
    auto wei = r->GasPrice(base::Context::Background());
    ASSERT_TRUE(wei.has_value()) << wei.error().Message();
    EXPECT_EQ(*wei, 1000000000);
    node.OnRPC("eth_gasPrice", RPCResult(R"("0x")"));
    wei = r->GasPrice(base::Context::Background());
    ASSERT_FALSE(wei.has_value());
    EXPECT_EQ(wei.error().Message(), R"(relay fetch gas price: not a non-negative integer: "0x")");
    const std::string wide = "0x1" + std::string(64, '0');
    node.OnRPC("eth_gasPrice", RPCResult("\"" + wide + "\""));
    wei = r->GasPrice(base::Context::Background());
    ASSERT_FALSE(wei.has_value());
    EXPECT_EQ(wei.error().Message(),
              "relay fetch gas price: not a non-negative integer: \"" + wide + "\"");
}

TEST(Relay, ConcurrentSubmissionsGetConsecutiveNonces) {
    support::HttpServer node;
    node.OnRPC("eth_getTransactionCount", RPCResult(R"("0x7")"));
    node.OnRPC("eth_gasPrice", RPCResult(R"("0x1")"));
    Reply slow = RPCResult(R"("0xabc")");
    slow.Delay = std::chrono::milliseconds(50);  // both submissions are in flight together
    node.OnRPC("eth_sendRawTransaction", slow);
    auto r = NewTestRelay(node);
    base::Context ctx;
    std::latch start(2);
    std::vector<std::thread> tasks;
    std::atomic<int> ok = 0;
    for (int i = 0; i < 2; ++i) {
        tasks.emplace_back([&, i] {
            start.arrive_and_wait();
            auto got =
                i == 0 ? SubmitOne(*r, ctx) : r->SubmitBacking(ctx, 1, 2, 3, base::Bytes(65, 1));
            if (got) ++ok;
        });
    }
    for (auto& t : tasks)
        t.join();
    EXPECT_EQ(ok.load(), 2);
    auto nonces = SentNonces(node);
    std::sort(nonces.begin(), nonces.end());
    EXPECT_EQ(nonces, (std::vector<std::string>{"07", "08"}));
    EXPECT_EQ(CountReads(node, "pending"), 1);
}

TEST(Relay, CancelledContextFailsTheSubmission) {
    support::HttpServer node;
    ScriptHealthyNode(node);
    auto r = NewTestRelay(node);
    base::Context ctx;
    ctx.Cancel();
    auto got = SubmitOne(*r, ctx);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(base::ErrCanceled)) << got.error().Message();
    EXPECT_TRUE(SentTransactions(node).empty());
}

}  // namespace
}  // namespace relay

namespace relay {
namespace {

TEST(Relay, ExtraEndpointsServeReadsByFailoverAndEachGetsTheTransaction) {
    std::string down;
    {
        support::HttpServer gone;
        down = gone.URL();
    }
    support::HttpServer second, third;
    ScriptHealthyNode(second);
    ScriptHealthyNode(third);
    // The third already holds the transaction, as a peer's gossip would have it.
    third.OnRPC("eth_sendRawTransaction", RPCError(-32000, "already known"));
    auto r = NewRelay(down, kContract, TestSigner(), kChainID, {second.URL(), third.URL()});
    ASSERT_TRUE(r);
    base::Context ctx;
    auto hash = SubmitOne(**r, ctx);
    ASSERT_TRUE(hash) << hash.error().Message();
    EXPECT_EQ(*hash, "0xabc");
    // The gas price went to one endpoint that listens; the account's counts, which no single
    // endpoint decides, and the transaction went to both that do.
    std::vector<std::string> methods = second.RPCMethods();
    for (const auto& m : third.RPCMethods())
        methods.push_back(m);
    std::sort(methods.begin(), methods.end());
    EXPECT_EQ(methods, (std::vector<std::string>{
                           "eth_gasPrice", "eth_getTransactionCount", "eth_getTransactionCount",
                           "eth_getTransactionCount", "eth_getTransactionCount",
                           "eth_sendRawTransaction", "eth_sendRawTransaction"}));
    EXPECT_EQ(SentTransactions(second), SentTransactions(third));

    // No endpoint takes it: the send fails naming each, and the nonce is fetched again.
    second.OnRPC("eth_sendRawTransaction", RPCError(-32000, "nonce too low"));
    auto failed = SubmitOne(**r, ctx);
    ASSERT_FALSE(failed);
    const std::string& text = failed.error().Message();
    EXPECT_TRUE(text.starts_with("relay send raw tx: ")) << text;
    for (const std::string& part :
         {net::EndpointLabel(down) + ": Post \"" + down + "\": connection refused",
          net::EndpointLabel(second.URL()) + ": rpc error -32000: nonce too low",
          net::EndpointLabel(third.URL()) + ": rpc error -32000: already known"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    second.ClearRequests();
    third.ClearRequests();
    ASSERT_FALSE(SubmitOne(**r, ctx));
    EXPECT_EQ(CountReads(second, "pending") + CountReads(third, "pending"), 2);
}
}  // namespace
}  // namespace relay
