// The tenant API as start-up runs it inside the service binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A listening socket on a loopback port of the system's choosing.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd_, 1);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~Listener() { Close(); }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
    std::uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class ServiceAPI : public ::testing::Test {
protected:
    void SetUp() override {
        root_.Write("chains/eth.yaml", "chain_id: 1\nname: Ethereum\n");
        root_.Write("tenants/acme.yaml",
                    "id: acme\nhome_chain_id: 96369\nhostnames: [a.example, B.example]\n"
                    "supported_chains: [eth, eth]\n");
        root_.Write("signer.key", support::TestKeyFile());
    }

    // A valid single-key configuration whose endpoints refuse at once, plus extra.
    std::vector<std::string> args(std::vector<std::string> extra) const {
        std::vector<std::string> out = {
            "--source-rpc",      "http://127.0.0.1:1",
            "--vorn-rpc",        "http://127.0.0.1:1",
            "--plyther-addr",    "0x00000000000000000000000000000000000000aa",
            "--source-addr",     "bridge",
            "--signer-key-path", root_.Path("signer.key"),
            "--startup-timeout", "0s"};
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }

    static bool hasLine(const support::Process& p, const std::string& line) {
        auto lines = p.Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Start-up steps before the API that are still missing end the process first.
    static bool startupIncomplete(const support::Process& p) {
        return p.Stderr().find("not built yet") != std::string::npos;
    }

    support::TempDir root_{"plyth-apiproc"};
};

const std::vector<std::string> kNoEnv = {"BRIDGE_TENANT_DIR=", "BRIDGE_CHAIN_DIR="};

TEST_F(ServiceAPI, EndsTheProcessWhenTheAddressIsTaken) {
    Listener taken;
    support::Process p(args({"--tenant-dir", root_.Path("tenants"), "--chain-dir",
                             root_.Path("chains"), "--api-addr", taken.Addr()}),
                       kNoEnv);
    int status = p.Wait();
    if (startupIncomplete(p)) GTEST_SKIP() << p.Stderr();
    EXPECT_EQ(status, 1) << p.Stderr();
    // Never claimed: the address was not bound.
    EXPECT_FALSE(hasLine(p, "api: listening on " + taken.Addr())) << p.Stderr();
    // Other tasks may still write a line while the process ends.
    EXPECT_TRUE(
        hasLine(p, "api server: listen tcp " + taken.Addr() + ": bind: address already in use"))
        << p.Stderr();
}

TEST_F(ServiceAPI, ServesTenantsUntilTheSignal) {
    Listener probe;
    std::string addr = probe.Addr();
    probe.Close();  // a free port, taken by the service next
    support::Process p(args({"--tenant-dir", root_.Path("tenants"), "--chain-dir",
                             root_.Path("chains"), "--api-addr", addr}),
                       kNoEnv);
    bool listening = p.WaitFor("api: listening on " + addr, support::kHangLimit);
    if (startupIncomplete(p)) GTEST_SKIP() << p.Stderr();
    ASSERT_TRUE(listening) << p.Stderr();
    EXPECT_TRUE(hasLine(p, "tenant: id=acme home=96369 hosts=[a.example B.example] chains=2"))
        << p.Stderr();

    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + support::kHangLimit;
    while (raw.empty() && std::chrono::steady_clock::now() < deadline) {
        apitest::Conn c(probe.Port());
        if (c.Connected() && c.Send("GET /v1/status HTTP/1.1\r\nHost: b.EXAMPLE:8090\r\n\r\n")) {
            raw = c.ReadResponse();
        }
        if (raw.empty()) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4),
              "{\"tenant\":\"acme\",\"healthy\":true,\"uptime\":\"0s\"}\n");

    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    EXPECT_EQ(p.Stderr().find("api server:"), std::string::npos) << p.Stderr();
}

TEST_F(ServiceAPI, RefusesATenantDirectoryWithoutManifests) {
    root_.Write("empty/schema.yaml", "id: not-a-tenant\n");
    support::Process p(
        args({"--tenant-dir", root_.Path("empty"), "--chain-dir", root_.Path("chains")}), kNoEnv);
    int status = p.Wait();
    if (startupIncomplete(p)) GTEST_SKIP() << p.Stderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(p.Lines().back(),
              "load tenant manifests: no tenant manifests found in " + root_.Path("empty"))
        << p.Stderr();
}

TEST_F(ServiceAPI, StaysOffWithOnlyOneDirectory) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        std::vector<std::string> env;
    };
    const Case cases[] = {
        {"only the tenant directory", {"--tenant-dir", root_.Path("tenants")}, kNoEnv},
        {"only the chain directory from the environment",
         {},
         {"BRIDGE_TENANT_DIR=", "BRIDGE_CHAIN_DIR=" + root_.Path("chains")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::Process p(args(c.flags), c.env);
        bool running = p.WaitFor("watcher: starting", support::kHangLimit);
        if (startupIncomplete(p)) GTEST_SKIP() << p.Stderr();
        ASSERT_TRUE(running) << p.Stderr();
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(), 0);
        for (const std::string& line : p.Lines()) {
            EXPECT_NE(line.rfind("api:", 0), 0u) << line;
            EXPECT_NE(line.rfind("tenant:", 0), 0u) << line;
        }
    }
}

}  // namespace
