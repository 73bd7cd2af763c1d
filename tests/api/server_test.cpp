#include "api/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "client.h"
#include "support/hang_limit.h"
#include "support/log_capture.h"

namespace api {
namespace {

using namespace std::chrono_literals;

// Answers every request with its method, target and host.
void echo(Response& w, const Request& r) {
    w.SetHeader("Content-Type", "text/plain");
    w.Body = r.Method + " " + r.Target + " " + r.Host;
}

class Running {
public:
    explicit Running(ServerOptions opts = {}) : server_("127.0.0.1:0", echo, opts) {
        listened_ = server_.Listen();
        if (listened_) serving_ = std::thread([this] { served_ = server_.Serve(); });
    }
    ~Running() {
        if (serving_.joinable()) {
            (void)server_.Shutdown(1s);
            serving_.join();
        }
    }
    Server& Get() { return server_; }
    std::uint16_t Port() const { return server_.Port(); }
    // Shuts down and waits for Serve, which must have returned ErrServerClosed.
    base::Result<void> Stop(base::Duration limit) {
        auto r = server_.Shutdown(limit);
        serving_.join();
        EXPECT_TRUE(!served_ && served_.error().Is(ErrServerClosed));
        return r;
    }
    bool Listened() const { return listened_.has_value(); }

private:
    Server server_;
    base::Result<void> listened_;
    base::Result<void> served_;
    std::thread serving_;
};

std::string statusLine(const std::string& raw) {
    return raw.substr(0, raw.find("\r\n"));
}
std::string body(const std::string& raw) {
    return raw.substr(raw.find("\r\n\r\n") + 4);
}

TEST(Server, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
    Running s;
    ASSERT_TRUE(s.Listened());
    apitest::Conn c(s.Port());
    ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(body(c.ReadResponse()), "GET /a h");
    ASSERT_TRUE(c.Send("GET /b HTTP/1.1\r\nHost: h\r\n\r\nGET /c?q HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(body(c.ReadResponse()), "GET /b h");
    EXPECT_EQ(body(c.ReadResponse()), "GET /c?q h");
    // HTTP/1.0 keeps the connection only when asked to.
    ASSERT_TRUE(c.Send("GET /d HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    std::string kept = c.ReadResponse();
    EXPECT_NE(kept.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << kept;
    ASSERT_TRUE(c.Send("GET /e HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    std::string last = c.ReadResponse();
    EXPECT_EQ(body(last), "GET /e h");
    EXPECT_NE(last.find("\r\nConnection: close\r\n"), std::string::npos) << last;
    EXPECT_TRUE(c.Closed());
}

TEST(Server, ServesOthersWhileClientsStallOrIdle) {
    Running s;
    ASSERT_TRUE(s.Listened());
    apitest::Conn idle(s.Port());
    apitest::Conn stalled(s.Port());
    ASSERT_TRUE(stalled.Send("GET /slow HTTP/1.1\r\nHo"));
    for (int i = 0; i < 8; ++i) {
        apitest::Conn c(s.Port());
        ASSERT_TRUE(c.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
        EXPECT_EQ(body(c.ReadResponse()), "GET /fast h");
    }
    ASSERT_TRUE(stalled.Send("st: h\r\n\r\n"));
    EXPECT_EQ(body(stalled.ReadResponse()), "GET /slow h");
}

TEST(Server, ClosesConnectionsPastTheirDeadlines) {
    ServerOptions opts;
    opts.IdleTimeout = 100ms;
    opts.ReadTimeout = 100ms;
    Running s(opts);
    ASSERT_TRUE(s.Listened());
    apitest::Conn idle(s.Port());
    apitest::Conn slow(s.Port());
    ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\n"));
    EXPECT_TRUE(idle.Closed());
    EXPECT_TRUE(slow.Closed());
}

TEST(Server, AnswersConnectionsBeyondItsLimit503UntilOneCloses) {
    support::LogCapture log;
    ServerOptions opts;
    opts.MaxConnections = 2;
    {
        Running s(opts);
        ASSERT_TRUE(s.Listened());
        auto a = std::make_unique<apitest::Conn>(s.Port());
        apitest::Conn b(s.Port());
        for (apitest::Conn* c : {a.get(), &b}) {  // both admitted: each has had an answer
            ASSERT_TRUE(c->Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
            ASSERT_EQ(body(c->ReadResponse()), "GET /x h");
        }
        for (int i = 0; i < 2; ++i) {
            apitest::Conn over(s.Port());
            std::string raw = over.ReadResponse();
            EXPECT_EQ(statusLine(raw), "HTTP/1.1 503 Service Unavailable");
            EXPECT_EQ(body(raw), "{\"error\":\"too many connections\"}\n");
            EXPECT_TRUE(over.Closed());
        }
        a.reset();
        std::string answer;
        const auto deadline = std::chrono::steady_clock::now() + support::kHangLimit;
        while (answer != "GET /y h" && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            apitest::Conn next(s.Port());
            if (next.Send("GET /y HTTP/1.1\r\nHost: h\r\n\r\n")) answer = body(next.ReadResponse());
        }
        EXPECT_EQ(answer, "GET /y h");
    }
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "api: 2 connections open, the limit: new ones are answered 503"}));
}

TEST(Server, RefusesMalformedRequestsAndCloses) {
    ServerOptions opts;
    opts.MaxHeaderBytes = 1024;
    opts.MaxBodyBytes = 16;
    Running s(opts);
    ASSERT_TRUE(s.Listened());
    struct Case {
        const char* name;
        std::string request;
        const char* wantStatus;
    };
    // clang-format off
    const Case cases[] = {
        {"not HTTP",             "HELLO\r\n\r\n",                                            "HTTP/1.1 400 Bad Request"},
        {"bad version",          "GET / HTTP/9.9\r\nHost: h\r\n\r\n",                        "HTTP/1.1 400 Bad Request"},
        {"space in the target",  "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n",                     "HTTP/1.1 400 Bad Request"},
        {"target not a path",    "GET a HTTP/1.1\r\nHost: h\r\n\r\n",                        "HTTP/1.1 400 Bad Request"},
        {"two hosts",            "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",             "HTTP/1.1 400 Bad Request"},
        {"bad content length",   "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n",   "HTTP/1.1 400 Bad Request"},
        {"bad chunk",            "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
                                                                                             "HTTP/1.1 400 Bad Request"},
        {"header too large",     "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
                                                                                             "HTTP/1.1 431 Request Header Fields Too Large"},
        {"body too large",       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'),
                                                                                             "HTTP/1.1 413 Payload Too Large"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apitest::Conn conn(s.Port());
        ASSERT_TRUE(conn.Send(c.request));
        std::string raw = conn.ReadResponse();
        EXPECT_EQ(statusLine(raw), c.wantStatus) << raw;
        EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
        EXPECT_TRUE(conn.Closed());
    }
    // The server is still there.
    apitest::Conn after(s.Port());
    ASSERT_TRUE(after.Send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(body(after.ReadResponse()), "GET /ok h");
}

TEST(Server, AnswersWithoutReadingABodyItWasAskedToInvite) {
    Running s;
    ASSERT_TRUE(s.Listened());
    apitest::Conn c(s.Port());
    ASSERT_TRUE(c.Send(
        "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n"));
    std::string raw = c.ReadResponse();
    EXPECT_EQ(body(raw), "POST /up h");
    EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
}

TEST(Server, LetsARequestInFlightFinishOnShutdown) {
    Running s;
    ASSERT_TRUE(s.Listened());
    apitest::Conn idle(s.Port());
    apitest::Conn busy(s.Port());
    ASSERT_TRUE(busy.Send("GET /late HTTP/1.1\r\nHost: h\r\n"));
    // Both connections are accepted before the shutdown begins.
    {
        apitest::Conn probe(s.Port());
        ASSERT_TRUE(probe.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        ASSERT_FALSE(probe.ReadResponse().empty());
    }
    auto stopped = std::async(std::launch::async, [&s] { return s.Stop(5s); });
    EXPECT_TRUE(idle.Closed());  // idle connections close at once
    apitest::Conn refused(s.Port());
    EXPECT_FALSE(refused.Connected() && refused.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n") &&
                 !refused.ReadResponse().empty());
    ASSERT_TRUE(busy.Send("\r\n"));
    std::string raw = busy.ReadResponse();
    EXPECT_EQ(body(raw), "GET /late h");
    EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
    EXPECT_TRUE(busy.Closed());
    auto result = stopped.get();
    EXPECT_TRUE(result) << result.error().Message();
}

TEST(Server, ClosesWhatIsStillBusyAtTheShutdownLimit) {
    Running s;
    ASSERT_TRUE(s.Listened());
    apitest::Conn stuck(s.Port());
    ASSERT_TRUE(stuck.Send("GET / HTTP/1.1\r\n"));
    {
        apitest::Conn probe(s.Port());
        ASSERT_TRUE(probe.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        ASSERT_FALSE(probe.ReadResponse().empty());
    }
    auto result = s.Stop(100ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(),
              "api: shutdown: closed 1 connection(s) still busy after 100ms");
    EXPECT_TRUE(stuck.Closed());
}

TEST(Server, ReportsListenFailures) {
    Running taken;
    ASSERT_TRUE(taken.Listened());
    std::string busy = "127.0.0.1:" + std::to_string(taken.Port());
    struct Case {
        std::string addr;
        std::string want;
    };
    const Case cases[] = {
        {busy, "listen tcp " + busy + ": bind: address already in use"},
        {"8090", "listen tcp: address 8090: missing port in address"},
        {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
        {"127.0.0.1:99999", "listen tcp: invalid port 99999"},
        {"127.0.0.1:no-such-service", "listen tcp: lookup port no-such-service: unknown port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        Server server(c.addr, echo);
        auto served = server.ListenAndServe();
        ASSERT_FALSE(served);
        EXPECT_EQ(served.error().Message(), c.want);
    }
}

TEST(Server, ListensOnAllInterfacesForAnEmptyHost) {
    Server server(":0", echo);
    ASSERT_TRUE(server.Listen());
    std::thread serving([&server] { (void)server.Serve(); });
    apitest::Conn c(server.Port());  // the IPv4 loopback reaches the dual-stack listener
    ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(body(c.ReadResponse()), "GET /x h");
    EXPECT_TRUE(server.Shutdown(1s));
    serving.join();
}

TEST(Server, ListensOnPort80ForAnEmptyAddress) {
    Server server("", echo);
    auto listened = server.Listen();
    // Another server on the port, or no privilege to bind it, leaves nothing to check.
    if (!listened && (listened.error().Message().ends_with("address already in use") ||
                      listened.error().Message().ends_with("permission denied"))) {
        GTEST_SKIP() << listened.error().Message();
    }
    ASSERT_TRUE(listened) << listened.error().Message();
    EXPECT_EQ(server.Port(), 80);
    EXPECT_TRUE(server.Shutdown(1s));
}

TEST(Server, ServesNothingAfterAnEarlyShutdown) {
    Server server("127.0.0.1:0", echo);
    EXPECT_TRUE(server.Shutdown(1s));
    auto served = server.ListenAndServe();
    ASSERT_FALSE(served);
    EXPECT_TRUE(served.error().Is(ErrServerClosed));
}

}  // namespace
}  // namespace api
