#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/context.h"
#include "crypto/threshold/cmp/keygen.h"
#include "crypto/threshold/cmp/transport.h"
#include "dealer/keygen_tool.h"
#include "link/session_control.h"
#include "support/hang_limit.h"
#include "support/memory_link.h"
#include "support/paillier_fixtures.h"
#include "support/resealed.h"

// The ceremony's own steps (RunCeremony) over the in-memory link, one thread per party: the
// frames between the parties as the link carries them, and what a party that abandons tells
// the others.
namespace {

namespace fs = std::filesystem;
namespace cmp = threshold::cmp;

constexpr int kParties = 3;

// Party i's Paillier key and ring-Pedersen parameters over the committed primes 2i and 2i + 1.
cmp::AuxSecret auxOf(int i) {
    std::size_t next = 2 * static_cast<std::size_t>(i);
    cmp::PrimeSource primes = [&next]() -> base::Result<crypto::bn::Secret> {
        return support::SafePrimes().at(next++);
    };
    return cmp::NewAuxSecretFrom(primes).value();
}

fs::path tempDir() {
    std::string tmpl = (fs::temp_directory_path() / "plyth-ceremony-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

struct Ceremony {
    std::shared_ptr<support::MemoryNetwork> Net =
        std::make_shared<support::MemoryNetwork>(kParties);
    fs::path Dir = tempDir();
    std::vector<base::Result<std::string>> Results =
        std::vector<base::Result<std::string>>(kParties, base::Failf("not run"));

    ~Ceremony() {
        Net->Close();
        fs::remove_all(Dir);
    }

    // Every party's side at once, until each returns.
    void Run() {
        std::vector<std::thread> parties;
        for (int i = 0; i < kParties; ++i) {
            const fs::path out = Dir / std::to_string(i);
            fs::create_directories(out);
            parties.emplace_back([this, i, out] {
                dealer::KeygenOptions o;
                o.Index = i;
                o.Threshold = 2;
                o.Parties = kParties;
                o.Endpoints = {"10.0.0.1:7400", "10.0.0.2:7400", "10.0.0.3:7400"};
                o.OutDir = out.string();
                o.Timeout = std::chrono::duration_cast<std::chrono::seconds>(support::kHangLimit);
                auto link = Net->Endpoint(i);
                Results[static_cast<std::size_t>(i)] =
                    dealer::RunCeremony(base::Context::Background(), o, {}, auxOf(i), *link);
            });
        }
        for (auto& t : parties)
            t.join();
    }
};

TEST(DealerCeremony, EveryPartyTellsEveryOtherItIsDoneOverTheSessionControl) {
    Ceremony c;
    std::mutex mu;
    std::set<std::pair<int, int>> done;  // (from, to)
    c.Net->SetTamper([&](int to, links::Frame& f) {
        if (f.Kind == links::FrameKind::kControl &&
            links::DecodeSessionControl(f.Body) == links::SessionControl::kDone) {
            std::lock_guard lock(mu);
            done.insert({f.From, to});
        }
        return true;
    });
    c.Run();
    for (int i = 0; i < kParties; ++i) {
        SCOPED_TRACE(i);
        const auto& r = c.Results[static_cast<std::size_t>(i)];
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(*r, *c.Results[0]);
        EXPECT_TRUE(fs::exists(c.Dir / std::to_string(i) / "group_key.hex"));
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(done.size(), static_cast<std::size_t>(kParties * (kParties - 1)));
}

// Party 0 refuses party 2's share, as from a party that lies to it alone: the others, already
// waiting for party 0's confirmation, learn that it left instead of waiting out the ceremony.
TEST(DealerCeremony, APartyThatAbandonsEndsTheOthersReceives) {
    Ceremony c;
    c.Net->SetTamper([&c](int to, links::Frame& f) {
        if (f.From == 2 && to == 0 && f.Kind == links::FrameKind::kProtocol && f.Body.size() > 2 &&
            f.Body[1] == 0x13) {
            // The last byte of its echo of the key id, in a message party 2 signs.
            (void)support::ResealEdited(c.Net->Key(2), f, to, {{0, 1, 2}},
                                        [](base::Bytes& m) { m.back() ^= 1; });
        }
        return true;
    });
    c.Run();
    const auto& refused = c.Results[0];
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(cmp::ErrMisbehaved)) << refused.error().Message();
    for (int i : {1, 2}) {
        SCOPED_TRACE(i);
        const auto& r = c.Results[static_cast<std::size_t>(i)];
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(cmp::ErrSessionAbandoned)) << r.error().Message();
        EXPECT_FALSE(fs::exists(c.Dir / std::to_string(i) / "group_key.hex"));
    }
}

}  // namespace
