#include "net/jsonrpc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "support/http_server.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct RequestCase {
    const char* name;
    const char* method;
    json params;
    const char* wantBody;
};

TEST(JsonRpcCall, SendsTheEnvelopeByteForByte) {
    // clang-format off
    const RequestCase cases[] = {
        {"no params is null", "opnet_blockNumber", nullptr,
         R"({"id":1,"jsonrpc":"2.0","method":"opnet_blockNumber","params":null})"},
        {"list with an object", "getSlot", json::array({{{"commitment", "confirmed"}}}),
         R"({"id":1,"jsonrpc":"2.0","method":"getSlot","params":[{"commitment":"confirmed"}]})"},
        {"members sorted by key", "opnet_call",
         json::array({{{"to", "0xab"}, {"data", "0xaf29611e"}}, "latest"}),
         R"({"id":1,"jsonrpc":"2.0","method":"opnet_call","params":[{"data":"0xaf29611e","to":"0xab"},"latest"]})"},
        {"html characters escaped", "m", json::array({"<a&b>"}),
         R"({"id":1,"jsonrpc":"2.0","method":"m","params":["\u003ca\u0026b\u003e"]})"},
    };
    // clang-format on
    support::HttpServer server;
    server.SetFallback([](const support::RecordedRequest&) { return support::RPCResult("1"); });
    net::HttpClient client(5s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.ClearRequests();
        auto got = net::JsonRpcCall(base::Context::Background(), client, server.URL("/rpc/v1"),
                                    c.method, c.params);
        ASSERT_TRUE(got) << got.error().Message();
        auto reqs = server.Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].Method, "POST");
        EXPECT_EQ(reqs[0].Target, "/rpc/v1");
        EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
        EXPECT_EQ(reqs[0].Body, c.wantBody);
    }
}

struct AnswerCase {
    const char* name;
    int status;
    std::string body;
    const char* wantResult;  // nullptr when an error is expected
    const char* wantError;
};

TEST(JsonRpcCall, DecodesAnswers) {
    // clang-format off
    const AnswerCase cases[] = {
        {"error object with status 500", 500, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"boom"}})",
         nullptr, "rpc error -32000: boom"},
        {"error object with status 200", 200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"boom"}})",
         nullptr, "rpc error -32000: boom"},
        {"error wins over result", 200, R"({"result":"0x1","error":{"code":3,"message":"x"}})",
         nullptr, "rpc error 3: x"},
        {"html page", 200, "<html><body>502</body></html>",
         nullptr, "rpc decode: invalid character '<' at offset 0"},
        {"empty body", 200, "", nullptr, "rpc decode: unexpected end of JSON input"},
        {"error null beside result", 200, R"({"error":null,"result":"0x2"})", R"("0x2")", nullptr},
        {"empty error object", 200, R"({"error":{}})", nullptr, "rpc error 0: "},
        {"neither member", 200, R"({"jsonrpc":"2.0","id":1})", "", nullptr},
        {"result null", 200, R"({"result":null})", "null", nullptr},
        {"result kept as sent", 200, "{ \"result\" : {\"b\": 1,\n \"a\": 123456789012345678901234567890} }",
         "{\"b\": 1,\n \"a\": 123456789012345678901234567890}", nullptr},
        {"ids are not compared", 200, R"({"id":"x","jsonrpc":"1.0","result":[]})", "[]", nullptr},
        {"not an object", 200, "[1]", nullptr, "rpc decode: not a JSON object"},
        {"error of the wrong type", 200, R"({"error":"boom"})",
         nullptr, "rpc decode: error: want an object, got string"},
        {"fractional code", 200, R"({"error":{"code":1.5,"message":"m"}})",
         nullptr, "rpc decode: error.code: want an integer, got number 1.5"},
        {"code out of range", 200, R"({"error":{"code":1e400,"message":"m"}})",
         nullptr, "rpc decode: error.code: want an integer, got number 1e400"},
        {"message not a string", 200, R"({"error":{"code":1,"message":3}})",
         nullptr, "rpc decode: error.message: want a string, got number 3"},
        {"trailing text", 200, R"({"result":1} x)", nullptr, "rpc decode: invalid character 'x' at offset 13"},
        {"cut short", 200, R"({"result":[1,)", nullptr, "rpc decode: unexpected end of JSON input"},
        {"bad escape", 200, R"({"result":"\q"})", nullptr, "rpc decode: invalid character 'q' at offset 12"},
        {"invalid utf-8", 200, "{\"result\":\"a\xff\"}", nullptr, "rpc decode: invalid UTF-8 at offset 12"},
        {"bad digit in an escape", 200, R"({"result":"\u12g4"})", nullptr, "rpc decode: invalid character 'g' at offset 15"},
        {"escape cut short", 200, R"({"result":"\u12)", nullptr, "rpc decode: unexpected end of JSON input"},
        {"lone surrogate", 200, R"({"result":"\ud800x"})", nullptr, "rpc decode: invalid surrogate escape at offset 11"},
        {"surrogate pair", 200, R"({"result":"\ud83d\ude00"})", R"("\ud83d\ude00")", nullptr},
        {"deep nesting", 200, std::string(200000, '['), nullptr, "rpc decode: unexpected end of JSON input"},
    };
    // clang-format on
    support::HttpServer server;
    net::HttpClient client(5s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.OnRPC("m", support::Reply::JSON(c.body, c.status));
        auto got = net::JsonRpcCall(base::Context::Background(), client, server.URL(), "m");
        if (c.wantError != nullptr) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().Message(), c.wantError);
        } else {
            ASSERT_TRUE(got) << got.error().Message();
            EXPECT_EQ(*got, c.wantResult);
        }
    }
}

struct KindCase {
    const char* name;
    std::string body;
    const base::Error* want;
};

// Each refusal's kind comes from the node's text once, here; every other failure still tells
// an error answer from no answer.
TEST(JsonRpcCall, GivesEachFailureItsKind) {
    auto answer = [](const char* message) {
        return fmt::format(R"({{"error":{{"code":-32000,"message":"{}"}}}})", message);
    };
    const base::Error* kinds[] = {&net::ErrAlreadyKnown, &net::ErrNonceTooLow,
                                  &net::ErrReplacementUnderpriced, &net::ErrInsufficientFunds,
                                  &net::ErrNoAnswer};
    // clang-format off
    const KindCase cases[] = {
        {"already known", answer("already known"), &net::ErrAlreadyKnown},
        {"already imported", answer("Transaction already imported"), &net::ErrAlreadyKnown},
        {"nonce too low", answer("nonce too low: address 0x2c75, tx: 7 state: 9"), &net::ErrNonceTooLow},
        {"nonce too low, other case", answer("Nonce too low"), &net::ErrNonceTooLow},
        {"replacement underpriced", answer("replacement transaction underpriced"), &net::ErrReplacementUnderpriced},
        {"replacement fee too low", answer("replacement fee too low"), &net::ErrReplacementUnderpriced},
        {"no funds", answer("insufficient funds for gas * price + value"), &net::ErrInsufficientFunds},
        {"below the pool's price", answer("transaction underpriced"), nullptr},
        {"an error answer of no known kind", answer("execution reverted"), nullptr},
        {"a body that does not decode", "<html>", &net::ErrNoAnswer},
    };
    // clang-format on
    support::HttpServer server;
    net::HttpClient client(5s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.OnRPC("m", support::Reply::JSON(c.body));
        auto got = net::JsonRpcCall(base::Context::Background(), client, server.URL(), "m");
        ASSERT_FALSE(got);
        for (const base::Error* k : kinds) {
            EXPECT_EQ(got.error().Is(*k), k == c.want) << k->Message();
        }
        EXPECT_EQ(got.error().Is(net::ErrRPCAnswer), c.want != &net::ErrNoAnswer);
    }
}

TEST(JsonRpcCall, PassesTransportErrorsUnchanged) {
    net::HttpClient client(5s);
    auto got = net::JsonRpcCall(base::Context::Background(), client, "http://127.0.0.1:1/", "m");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), R"(Post "http://127.0.0.1:1/": connection refused)");
}

}  // namespace

// Remembers the reports of one client.
class RecordingObserver final : public net::RPCObserver {
public:
    void ObserveRPC(std::string_view method,
                    net::RPCOutcome outcome,
                    base::Duration elapsed) const override {
        std::lock_guard lock(mu_);
        last_ = std::string(method) + " " + std::string(net::OutcomeName(outcome));
        elapsed_ = elapsed;
        ++count_;
    }
    std::string Last() const {
        std::lock_guard lock(mu_);
        return last_;
    }
    int Count() const {
        std::lock_guard lock(mu_);
        return count_;
    }
    base::Duration Elapsed() const {
        std::lock_guard lock(mu_);
        return elapsed_;
    }

private:
    mutable std::mutex mu_;
    mutable std::string last_;
    mutable int count_ = 0;
    mutable base::Duration elapsed_{};
};

support::Reply withStatus(support::Reply r, int status) {
    r.Status = status;
    return r;
}

struct OutcomeCase {
    const char* name;
    support::Reply reply;
    const char* want;
};

TEST(JsonRpcCall, ReportsEachCallToTheClientsObserver) {
    const OutcomeCase cases[] = {
        {"result", support::RPCResult("\"0x1\""), "m ok"},
        {"node's error", support::RPCError(-32000, "nonce too low"), "m rpc_error"},
        {"error with a bad status is still the node's", withStatus(support::RPCError(1, "x"), 500),
         "m rpc_error"},
        {"not a response", support::Reply::Text("<html>", 502), "m bad_answer"},
        {"connection closed", support::RPCResult("1").Dropped(support::Reply::Drop::BeforeAnswer),
         "m unreachable"},
        {"past the time limit", support::RPCResult("1").After(1s), "m timeout"},
    };
    support::HttpServer server;
    auto obs = std::make_shared<RecordingObserver>();
    net::HttpClient client(300ms, obs);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.SetFallback([&c](const support::RecordedRequest&) { return c.reply; });
        (void)net::JsonRpcCall(base::Context::Background(), client, server.URL(), "m");
        EXPECT_EQ(obs->Count(), ++n);
        EXPECT_EQ(obs->Last(), c.want);
    }
    // The timeout's report carries the time it took (curl may end it a little early).
    EXPECT_GE(obs->Elapsed(), 250ms);
}
