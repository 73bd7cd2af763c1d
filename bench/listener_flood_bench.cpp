// A co-signer's listener under a flood of keyless strangers: 2,000 idle TCP connections from
// one loopback address (or spread over several), each opened again as soon as the node closes
// it. Two figures, each
// beside the same measurement without the flood as its floor:
//
//  1. The time for the pinned peer (party 1, which dials the node) to connect, from its start to
//     both links reporting the other reachable; the slowest of the rounds against a goal of 2 s.
//  2. The node's CPU while the flood goes on and no peer is connected: the process's CPU time
//     less that of the flooding threads and of this main thread, as a share of one core; goal
//     under 10 %.
//
//   listener_flood_bench [--out figures.json] [--connections 2000] [--sources 1] [--seconds 10]
//                        [--rounds 5]
//
// Loopback only; every wait is bounded in time and every loop in count.

// clang-format off
#include <utility>  // first: g++ 12 in C++23 mode needs it before the Asio headers
// clang-format on

#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/tls_identity.h"
#include "link/tls_link.h"
#include "loopback_link.h"
#include "support/flood_slot.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "listener_flood_bench: %s\n", why.c_str());
    std::exit(1);
}

double cpuSeconds(clockid_t clock) {
    timespec t{};
    if (::clock_gettime(clock, &t) != 0) die("clock_gettime");
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double threadCPU(pthread_t thread) {
    clockid_t clock{};
    if (::pthread_getcpuclockid(thread, &clock) != 0) die("pthread_getcpuclockid");
    return cpuSeconds(clock);
}

// Count idle connections from source to target, each opened again once the other side ends it,
// on a thread of its own until destroyed.
class Flood {
public:
    Flood(const std::string& source, std::uint16_t port, int count)
        : source_(asio::ip::make_address(source)),
          target_(asio::ip::make_address("127.0.0.1"), port) {
        for (int i = 0; i < count; ++i)
            slots_.push_back(std::make_unique<Slot>(ioc_));
        for (auto& s : slots_)
            open(*s);
        thread_ = std::thread([this] { ioc_.run(); });
        handle_ = thread_.native_handle();
    }
    ~Flood() {
        ioc_.stop();
        thread_.join();
    }
    int Opened() const { return opened_.load(); }
    pthread_t Thread() const { return handle_; }

private:
    struct Slot {
        explicit Slot(asio::io_context& ioc) : socket(ioc), retry(ioc) {}
        tcp::socket socket;
        asio::steady_timer retry;
        std::array<char, 512> buf{};
    };

    void open(Slot& s) {
        error_code ec;
        s.socket.close(ec);
        s.socket.open(tcp::v4(), ec);
        if (!ec) s.socket.bind(tcp::endpoint(source_, 0), ec);
        if (ec) return later(s);
        s.socket.async_connect(target_, [this, &s](const error_code& e) {
            if (e) return later(s);
            opened_.fetch_add(1);
            waitEnd(s);
        });
    }

    void waitEnd(Slot& s) {
        support::ReadUntilEnded(s.socket, s.buf, [this, &s] { open(s); });
    }

    void later(Slot& s) {
        support::RetrySoon(s.retry, [this, &s] { open(s); });
    }

    asio::io_context ioc_;
    asio::ip::address source_;
    tcp::endpoint target_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::atomic<int> opened_{0};
    std::thread thread_;
    pthread_t handle_{};
};

struct Parties {
    Parties() {
        auto p = NewLoopbackParties(2);
        if (!p) die("new tls key");
        set = std::move(*p);
    }
    std::unique_ptr<links::TLSLink> Start(int self) {
        auto l = links::TLSLink::New(LoopbackLinkOptions(set, self));
        if (!l) die(l.error().Message());
        (*l)->OnFrame([](links::Frame) {});
        if (auto ok = (*l)->Start(); !ok) die(ok.error().Message());
        if (self == 0) set.Parties[0].Endpoint = fmt::format("127.0.0.1:{}", (*l)->ListenPort());
        return std::move(*l);
    }
    LoopbackParties set;
};

// Milliseconds from the peer's start until both links see each other, for each round; a round
// that takes over 30 s counts as 30 s.
std::vector<double> peerConnects(Parties& p, links::TLSLink& node, int rounds) {
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        auto peer = p.Start(1);
        while (Clock::now() - start < 30s &&
               (node.Reachable().empty() || peer->Reachable().empty())) {
            std::this_thread::sleep_for(1ms);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        peer.reset();
        while (!node.Reachable().empty() && Clock::now() - start < 40s)
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(200ms);
    }
    return ms;
}

// The node's share of a core over seconds: the process's CPU less the floods' and this thread's.
double nodeCPUShare(int seconds, const std::vector<std::unique_ptr<Flood>>& floods) {
    auto others = [&] {
        double cpu = threadCPU(::pthread_self());
        for (const auto& f : floods)
            cpu += threadCPU(f->Thread());
        return cpu;
    };
    const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - others();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu1 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - others();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    return (cpu1 - cpu0) / wall;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figure {
    std::string name, unit;
    double value = 0, floor = 0, goal = 0;
    std::string note;
};

std::string figuresJSON(const std::vector<Figure>& figures) {
    std::string out = "{\"figures\": [\n";
    for (std::size_t i = 0; i < figures.size(); ++i) {
        const Figure& f = figures[i];
        out += fmt::format(R"(  {{"name": "{}", "unit": "{}", "value": {:.6g}, "floor": {:.6g}, )"
                           R"("goal_op": "<", "goal": {:.6g}, "note": "{}"}}{})",
                           f.name, f.unit, f.value, f.floor, f.goal, f.note,
                           i + 1 < figures.size() ? ",\n" : "\n");
    }
    return out + "]}\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    int connections = 2000, sources = 1, seconds = 10, rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const int n = std::atoi(argv[i + 1]);
        if (flag == "--out") {
            out = argv[i + 1];
        } else if (flag == "--connections" && n > 0 && n <= 20000) {
            connections = n;
        } else if (flag == "--sources" && n > 0 && n <= 200) {
            sources = n;
        } else if (flag == "--seconds" && n > 0 && n <= 600) {
            seconds = n;
        } else if (flag == "--rounds" && n > 0 && n <= 100) {
            rounds = n;
        } else {
            die("bad option " + flag);
        }
    }
    if (argc % 2 == 0) die("no value after " + std::string(argv[argc - 1]));
    // The flood's sockets and the node's live in this one process.
    rlimit fds{};
    ::getrlimit(RLIMIT_NOFILE, &fds);
    fds.rlim_cur = fds.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &fds) != 0 ||
        fds.rlim_cur < static_cast<rlim_t>(connections) + 256) {
        die(fmt::format("{} descriptors allowed; the flood needs {}", fds.rlim_cur,
                        connections + 256));
    }

    Parties p;
    auto node = p.Start(0);
    std::vector<std::unique_ptr<Flood>> floods;
    const double idleCPU = nodeCPUShare(seconds, floods);
    const auto quiet = peerConnects(p, *node, rounds);

    for (int s = 0; s < sources; ++s) {
        floods.push_back(std::make_unique<Flood>(fmt::format("127.0.0.{}", 2 + s),
                                                 node->ListenPort(), connections / sources));
    }
    auto opened = [&] {
        int n = 0;
        for (const auto& f : floods)
            n += f->Opened();
        return n;
    };
    const int want = connections / sources * sources;
    const auto start = Clock::now();
    while (opened() < want && Clock::now() - start < 10s)
        std::this_thread::sleep_for(10ms);
    if (opened() < want) die(fmt::format("only {} connections made", opened()));
    const int openedBefore = opened();
    const double floodCPU = nodeCPUShare(seconds, floods);
    const double reopenRate = (opened() - openedBefore) / static_cast<double>(seconds);
    const auto flooded = peerConnects(p, *node, rounds);

    std::vector<Figure> figures = {
        {fmt::format("pinned peer connects through {} keyless connections from {} address{}, "
                     "slowest of {}",
                     want, sources, sources > 1 ? "es" : "", rounds),
         "ms", *std::max_element(flooded.begin(), flooded.end()),
         *std::max_element(quiet.begin(), quiet.end()), 2000,
         fmt::format("median {:.1f} ms, {:.1f} ms without the flood", median(flooded),
                     median(quiet))},
        {fmt::format("node CPU over {} s of the flood, share of one core", seconds), "%",
         100 * floodCPU, 100 * idleCPU, 10,
         fmt::format("the strangers opened {:.0f} connections a second", reopenRate)},
    };
    for (const auto& f : figures) {
        std::printf("%-72s %10.3f %s (without the flood %.3f %s; goal < %g) %s\n", f.name.c_str(),
                    f.value, f.unit.c_str(), f.floor, f.unit.c_str(), f.goal, f.note.c_str());
    }
    if (!out.empty()) std::ofstream(out) << figuresJSON(figures);
    return 0;
}
