// Raw bytes from an API client: written to the running tenant API on a loopback connection
// that is then half-closed. Whatever comes back must be HTTP answers, and the server must
// close the connection within its time limits.
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "api/api.h"
#include "api/server.h"
#include "tenant/registry.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kChain =
    "chain_id: 4200\nname: OP_NET\nassets:\n  - {ticker: BTC, decimals: 8, wrapper: {symbol: "
    "pBTC}}\n";
constexpr const char* kTenant =
    "id: acme\nhostnames: [acme.local]\nsupported_chains: [opnet]\nplyther_addresses: {vorn: "
    "\"0x01\"}\n";

std::uint16_t startServer() {
    std::string tmpl = (fs::temp_directory_path() / "plyth-fuzz-api-XXXXXX").string();
    fs::path root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "chains");
    fs::create_directories(root / "tenants");
    std::ofstream(root / "chains" / "opnet.yaml") << kChain;
    std::ofstream(root / "tenants" / "acme.yaml") << kTenant;
    auto registry = tenant::NewTenantRegistry((root / "chains").string());
    if (!registry->Load((root / "tenants").string())) std::abort();
    fs::remove_all(root);

    // Never destroyed: the serving threads run until the process exits.
    static auto* app = new std::shared_ptr<api::API>(api::NewAPI(registry));
    api::ServerOptions opts;
    opts.IdleTimeout = std::chrono::seconds(2);
    opts.ReadTimeout = std::chrono::seconds(2);
    opts.WriteTimeout = std::chrono::seconds(2);
    static auto* server = new api::Server(
        "127.0.0.1:0", [](api::Response& w, const api::Request& r) { (*app)->ServeHTTP(w, r); },
        opts);
    if (!server->Listen()) std::abort();
    std::thread([] { (void)server->Serve(); }).detach();
    return server->Port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::uint16_t port = startServer();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = -1;
    // Thousands of connections a second can use up the loopback's local ports for a moment.
    for (int attempt = 0; fd < 0; ++attempt) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
        int err = errno;
        if (fd >= 0) ::close(fd);
        fd = -1;
        if ((err != EADDRNOTAVAIL && err != EINTR) || attempt == 100) {
            std::fprintf(stderr, "connect: %s\n", std::strerror(err));
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The server may answer and close before it has read everything: a failed send is fine.
    for (std::size_t sent = 0; sent < size;) {
        ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char chunk[8192];
    // libFuzzer's timer signal interrupts waits, so the limit is kept by the clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) std::abort();  // the server never closed
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!got.empty() && !got.starts_with("HTTP/1.")) std::abort();
    return 0;
}
