// One frame there and back between two co-signers' TLS links on loopback, beside the same bytes
// there and back over a bare TCP connection and an echo thread: the floor of two wake-ups and
// four system calls that no link goes below.

// clang-format off
#include <utility>  // first: g++ 12 in C++23 mode needs it before the Asio headers
// clang-format on

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cstdlib>
#include <thread>

#include "bench_main.h"
#include "link/tls_identity.h"
#include "link/tls_link.h"
#include "loopback_link.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Pair {
    Pair() {
        auto p = NewLoopbackParties(2);
        if (!p) std::abort();
        auto make = [&](int i) {
            auto l = links::TLSLink::New(LoopbackLinkOptions(*p, i));
            if (!l) std::abort();
            link[i] = std::move(*l);
        };
        // Party 0 echoes every frame; party 1, which dials it, counts what comes back.
        make(0);
        link[0]->OnFrame(
            [this](links::Frame f) { (void)link[0]->Send(1, f.Kind, f.Session, f.Body); });
        if (!link[0]->Start()) std::abort();
        p->Parties[0].Endpoint = "127.0.0.1:" + std::to_string(link[0]->ListenPort());
        make(1);
        link[1]->OnFrame([this](links::Frame) {
            back.fetch_add(1);
            back.notify_one();
        });
        if (!link[1]->Start()) std::abort();
        while (link[1]->Reachable().empty() || link[0]->Reachable().empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::unique_ptr<links::TLSLink> link[2];
    std::atomic<int> back{0};
};

void BM_TLSLinkRoundTrip(benchmark::State& state) {
    Pair p;
    const base::Bytes session(32, 's');
    const base::Bytes body(static_cast<std::size_t>(state.range(0)), 'b');
    for (auto _ : state) {
        const int before = p.back.load();
        if (!p.link[1]->Send(0, links::FrameKind::kProtocol, session, body)) {
            state.SkipWithError("send failed");
            break;
        }
        while (p.back.load() == before)
            p.back.wait(before);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}

// Floor: the frame's bytes (header and session included) through a bare loopback connection
// to a thread that reads and writes them back.
void BM_TCPEchoRoundTrip(benchmark::State& state) {
    const std::size_t n = 8 + 32 + static_cast<std::size_t>(state.range(0));
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(ioc);
    client.connect(acceptor.local_endpoint());
    client.set_option(tcp::no_delay(true));
    tcp::socket server = acceptor.accept();
    server.set_option(tcp::no_delay(true));
    std::thread echo([&] {
        std::vector<std::uint8_t> buf(n);
        boost::system::error_code ec;
        while (asio::read(server, asio::buffer(buf), ec) == n)
            asio::write(server, asio::buffer(buf), ec);
    });
    std::vector<std::uint8_t> buf(n, 'b');
    for (auto _ : state) {
        asio::write(client, asio::buffer(buf));
        asio::read(client, asio::buffer(buf));
    }
    client.shutdown(tcp::socket::shutdown_both);
    echo.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0) * 2);
}

BENCHMARK(BM_TLSLinkRoundTrip)->Arg(64)->Arg(4 << 10)->Arg(256 << 10)->UseRealTime();
BENCHMARK(BM_TCPEchoRoundTrip)->Arg(64)->Arg(4 << 10)->Arg(256 << 10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::Main(argc, argv);
}
