// One co-signer's link in an attacker's hands (its own pinned TLS key, nothing else) floods a
// node with the most one peer may send: the largest frames for sessions the node never opens,
// presigning invitations with the largest frames queued in each, for as long as the run lasts.
// The node is a coordinator over its TLS link on loopback, as start-up builds it; the attacker
// runs in a process of its own, so that only the node's memory is read. Prints the node's
// resident memory above its idle figure (goal: under 64 MiB) and what its sessions hold for
// the attacker.
//
//   link_flood_bench [seconds]    (default 20)

#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "cosign/control.h"
#include "cosign/coordinator.h"
#include "cosign/plan.h"
#include "crypto/threshold/cmp/cmp_fixtures.h"
#include "link/tls_identity.h"
#include "link/tls_link.h"

namespace {

namespace cmp = threshold::cmp;
using namespace std::chrono_literals;

constexpr int kAttacker = 0, kNode = 1;

// The process's resident set in MiB, from /proc.
double residentMiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

std::unique_ptr<links::TLSLink> newLink(int self,
                                        const std::vector<links::TLSParty>& parties,
                                        const links::TLSKeyPair& key) {
    links::TLSLinkOptions o;
    o.Self = self;
    o.Parties = parties;
    o.ListenAddr = "127.0.0.1:0";
    o.PrivateKeyPEM = key.PrivatePEM;
    auto l = links::TLSLink::New(std::move(o));
    if (!l) {
        fmt::print(stderr, "link_flood_bench: {}\n", l.error().Message());
        std::exit(1);
    }
    return std::move(*l);
}

base::Bytes numbered(std::string_view tag, std::uint64_t k) {
    const std::string s = fmt::format("{}{}", tag, k);
    return base::Bytes(s.begin(), s.end());
}

// The attacker's side: sends until killed, retrying while its write queue is full.
[[noreturn]] void flood(std::vector<links::TLSParty> parties,
                        const links::TLSKeyPair& key,
                        const base::Bytes& keyID,
                        int portPipe) {
    auto link = newLink(kAttacker, parties, key);
    link->OnFrame([](links::Frame) {});
    if (!link->Start()) std::exit(1);
    const std::uint16_t port = link->ListenPort();
    if (::write(portPipe, &port, sizeof port) != sizeof port) std::exit(1);
    while (link->Reachable().empty())
        std::this_thread::sleep_for(10ms);
    const base::Bytes large(links::kMaxFrameBody, 0x5a);
    auto send = [&](links::FrameKind kind, const base::Bytes& session, const base::Bytes& body) {
        while (!link->Send(kNode, kind, session, body))
            std::this_thread::sleep_for(1ms);
    };
    const std::vector<int> set{kAttacker, kNode};
    for (std::uint64_t k = 0;; ++k) {
        send(links::FrameKind::kProtocol, numbered("unopened", k), large);
        if (k % 4 != 0) continue;
        const base::Bytes id = numbered("invite", k);
        const base::Bytes sid = cosign::PresignSessionID(keyID, set, id);
        send(links::FrameKind::kControl, sid, cosign::EncodeControl(cosign::PresignOpen{set, id}));
        for (int f = 0; f < 8; ++f)
            send(links::FrameKind::kProtocol, sid, large);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    const cmp::Dealt& d = cmptest::Dealing(2, 3);
    std::vector<links::TLSKeyPair> keys;
    std::vector<links::TLSParty> parties;
    for (int i = 0; i < 3; ++i) {
        auto k = links::NewTLSKey();
        if (!k) return 1;
        parties.push_back({"127.0.0.1:1", k->PublicDER});
        keys.push_back(std::move(*k));
    }
    const base::Bytes keyID = d.Parsed[kNode].KeyID;
    int pipeFDs[2];
    if (::pipe(pipeFDs) != 0) return 1;
    // Forked before either side has a thread.
    const pid_t attacker = ::fork();
    if (attacker < 0) return 1;
    if (attacker == 0) flood(parties, keys[kAttacker], keyID, pipeFDs[1]);
    std::uint16_t port = 0;
    if (::read(pipeFDs[0], &port, sizeof port) != sizeof port) return 1;
    parties[kAttacker].Endpoint = fmt::format("127.0.0.1:{}", port);

    // The node: its coordinator, the share attached and the link built from it, then started.
    cosign::Options o;
    auto share = std::make_shared<const cmp::Share>(d.Parsed[kNode]);
    links::TLSLink* link = nullptr;
    auto coord = cosign::Coordinator::New(o, [&](const cmp::Share&) {
        std::shared_ptr<links::TLSLink> l = newLink(kNode, parties, keys[kNode]);
        link = l.get();
        return base::Result<std::shared_ptr<links::Link>>(std::move(l));
    });
    if (auto ok = coord->Attach(share); !ok) {
        fmt::print(stderr, "link_flood_bench: {}\n", ok.error().Message());
        ::kill(attacker, SIGKILL);
        return 1;
    }
    // The link starts once the coordinator has set its handler, as start-up's does.
    if (auto ok = link->Start(); !ok) {
        fmt::print(stderr, "link_flood_bench: {}\n", ok.error().Message());
        ::kill(attacker, SIGKILL);
        return 1;
    }
    base::Context ctx;
    coord->Start(ctx);
    while (coord->PartiesUp().size() < 2)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);  // the coordinator's threads started
    ::malloc_trim(0);                 // what the share's parsing freed is not counted as idle
    const double idle = residentMiB();

    double peak = idle;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
        peak = std::max(peak, residentMiB());
    }
    const auto held = coord->HeldBy(kAttacker);
    const double end = residentMiB();
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);
    ctx.Cancel();
    coord->Stop();
    fmt::print(
        "link flood, {} s: resident memory above idle ({:.1f} MiB): peak {:.1f} MiB, at the end "
        "{:.1f} MiB (goal < 64 MiB); held for the attacker at the end: {} frames, {:.1f} MiB, {} "
        "unopened sessions; {} of its frames dropped\n",
        seconds, idle, peak - idle, end - idle, held.Frames,
        static_cast<double>(held.Bytes) / (1 << 20), held.WaitingSessions, held.Dropped);
    return peak - idle < 64 ? 0 : 1;
}
