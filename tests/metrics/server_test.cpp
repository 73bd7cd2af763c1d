#include "metrics/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "support/hang_limit.h"

namespace metrics {
namespace {

using namespace std::chrono_literals;

Route echoRoute() {
    return [](std::string_view path) -> Answer {
        if (path == "/x") return {200, "text/plain", "x-body"};
        return {404, "text/plain", "none"};
    };
}

int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sends until it closes the connection or stays silent for 2 s.
std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 2000) > 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string exchange(std::uint16_t port, const std::string& request) {
    int fd = connectTo(port);
    if (fd < 0) return "connect failed";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out = readAll(fd);
    ::close(fd);
    return out;
}

int hangLimitMs() {
    return static_cast<int>(support::kHangLimit.count());
}

// What the server sends until the answer holds want or the server closes (or hangs).
std::string readUntil(int fd, std::string_view want) {
    std::string out;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (out.find(want) == std::string::npos && ::poll(&p, 1, hangLimitMs()) > 0) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Whether the server closes fd, sending nothing more, before the hang limit.
bool closedByServer(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, hangLimitMs()) > 0 && ::read(fd, &c, 1) == 0;
}

void sendAll(int fd, const std::string& data) {
    ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}

struct RequestCase {
    const char* name;
    std::string request;
    std::string wantStart;  // the answer's beginning
    std::string wantEnd;    // and its end
};

TEST(Listener, AnswersGetAndHeadAndRefusesTheRest) {
    auto l = Listen("127.0.0.1:0", echoRoute());
    ASSERT_TRUE(l) << l.error().Message();
    (*l)->Start();
    const std::string close = "Connection: close\r\n\r\n";
    const RequestCase cases[] = {
        {"GET", "GET /x HTTP/1.1\r\nHost: a\r\n" + close, "HTTP/1.1 200 OK\r\n", "\r\n\r\nx-body"},
        {"query is not part of the path", "GET /x?a=1 HTTP/1.1\r\n" + close, "HTTP/1.1 200 OK\r\n",
         "x-body"},
        {"HEAD has the length but no body", "HEAD /x HTTP/1.1\r\n" + close, "HTTP/1.1 200 OK\r\n",
         "Content-Length: 6\r\n\r\n"},
        {"route's own 404", "GET /y HTTP/1.1\r\n" + close, "HTTP/1.1 404 Not Found\r\n", "none"},
        {"POST", "POST /x HTTP/1.1\r\nContent-Length: 0\r\n" + close,
         "HTTP/1.1 405 Method Not Allowed\r\n", "method not allowed\n"},
        {"a head over the cap closes without an answer",
         "GET /x HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n" + close, "", ""},
        {"garbage closes without an answer", std::string("\0\1\2 x\r\n\r\n", 9), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = exchange((*l)->Port(), c.request);
        EXPECT_TRUE(got.starts_with(c.wantStart)) << got;
        EXPECT_TRUE(got.ends_with(c.wantEnd)) << got;
        if (c.wantStart.empty()) {
            EXPECT_EQ(got, "");
        }
    }
}

TEST(Listener, KeepsConnectionsAliveUpToItsCap) {
    ListenerOptions opts;
    opts.MaxConnections = 2;
    auto l = Listen("127.0.0.1:0", echoRoute(), opts);
    ASSERT_TRUE(l);
    (*l)->Start();
    const std::string get = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        int fd = connectTo((*l)->Port());
        ASSERT_GE(fd, 0);
        // Two requests on one connection, both answered.
        ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
        ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
        std::string got;
        char buf[4096];
        while (got.find("x-body", got.find("x-body") + 1) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_GT(::poll(&p, 1, 5000), 0) << got;
            ssize_t n = ::read(fd, buf, sizeof buf);
            ASSERT_GT(n, 0) << got;
            got.append(buf, static_cast<std::size_t>(n));
        }
        held.push_back(fd);
    }
    // Over the cap the connection idle longest makes room: the third is answered, the first
    // is closed, the second still answers.
    EXPECT_TRUE(
        exchange((*l)->Port(), "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n").ends_with("x-body"));
    EXPECT_TRUE(closedByServer(held[0]));
    sendAll(held[1], get);
    EXPECT_TRUE(readUntil(held[1], "x-body").ends_with("x-body"));
    for (int fd : held)
        ::close(fd);
}

// A request already begun is not closed to make room: with both connections of the cap in the
// middle of a request (the start of a second one sent behind the first), a third is closed
// without an answer, and both requests are answered once they are complete.
TEST(Listener, ConnectionsInTheMiddleOfARequestKeepTheirPlace) {
    ListenerOptions opts;
    opts.MaxConnections = 2;
    opts.ReadTimeout = support::kHangLimit;
    auto l = Listen("127.0.0.1:0", echoRoute(), opts);
    ASSERT_TRUE(l);
    (*l)->Start();
    std::vector<int> busy;
    for (int i = 0; i < 2; ++i) {
        int fd = connectTo((*l)->Port());
        ASSERT_GE(fd, 0);
        sendAll(fd, "GET /x HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\n");
        ASSERT_TRUE(readUntil(fd, "x-body").ends_with("x-body"));
        busy.push_back(fd);
    }
    EXPECT_EQ(exchange((*l)->Port(), "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n"), "");
    for (int fd : busy) {
        sendAll(fd, "Connection: close\r\n\r\n");
        EXPECT_TRUE(readAll(fd).ends_with("x-body"));
        ::close(fd);
    }
}

// A request that never ends holds its connection no longer than ReadTimeout, also when it is
// the second of a kept-alive connection (whose wait for it has the longer IdleTimeout).
TEST(Listener, UnfinishedRequestIsClosedAfterTheReadTimeout) {
    ListenerOptions opts;
    opts.ReadTimeout = std::chrono::milliseconds(50);
    opts.IdleTimeout = support::kHangLimit * 2;
    auto l = Listen("127.0.0.1:0", echoRoute(), opts);
    ASSERT_TRUE(l);
    (*l)->Start();
    int fd = connectTo((*l)->Port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /x HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\nX: ");
    ASSERT_TRUE(readUntil(fd, "x-body").ends_with("x-body"));
    EXPECT_TRUE(closedByServer(fd));
    ::close(fd);
}

// The number of descriptors this process may open, the soft limit raised towards want.
std::size_t descriptorRoom(std::size_t want) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < want) {
        lim.rlim_cur = std::min<rlim_t>(want, lim.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lim);
        ::getrlimit(RLIMIT_NOFILE, &lim);
    }
    return static_cast<std::size_t>(lim.rlim_cur);
}

// A probe of path on a new connection, with a 1 s limit on the client's side: its answer.
std::string probe(std::uint16_t port, const std::string& path) {
    int fd = connectTo(port);
    if (fd < 0) return "connect failed";
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sendAll(fd, "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Idle connections (kept alive after an answer, or never sending a byte) cannot shut the
// probes out: each new connection over the cap closes the one idle longest.
TEST(Listener, ProbesAreAnsweredPastAThousandIdleConnections) {
    constexpr std::size_t kIdle = 1000;
    constexpr std::size_t kSpare = 64;  // the listener's own, the probes', the test binary's
    std::size_t idle = kIdle;
    if (std::size_t room = descriptorRoom(kIdle + kSpare); room < kIdle + kSpare) {
        idle = room > 2 * kSpare ? room - kSpare : kSpare;
        std::cerr << "descriptor limit " << room << ": holding " << idle << " idle connections\n";
    }
    auto l = Listen("127.0.0.1:0", [](std::string_view path) -> Answer {
        return {200, "text/plain", std::string(path)};
    });
    ASSERT_TRUE(l) << l.error().Message();
    (*l)->Start();
    const std::uint16_t port = (*l)->Port();
    std::vector<int> held;
    auto probeAll = [&] {
        for (const char* path : {"/live", "/ready", "/metrics"}) {
            SCOPED_TRACE(path);
            std::string got = probe(port, path);
            EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
            EXPECT_TRUE(got.ends_with(path)) << got;
        }
    };
    for (std::size_t i = 0; i < idle; ++i) {
        int fd = connectTo(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        held.push_back(fd);
        if (i % 2 == 0) {
            sendAll(fd, "GET /x HTTP/1.1\r\n\r\n");
            readUntil(fd, "/x");
        }
        if ((i + 1) % 250 == 0) probeAll();
    }
    probeAll();
    for (int fd : held)
        ::close(fd);
}

TEST(Listener, BindFailuresNameTheAddress) {
    auto first = Listen("127.0.0.1:0", echoRoute());
    ASSERT_TRUE(first);
    const std::string taken = "127.0.0.1:" + std::to_string((*first)->Port());
    struct Case {
        std::string addr;
        std::string want;
    };
    const Case cases[] = {
        {taken, "listen tcp " + taken + ": address already in use"},
        {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
        {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 127.0.0.1:99999: invalid port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        auto l = Listen(c.addr, echoRoute());
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().Message(), c.want);
    }
}

}  // namespace
}  // namespace metrics
