// The built binary against loopback nodes that stall, and its tenant API under load mixed
// with malformed requests. Timings are printed for the record; only generous bounds are
// asserted.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/http_client.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Reply;

std::string lockEventHex() {
    std::string hex(320, '0');
    hex[191] = '1';  // deposit nonce 1
    hex[319] = '9';  // amount 9
    return "0x" + hex;
}

// An OP_NET node whose tip is block 3 with a deposit in block 2.
void scriptSource(support::HttpServer& s) {
    s.OnRPC("opnet_blockNumber", support::RPCResult("\"0x3\""));
    s.OnRPC("opnet_getLogs", [](const support::RecordedRequest& r) {
        if (r.RPCParams[0]["fromBlock"] != "0x2") return support::RPCResult("[]");
        return support::RPCResult(R"([{"transactionHash":"0xd1","data":")" + lockEventHex() +
                                  "\"}]");
    });
    s.OnRPC("opnet_call", support::RPCResult("\"0x" + std::string(63, '0') + "7\""));
}

std::vector<std::string> watcherArgs(const support::TempDir& dir,
                                     const support::HttpServer& source,
                                     const support::HttpServer& dest) {
    return {"-source-rpc",         source.URL(),
            "-vorn-rpc",           dest.URL(),
            "-plyther-addr",       "0x5fbdb2315678afecb367f032d93f642f64180aa3",
            "-source-addr",        "bridge",
            "-signer-key-path",    dir.Write("key", support::TestKeyFile()),
            "-confirmation-depth", "1",
            "-start-block",        "1",
            "-vorn-chain-id",      "1337",
            "-poll-interval",      "100ms"};
}

bool waitForRequest(const support::HttpServer& s, const std::string& method, auto limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& m : s.RPCMethods())
            if (m == method) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

struct StallCase {
    const char* name;
    bool sourceStalls;  // else the destination stalls on the relay's first call
    const char* stalledMethod;
};

TEST(ProcessFaults, SigtermWhileACallHangsStopsAtOnce) {
    const StallCase cases[] = {
        {"relay call hangs past its time limit", false, "eth_getTransactionCount"},
        {"source poll hangs past its time limit", true, "opnet_getLogs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir dir("plyth-faults");
        support::HttpServer source, dest;
        scriptSource(source);
        // The start-up checks are answered; every later call hangs.
        dest.OnRPC("eth_chainId", support::RPCResult("\"0x539\""));
        dest.OnRPC("eth_getCode", support::RPCResult("\"0x6080\""));
        dest.SetFallback([](const support::RecordedRequest&) {
            return support::RPCResult("\"0x1\"").After(60s);
        });
        if (c.sourceStalls) source.OnRPC("opnet_getLogs", support::RPCResult("[]").After(60s));
        support::Process p(watcherArgs(dir, source, dest));
        ASSERT_TRUE(
            waitForRequest(c.sourceStalls ? source : dest, c.stalledMethod, support::kHangLimit))
            << p.Stderr();
        std::this_thread::sleep_for(100ms);  // well inside the call

        auto signalled = std::chrono::steady_clock::now();
        p.Signal(SIGTERM);
        int status = p.Wait();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - signalled);
        std::printf("[ measured ] %s: exit %lld ms after SIGTERM\n", c.name,
                    static_cast<long long>(took.count()));
        EXPECT_EQ(status, 0) << p.Stderr();
        auto lines = p.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "plyth-watcher stopped (chain=opnet)") << p.Stderr();
        // At once: well before the stalled call's own 10 s limit would have ended it.
        EXPECT_LT(took, 8s);
    }
}

std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// Every fifth request is one of the malformed ones, sent as raw bytes on its connection.
constexpr const char* kWrkScript = R"(
local bad = {
  "GET /v1/config HTTP/1.1\r\nHost: acme.local\r\nContent-Length: x\r\n\r\n",
  "BREW /v1/config HTTP/1.1\r\nHost: acme.local\r\nHost: other\r\n\r\n",
  "GET /v1/" .. string.rep("a", 70000) .. " HTTP/1.1\r\nHost: acme.local\r\n\r\n",
  "\0\1\2\3 garbage\r\n\r\n",
  "GET /v1/chains HTTP/1.1\r\nHost: acme.local\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
}
local good = "GET /v1/config HTTP/1.1\r\nHost: acme.local\r\n\r\n"
local n = 0
request = function()
  n = n + 1
  if n % 5 == 0 then return bad[(n / 5) % #bad + 1] end
  return good
end
)";

TEST(ProcessFaults, APIUnderLoadWithMalformedRequestsKeepsAnsweringAndStops) {
    if (std::system("command -v wrk >/dev/null 2>&1") != 0) GTEST_SKIP() << "wrk not installed";
    support::TempDir dir("plyth-faults");
    dir.Write("chains/opnet.yaml", "chain_id: 4200\nname: OP_NET\n");
    dir.Write("tenants/acme.yaml",
              "id: acme\nhostnames: [acme.local]\nsupported_chains: [opnet]\n");
    std::string script = dir.Write("mix.lua", kWrkScript);
    support::HttpServer source, dest;
    scriptSource(source);
    dest.SetFallback(
        [](const support::RecordedRequest&) { return support::RPCError(-32000, "no"); });
    std::uint16_t port = freePort();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    auto args = watcherArgs(dir, source, dest);
    args.insert(args.end(), {"-tenant-dir", dir.Path("tenants"), "-chain-dir", dir.Path("chains"),
                             "-api-addr", addr, "-poll-interval", "1s"});
    support::Process p(args);
    ASSERT_TRUE(p.WaitFor("api: listening on " + addr, support::kHangLimit)) << p.Stderr();

    // Beside the load, one client asks in turn and must always get its answer.
    net::HttpClient client(2s);
    std::atomic<bool> loadDone{false};
    std::atomic<int> asked{0}, answered{0};
    std::thread prober([&] {
        std::string url = "http://" + addr + "/v1/config";
        do {
            std::this_thread::sleep_for(20ms);
            ++asked;
            auto r = client.Get(base::Context::Background(), url, {{"Host", "acme.local"}});
            if (r && r->Status == 200 && r->Body.starts_with("{\"id\":\"acme\"")) ++answered;
        } while (!loadDone);
    });
    std::string cmd =
        "wrk -t2 -c32 -d3s --latency -s " + script + " http://" + addr + "/v1/config 2>&1";
    std::string report;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, f) != nullptr)
            report += buf;
        ::pclose(f);
    }
    loadDone = true;
    prober.join();
    std::printf("[ measured ] wrk with every fifth request malformed:\n%s", report.c_str());
    std::printf("[ measured ] side client: %d of %d answered\n", answered.load(), asked.load());
    EXPECT_NE(report.find("Requests/sec:"), std::string::npos) << report;
    EXPECT_EQ(answered.load(), asked.load());

    auto signalled = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    std::printf("[ measured ] API process: exit %lld ms after SIGTERM\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - signalled)
                                           .count()));
    EXPECT_EQ(p.Lines().back(), "plyth-watcher stopped (chain=opnet)") << p.Stderr();
}

// Every answer closes its connection, so that each poll needs a new descriptor.
support::Reply closing(support::Reply r) {
    r.Headers.push_back({"Connection", "close"});
    return r;
}

TEST(ProcessFaults, IdleAPIConnectionsBeyondTheDescriptorLimitLeaveThePollsAlone) {
    constexpr int kClients = 1100;
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < kClients + 200) GTEST_SKIP() << "the test itself needs the descriptors";
    support::TempDir dir("plyth-faults");
    dir.Write("chains/opnet.yaml", "chain_id: 4200\nname: OP_NET\n");
    dir.Write("tenants/acme.yaml",
              "id: acme\nhostnames: [acme.local]\nsupported_chains: [opnet]\n");
    support::HttpServer source, dest;
    source.OnRPC("opnet_blockNumber", closing(support::RPCResult("\"0x3\"")));
    source.OnRPC("opnet_getLogs", closing(support::RPCResult("[]")));
    source.OnRPC("opnet_call", closing(support::RPCResult("\"0x" + std::string(63, '0') + "7\"")));
    dest.SetFallback(
        [](const support::RecordedRequest&) { return closing(support::RPCError(-32000, "no")); });
    std::string addr = "127.0.0.1:" + std::to_string(freePort());
    auto args = watcherArgs(dir, source, dest);
    args.insert(args.end(), {"-tenant-dir", dir.Path("tenants"), "-chain-dir", dir.Path("chains"),
                             "-api-addr", addr, "-start-block", "3"});
    support::Process p(args, {}, [] {
        rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    ASSERT_TRUE(p.WaitFor("api: listening on " + addr, support::kHangLimit)) << p.Stderr();
    EXPECT_TRUE(p.WaitFor("api: at most 896 connections: the descriptor limit is 1024",
                          support::kHangLimit));

    std::vector<int> clients;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.find(':') + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The listening line comes just before the bind: the first connection may need retries.
    auto deadline = std::chrono::steady_clock::now() + support::kHangLimit;
    while (clients.size() < static_cast<std::size_t>(kClients)) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd);
            ASSERT_TRUE(clients.empty() && std::chrono::steady_clock::now() < deadline);
            std::this_thread::sleep_for(5ms);
            continue;
        }
        clients.push_back(fd);
    }
    // Every one accepted or refused: the refused ones have their answer waiting.
    auto answered = [&] {
        std::vector<pollfd> fds;
        for (int fd : clients)
            fds.push_back(pollfd{fd, POLLIN, 0});
        return static_cast<std::size_t>(::poll(fds.data(), fds.size(), 0));
    };
    deadline = std::chrono::steady_clock::now() + support::kHangLimit;
    while (answered() < static_cast<std::size_t>(kClients - 896) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::size_t before = p.Stderr().size();
    source.ClearRequests();
    // Ten polls, each on a new connection, while the idle ones hold their descriptors.
    auto polls = [&] {
        std::size_t n = 0;
        for (const auto& m : source.RPCMethods())
            n += m == "opnet_blockNumber";
        return n;
    };
    deadline = std::chrono::steady_clock::now() + support::kHangLimit;
    while (polls() < 10 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    p.WaitFor("watcher: poll error", 100ms);  // reads what the service said meanwhile
    std::string during = p.Stderr().substr(before);

    // The ones over the limit were answered 503 and closed; the rest stay open and idle.
    std::size_t refused = 0;
    for (int fd : clients) {
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 && std::string_view(buf, static_cast<std::size_t>(n))
                         .starts_with("HTTP/1.1 503 Service Unavailable\r\n")) {
            ++refused;
        }
        ::close(fd);
    }
    std::printf("[ measured ] %d API connections, %zu answered 503\n", kClients, refused);
    EXPECT_GE(polls(), 10u);
    EXPECT_EQ(during.find("watcher: poll error"), std::string::npos) << during;
    EXPECT_EQ(refused, static_cast<std::size_t>(kClients - 896));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
}

}  // namespace
}  // namespace faults
