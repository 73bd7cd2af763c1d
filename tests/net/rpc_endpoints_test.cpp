#include "net/rpc_endpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "net/endpoints.h"
#include "net/jsonrpc.h"
#include "support/http_server.h"

namespace {

using namespace std::chrono_literals;

TEST(EndpointLabel, HostAndPortOnly) {
    struct Case {
        const char* url;
        const char* want;
    };
    // clang-format off
    const Case cases[] = {
        {"http://127.0.0.1:8545/",                          "127.0.0.1:8545"},
        {"https://user:secret@rpc.example:443/v1?key=abc",  "rpc.example:443"},
        {"https://rpc.example/ext/bc/C/rpc",                "rpc.example"},
        {"https://rpc.example?api-key=abc",                 "rpc.example"},
        {"http://[::1]:8899",                               "[::1]:8899"},
        {"node.internal:9000/rpc",                          "node.internal:9000"},
        {"http:///path",                                    "(no host)"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(net::EndpointLabel(c.url), c.want);
    }
    EXPECT_EQ(net::EndpointLabels({"http://a:1/x", "http://b:1/", "http://u:p@a:1/y"}),
              (std::vector<std::string>{"a:1#1", "b:1", "a:1#3"}));
}

std::string deadURL() {
    support::HttpServer gone;
    return gone.URL();
}

TEST(RpcEndpoints, CallFailsOverAndRemembersWhoFailed) {
    const std::string down = deadURL();
    support::HttpServer up;
    up.OnRPC("eth_gasPrice", support::RPCResult(R"("0x1")"));
    net::RpcEndpoints eps({down, up.URL()}, 5s, "test");
    base::Context ctx;
    for (int i = 0; i < 3; ++i) {
        auto got = eps.Call(ctx, "eth_gasPrice", nullptr);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, R"("0x1")");
    }
    // The refused endpoint is tried again only when the healthy one fails too.
    up.OnRPC("eth_gasPrice", support::RPCError(-32603, "internal"));
    auto got = eps.Call(ctx, "eth_gasPrice", nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              net::EndpointLabel(up.URL()) + ": rpc error -32603: internal; " +
                  net::EndpointLabel(down) + ": Post \"" + down + "\": connection refused");
    EXPECT_EQ(up.RequestCount(), 4u);
}

TEST(RpcEndpoints, OneEndpointIsThePlainCall) {
    const std::string down = deadURL();
    net::RpcEndpoints eps({down}, 5s, "test");
    auto got = eps.Call(base::Context::Background(), "m", nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "Post \"" + down + "\": connection refused");
    auto all = eps.CallAll(base::Context::Background(), "m", nullptr);
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().Message(), got.error().Message());
}

TEST(RpcEndpoints, CallAllSendsTheSameBodyToEach) {
    support::HttpServer a, b;
    a.OnRPC("eth_sendRawTransaction", support::RPCError(-32000, "already known"));
    b.OnRPC("eth_sendRawTransaction", support::RPCResult(R"("0xfeed")"));
    net::RpcEndpoints eps({a.URL(), b.URL()}, 5s, "test");
    base::Context ctx;
    auto got = eps.CallAll(ctx, "eth_sendRawTransaction", nlohmann::json::array({"0x01"}));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, R"("0xfeed")");
    ASSERT_EQ(a.Requests().size(), 1u);
    ASSERT_EQ(b.Requests().size(), 1u);
    EXPECT_EQ(a.Requests()[0].Body, b.Requests()[0].Body);
}

TEST(RpcEndpoints, JoinFailuresKeepsEveryCause) {
    std::vector<net::EndpointFailure> f;
    f.push_back({"a", base::Wrap(net::ErrNonceTooLow, "one")});
    f.push_back({"b", base::Wrap(base::Error(base::ErrCanceled), "two")});
    base::Error e = net::JoinFailures("prefix", std::move(f));
    EXPECT_EQ(e.Message(), "prefix: a: one: nonce too low; b: two: " + base::ErrCanceled.Message());
    EXPECT_TRUE(e.Is(base::ErrCanceled));
    EXPECT_TRUE(e.Is(net::ErrNonceTooLow));  // said by the first endpoint, not the last
    EXPECT_FALSE(e.Is(net::ErrInsufficientFunds));
}

// Both endpoints refuse: the kinds of their answers survive the labels in front of them.
TEST(RpcEndpoints, CallAllKeepsTheKindOfEachRefusal) {
    support::HttpServer a, b;
    a.OnRPC("eth_sendRawTransaction", support::RPCError(-32000, "insufficient funds for gas"));
    b.OnRPC("eth_sendRawTransaction", support::RPCError(-32000, "nonce too low"));
    net::RpcEndpoints eps({a.URL(), b.URL()}, 5s, "test");
    auto got = eps.CallAll(base::Context::Background(), "eth_sendRawTransaction",
                           nlohmann::json::array({"0x01"}));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(net::ErrNonceTooLow));
    EXPECT_TRUE(got.error().Is(net::ErrInsufficientFunds));
    EXPECT_FALSE(got.error().Is(net::ErrNoAnswer));
}

}  // namespace
