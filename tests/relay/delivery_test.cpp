// Durable delivery's side of the relay against a scripted node: transactions built before
// they are sent, the node's answers sorted, receipts read.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/log.h"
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

std::shared_ptr<const signer::Signer> txSigner() {
    return std::make_shared<const signer::Signer>(
        signer::NewSigner(support::SpacedHex(support::kTestKeyHex)).value());
}

std::unique_ptr<Relay> newRelay(const support::HttpServer& node) {
    return NewRelay(node.URL(), "0x00112233445566778899aabbccddeeff00112233", txSigner(), 96369)
        .value();
}

// The log lines written while it lives.
class LogLines {
public:
    LogLines() {
        old_ = base::SetLogSink([this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    ~LogLines() { base::SetLogSink(std::move(old_)); }
    int Count(std::string_view part) {
        std::lock_guard lock(mu_);
        return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
            return l.find(part) != std::string::npos;
        }));
    }

private:
    base::LogSink old_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};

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
        for (const auto& q : node.Requests())
            counts += q.RPCMethod == "eth_getTransactionCount" && q.RPCParams[1] == "pending";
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
    const std::string asked = "0x" + std::string(64, 'a');
    const std::string of = R"({"transactionHash":")" + asked + R"(",)";
    const std::string ofUpper = R"({"transactionHash":"0x)" + std::string(64, 'A') + R"(",)";
    const std::string ofOther = R"({"transactionHash":"0x)" + std::string(64, 'b') + R"(",)";
    const std::string blockHash = "0x" + std::string(64, 'c');
    const std::string in5 = R"("blockNumber":"0x5","blockHash":")" + blockHash + R"(")";
    // clang-format off
    const ReceiptCase cases[] = {
        {"not mined", "null", "none"},
        {"status 1", of + R"("status":"0x1",)" + in5 + "}", "succeeded"},
        {"status 0", of + R"("status":"0x0",)" + in5 + "}", "failed"},
        {"the hash in capitals", ofUpper + R"("status":"0x1",)" + in5 + "}", "succeeded"},
        {"another transaction's receipt", ofOther + R"("status":"0x1",)" + in5 + "}", "none"},
        {"a receipt naming none", R"({"status":"0x1",)" + in5 + "}", "none"},
        {"no status", of + in5 + "}", "relay parse receipt: no status"},
        {"no block hash", of + R"("status":"0x1","blockNumber":"0x5"})", "relay parse receipt: no block"},
        {"a short block hash", of + R"("status":"0x1","blockNumber":"0x5","blockHash":"0xcc"})", "relay parse receipt: block hash \"0xcc\""},
        {"status 2", of + R"("status":"0x2"})", "relay parse receipt: status \"0x2\": neither success nor failure"},
        {"not an object", "[1]", "relay parse receipt: not an object"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::HttpServer node;
        node.OnRPC("eth_getTransactionReceipt", RPCResult(c.result));
        auto r = newRelay(node);
        auto got = r->Receipt(base::Context::Background(), asked);
        std::string text = !got                                  ? got.error().Message()
                           : !*got                               ? "none"
                           : **got == ReceiptOutcome::kSucceeded ? "succeeded"
                                                                 : "failed";
        EXPECT_EQ(text, c.want);
        if (!got && c.want.find("status \"0x2\"") != std::string::npos) {
            EXPECT_TRUE(got.error().Is(ErrReceiptStatus));
        }
        auto inBlock = r->ReceiptInBlock(base::Context::Background(), asked);
        if (got && *got) {
            ASSERT_TRUE(inBlock && *inBlock && (*inBlock)->Block);
            EXPECT_EQ(*(*inBlock)->Block, (MinedIn{5, blockHash}));
        }
        EXPECT_EQ(node.Requests().at(0).RPCParams,
                  nlohmann::json::array({"0x" + std::string(64, 'a')}));
    }
}

struct TxCase {
    const char* name;
    std::string result;
    std::string
        want;  // "to the contract <input hex>", "elsewhere <input hex>", "none" or the error
};

// A transaction read for a co-signer's announcement: what it calls, bounded in size, and only
// the one asked for.
TEST(RelayDelivery, ReadsTransactions) {
    const std::string asked = "0x" + std::string(64, 'a');
    const std::string of = R"({"hash":")" + asked + R"(",)";
    const std::string toContract = R"("to":"0x00112233445566778899aabbccddeeff00112233",)";
    const std::string toOther = R"("to":"0x)" + std::string(40, '1') + R"(",)";
    const std::string longInput = "0x" + std::string(2 * (kMaxChainTxInput + 1), '0');
    // clang-format off
    const TxCase cases[] = {
        {"unknown", "null", "none"},
        {"to the contract", of + toContract + R"("input":"0xa9059cbb"})", "to the contract a9059cbb"},
        {"the hash in capitals", R"({"hash":"0x)" + std::string(64, 'A') + R"(",)" + toContract + R"("input":"0x"})", "to the contract "},
        {"to another address", of + toOther + R"("input":"0x01"})", "elsewhere 01"},
        {"a contract creation", of + R"("to":null,"input":"0x01"})", "elsewhere 01"},
        {"another transaction", R"({"hash":"0x)" + std::string(64, 'b') + R"(",)" + toContract + R"("input":"0x"})", "relay parse tx: the answer names another transaction"},
        {"no hash", "{" + toContract + R"("input":"0x"})", "relay parse tx: the answer names another transaction"},
        {"a short recipient", of + R"("to":"0x0011","input":"0x"})", "relay parse tx: recipient is not 20 bytes"},
        {"no input", of + toContract.substr(0, toContract.size() - 1) + "}", "relay parse tx: no input"},
        {"input not hex", of + toContract + R"("input":"0xzz"})", "relay parse tx: input is not hex of at most 4096 bytes"},
        {"input too long", of + toContract + R"("input":")" + longInput + R"("})", "relay parse tx: input is not hex of at most 4096 bytes"},
        {"not an object", "[1]", "relay parse tx: not an object"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::HttpServer node;
        node.OnRPC("eth_getTransactionByHash", RPCResult(c.result));
        auto got = newRelay(node)->TransactionByHash(base::Context::Background(), asked);
        std::string text = !got    ? got.error().Message()
                           : !*got ? "none"
                                   : ((*got)->ToContract ? "to the contract " : "elsewhere ") +
                                         base::HexEncode((*got)->Input);
        EXPECT_EQ(text, c.want);
        EXPECT_EQ(node.Requests().at(0).RPCParams, nlohmann::json::array({asked}));
    }
}

// An endpoint whose transaction counts are scripted by tag, one answer per read, the last
// repeated.
support::Handler counts(std::vector<std::string> pending, std::vector<std::string> latest) {
    auto state = std::make_shared<std::pair<std::vector<std::string>, std::vector<std::string>>>(
        std::move(pending), std::move(latest));
    auto mu = std::make_shared<std::mutex>();
    return [state, mu](const support::RecordedRequest& r) {
        std::lock_guard lock(*mu);
        auto& answers = r.RPCParams[1] == "latest" ? state->second : state->first;
        std::string next = answers.front();
        if (answers.size() > 1) answers.erase(answers.begin());
        return RPCResult("\"" + next + "\"");
    };
}

constexpr const char* k2To63 = "0x8000000000000000";

struct NonceCase {
    const char* name;
    std::vector<std::string> pending, latest;  // the first endpoint's answers
    std::vector<std::string> otherPending;     // a second endpoint's, when given
    std::vector<std::string> wantBuilds;       // each build's nonce, or its error
    int wantWarnings;
};

TEST(RelayNonce, NoSingleAnswerPushesTheNonceAway) {
    // clang-format off
    const NonceCase cases[] = {
        {"the truth", {"0x7"}, {"0x7"}, {}, {"7", "8"}, 0},
        {"2^63 once, then the truth", {k2To63, "0x7"}, {"0x7"}, {}, {"7", "8"}, 1},
        {"2^63 twice: this build fails, the next reads again", {k2To63, k2To63, "0x7"}, {"0x7"}, {},
         {"relay fetch nonce: pending nonce 9223372036854775808, confirmed 7: implausible account nonce", "7"}, 2},
        {"a confirmed count above the pending one", {"0x7"}, {k2To63, "0x7"}, {}, {"7", "8"}, 1},
        {"a count beyond 64 bits", {"0x10000000000000000"}, {"0x7"}, {},
         {"relay fetch nonce: count \"0x10000000000000000\" does not fit in 64 bits"}, 0},
        {"pending transactions the relay did not number", {"0x407"}, {"0x7"}, {}, {"1031"}, 0},
        {"one more than those is too far", {"0x408", "0x7"}, {"0x7"}, {}, {"7"}, 1},
        {"the lowest of two endpoints", {k2To63}, {"0x7"}, {"0x7"}, {"7", "8"}, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        support::HttpServer node, other;
        for (auto* n : {&node, &other}) {
            n->OnRPC("eth_gasPrice", RPCResult(R"("0x64")"));
        }
        node.OnRPC("eth_getTransactionCount", counts(c.pending, c.latest));
        std::vector<std::string> extra;
        if (!c.otherPending.empty()) {
            other.OnRPC("eth_getTransactionCount", counts(c.otherPending, c.latest));
            extra.push_back(other.URL());
        }
        auto r = NewRelay(node.URL(), "0x00112233445566778899aabbccddeeff00112233", txSigner(),
                          96369, extra)
                     .value();
        std::vector<std::string> got;
        for (std::size_t i = 0; i < c.wantBuilds.size(); ++i) {
            auto b = build(*r);
            got.push_back(b ? std::to_string(b->Nonce) : b.error().Message());
            if (!b && b.error().Message().find("implausible") != std::string::npos) {
                EXPECT_TRUE(b.error().Is(ErrImplausibleNonce));
            }
        }
        EXPECT_EQ(got, c.wantBuilds);
        EXPECT_EQ(log.Count("relay: WARNING \u2014 account nonce "), c.wantWarnings);
    }
}

TEST(RelayNonce, AJumpAwayFromTheLastKnownNonceIsRefused) {
    LogLines log;
    support::HttpServer node;
    node.OnRPC("eth_gasPrice", RPCResult(R"("0x64")"));
    // Known at 7 and 8; after a failed send the node claims 2^63 while 7 stays confirmed.
    node.OnRPC("eth_getTransactionCount", counts({"0x7", k2To63, k2To63, "0x9"}, {"0x7"}));
    node.OnRPC("eth_sendRawTransaction", RPCError(-32000, "insufficient funds"));
    auto r = newRelay(node);
    EXPECT_EQ(build(*r)->Nonce, 7u);
    auto tx = build(*r).value();
    EXPECT_EQ(tx.Nonce, 8u);
    EXPECT_EQ(r->Send(base::Context::Background(), tx).Answer, SendAnswer::kRefused);
    auto refused = build(*r);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrImplausibleNonce));
    EXPECT_EQ(log.Count("relay: WARNING \u2014 account nonce 9223372036854775808 refused "
                        "(confirmed 7, last known 9)"),
              2);
    EXPECT_EQ(build(*r)->Nonce, 9u);
    EXPECT_EQ(r->ConfirmedNonce(base::Context::Background()).value(), 7u);
}

}  // namespace
}  // namespace relay
