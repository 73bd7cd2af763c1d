// Durable delivery's side of the relay against a scripted node: transactions built before
// they are sent, the node's answers sorted, receipts read.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/bytes.h"
#include "crypto/keccak.h"
#include "relay/relay.h"
#include "support/hex.h"
#include "support/http_server.h"
#include "support/test_keys.h"

namespace relay {
namespace {

using support::Reply;
using support::RPCError;
using support::RPCResult;

std::unique_ptr<Relay> newRelay(const support::HttpServer& node) {
    auto signer = std::make_shared<const signer::Signer>(
        signer::NewSigner(support::SpacedHex(support::kTestKeyHex)).value());
    return NewRelay(node.URL(), "0x00112233445566778899aabbccddeeff00112233", signer, 96369)
        .value();
}

base::Result<BuiltTx> build(Relay& r, const TxPricing& pricing = {}) {
    return r.BuildDeposit(base::Context::Background(), 0x4F50514F, 1, base::Address{}, 1000,
                          base::Bytes(65, 1), pricing);
}

TEST(RelayDelivery, BuildsWithoutSendingAndHashesTheSignedBytes) {
    support::HttpServer node;
    node.OnRPC("eth_getTransactionCount", RPCResult(R"("0x7")"));
    node.OnRPC("eth_gasPrice", RPCResult(R"("0x64")"));
    auto r = newRelay(node);
    auto a = build(*r);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->Nonce, 7u);
    EXPECT_EQ(a->GasPrice, 100);
    EXPECT_EQ(a->Hash, "0x" + base::HexEncode(crypto::Keccak256({a->Signed})));
    auto b = build(*r);  // the next fresh build takes the next nonce
    EXPECT_EQ(b->Nonce, 8u);
    // A replacement keeps its nonce, takes the higher of its floor and the node's price, and
    // leaves the fresh count alone.
    auto c = build(*r, {7, 113, std::nullopt});
    EXPECT_EQ(c->Nonce, 7u);
    EXPECT_EQ(c->GasPrice, 113);
    auto d = build(*r, {7, 50, std::nullopt});
    EXPECT_EQ(d->GasPrice, 100);
    auto capped = build(*r, {7, 113, base::BigInt(112)});
    ASSERT_FALSE(capped);
    EXPECT_TRUE(capped.error().Is(ErrGasPriceCapped));
    EXPECT_EQ(capped.error().Message(), "relay: gas price 113 (cap 112): above -max-gas-price");
    EXPECT_EQ(build(*r)->Nonce, 9u);
    for (const auto& m : node.RPCMethods())
        EXPECT_NE(m, "eth_sendRawTransaction");
}

struct AnswerCase {
    const char* name;
    Reply reply;
    SendAnswer want;
};

TEST(RelayDelivery, SortsTheNodesAnswers) {
    // clang-format off
    const AnswerCase cases[] = {
        {"a hash", RPCResult(R"("0xabc")"), SendAnswer::kAccepted},
        {"already known", RPCError(-32000, "already known"), SendAnswer::kAccepted},
        {"already imported", RPCError(-32003, "transaction already imported"), SendAnswer::kAccepted},
        {"nonce too low", RPCError(-32000, "nonce too low: address 0x2c75..., tx: 7 state: 9"), SendAnswer::kNonceTooLow},
        {"nonce too low, other case", RPCError(-32003, "Nonce too low"), SendAnswer::kNonceTooLow},
        {"replacement underpriced", RPCError(-32000, "replacement transaction underpriced"), SendAnswer::kUnderpriced},
        {"below the pool's price", RPCError(-32000, "transaction underpriced"), SendAnswer::kRefused},
        {"no funds", RPCError(-32000, "insufficient funds for gas * price + value"), SendAnswer::kRefused},
        {"an HTML error page", Reply::Text("<html>bad gateway</html>", 502), SendAnswer::kUnknown},
        {"connection cut mid-answer", RPCResult(R"("0xabc")").Dropped(Reply::Drop::MidBody), SendAnswer::kUnknown},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::HttpServer node;
        node.OnRPC("eth_getTransactionCount", RPCResult(R"("0x7")"));
        node.OnRPC("eth_gasPrice", RPCResult(R"("0x64")"));
        node.OnRPC("eth_sendRawTransaction", c.reply);
        auto r = newRelay(node);
        auto tx = build(*r).value();
        SendResult got = r->Send(base::Context::Background(), tx);
        EXPECT_EQ(got.Answer, c.want);
        EXPECT_EQ(got.Why.has_value(), c.want != SendAnswer::kAccepted);
        // Every failed send forgets the nonce: the next fresh build asks the node again.
        (void)build(*r);
        int counts = 0;
        for (const auto& m : node.RPCMethods())
            counts += m == "eth_getTransactionCount";
        EXPECT_EQ(counts, c.want == SendAnswer::kAccepted ? 1 : 2);
    }
}

struct TwoEndpointCase {
    const char* name;
    Reply a, b;
    SendAnswer want;
};

// With several endpoints the refusals come joined, each behind its endpoint's label; the
// answer is still read from their kinds.
TEST(RelayDelivery, SortsTheAnswersOfSeveralEndpoints) {
    const Reply low = RPCError(-32000, "nonce too low");
    const Reply funds = RPCError(-32000, "insufficient funds for gas * price + value");
    const Reply under = RPCError(-32000, "replacement transaction underpriced");
    const Reply html = Reply::Text("<html>bad gateway</html>", 502);
    // clang-format off
    const TwoEndpointCase cases[] = {
        {"both say nonce too low", low, low, SendAnswer::kNonceTooLow},
        {"one says nonce too low, one has no answer", html, low, SendAnswer::kNonceTooLow},
        {"one holds it already", low, RPCError(-32000, "already known"), SendAnswer::kAccepted},
        {"both underpriced", under, under, SendAnswer::kUnderpriced},
        {"underpriced, one has no answer", under, html, SendAnswer::kUnknown},
        {"no funds on both", funds, funds, SendAnswer::kRefused},
        {"no funds, one has no answer", funds, html, SendAnswer::kUnknown},
    };
    // clang-format on
    auto signer = std::make_shared<const signer::Signer>(
        signer::NewSigner(support::SpacedHex(support::kTestKeyHex)).value());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::HttpServer a, b;
        for (auto* node : {&a, &b}) {
            node->OnRPC("eth_getTransactionCount", RPCResult(R"("0x7")"));
            node->OnRPC("eth_gasPrice", RPCResult(R"("0x64")"));
        }
        a.OnRPC("eth_sendRawTransaction", c.a);
        b.OnRPC("eth_sendRawTransaction", c.b);
        auto r = NewRelay(a.URL(), "0x00112233445566778899aabbccddeeff00112233", signer, 96369,
                          {b.URL()})
                     .value();
        SendResult got = r->Send(base::Context::Background(), build(*r).value());
        EXPECT_EQ(got.Answer, c.want);
        if (got.Why) {
            EXPECT_TRUE(got.Why->Message().starts_with("relay send raw tx: 127.0.0.1:"))
                << got.Why->Message();
        }
    }
}

struct ReceiptCase {
    const char* name;
    std::string result;
    std::string want;  // "none", "succeeded", "failed" or the error
};

TEST(RelayDelivery, ReadsReceipts) {
    // clang-format off
    const ReceiptCase cases[] = {
        {"not mined", "null", "none"},
        {"status 1", R"({"status":"0x1","blockNumber":"0x5"})", "succeeded"},
        {"status 0", R"({"status":"0x0","blockNumber":"0x5"})", "failed"},
        {"no status", R"({"blockNumber":"0x5"})", "relay parse receipt: no status"},
        {"status 2", R"({"status":"0x2"})", "relay parse receipt: status \"0x2\""},
        {"not an object", "[1]", "relay parse receipt: not an object"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::HttpServer node;
        node.OnRPC("eth_getTransactionReceipt", RPCResult(c.result));
        auto r = newRelay(node);
        auto got = r->Receipt(base::Context::Background(), "0x" + std::string(64, 'a'));
        std::string text = !got                                  ? got.error().Message()
                           : !*got                               ? "none"
                           : **got == ReceiptOutcome::kSucceeded ? "succeeded"
                                                                 : "failed";
        EXPECT_EQ(text, c.want);
        EXPECT_EQ(node.Requests().at(0).RPCParams,
                  nlohmann::json::array({"0x" + std::string(64, 'a')}));
    }
}

}  // namespace
}  // namespace relay
