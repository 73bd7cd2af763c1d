// Threshold mode's health as start-up wires it (WatchCosignHealth): the co-signing families,
// the cosign check of /ready, /status, and the warning of a listener no peer reaches, over the
// coordinators of one dealt 2-of-3 key joined by in-memory links.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cosign/coordinator.h"
#include "cosign/health.h"
#include "crypto/threshold/cmp/cmp_fixtures.h"
#include "main/steps.h"
#include "metrics/service.h"
#include "support/hang_limit.h"
#include "support/log_capture.h"
#include "support/memory_link.h"

namespace app {
namespace {

namespace cmp = threshold::cmp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// n coordinators of one dealt key, each attached to its share over the in-memory network.
class Cosigners {
public:
    Cosigners(int t, int n) : net_(std::make_shared<support::MemoryNetwork>(n)) {
        const cmp::Dealt& d = cmptest::Dealing(t, n);
        for (int i = 0; i < n; ++i) {
            cosign::Options o;
            o.RoundTimeout = 200ms;  // a signing call with too few parties up ends after one
            auto c = cosign::Coordinator::New(
                o, [net = net_, i](const cmp::Share&) { return net->Endpoint(i); });
            EXPECT_TRUE(c->Attach(
                std::make_shared<const cmp::Share>(d.Parsed[static_cast<std::size_t>(i)])));
            coords_.push_back(std::move(c));
        }
    }
    ~Cosigners() {
        ctx_.Cancel();
        for (auto& c : coords_)
            c->Stop();
        net_->Close();
    }
    std::shared_ptr<cosign::Coordinator> Coord(int i) {
        return coords_.at(static_cast<std::size_t>(i));
    }
    support::MemoryNetwork& Net() { return *net_; }
    const base::Context& Ctx() { return ctx_; }

private:
    std::shared_ptr<support::MemoryNetwork> net_;
    std::vector<std::shared_ptr<cosign::Coordinator>> coords_;
    // The health task may outlive the group: as in the service, its context is never freed
    // (and stays reachable, from a list that is never freed either).
    base::Context& ctx_ = *kept().emplace_back(std::make_unique<base::Context>());
    static std::vector<std::unique_ptr<base::Context>>& kept() {
        static auto* contexts = new std::vector<std::unique_ptr<base::Context>>();
        return *contexts;
    }
};

TEST(CosignHealth, ReadyMetricsAndTheListenerWarningFollowThePeersUp) {
    struct Case {
        const char* name;
        int self;
        std::vector<int> cutOff;  // parties unreachable
        bool wantReady;
        const char* wantState;
        const char* wantPeersUp;
        bool wantWarning;  // no peer that dials this node is up
    };
    // clang-format off
    const Case cases[] = {
        {"all up",                    0, {},     true,  "3 of 3 parties up, 2 needed", "2", false},
        {"the threshold up",          0, {1},    true,  "2 of 3 parties up, 2 needed", "1", false},
        {"alone",                     0, {1, 2}, false, "1 of 3 parties up, 2 needed for 0s, over the limit of 0s", "0", true},
        {"only a lower peer up",      1, {2},    true,  "2 of 3 parties up, 2 needed", "1", true},
        {"the highest, alone",        2, {0, 1}, false, "1 of 3 parties up, 2 needed for 0s, over the limit of 0s", "0", false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cosigners group(2, 3);
        for (int p : c.cutOff)
            group.Net().SetConnected(p, false);
        support::LogCapture log;
        metrics::ServiceMetrics m(metrics::ServiceInfo{.Mode = "threshold", .PollInterval = 1h});
        Settings s;
        s.Cosign.Addr = "127.0.0.1:7400";
        s.ReadyCosignGrace = 0s;
        WatchCosignHealth(s, group.Coord(c.self), &m, group.Ctx());

        if (!c.wantReady) {
            // The node's own signing call, with too few parties up to sign.
            const base::Bytes message{1, 2, 3};
            auto sig = group.Coord(c.self)->Cosign(message, base::Hash32{});
            ASSERT_FALSE(sig);
            EXPECT_TRUE(sig.error().Is(cosign::ErrTooFewCosigners)) << sig.error().Message();
        }
        m.Serve("/ready");  // the first reading with too few starts their time
        const std::string ready = m.Serve("/ready").Body;
        EXPECT_THAT(ready, HasSubstr(fmt::format("\"cosign\":{{\"ok\":{},\"state\":\"{}\"}}",
                                                 c.wantReady, c.wantState)));
        const std::string text = m.Metrics().Expose();
        EXPECT_THAT(text,
                    HasSubstr(std::string("\nplyth_cosign_peers_up ") + c.wantPeersUp + "\n"));
        EXPECT_THAT(text, HasSubstr("\nplyth_cosign_parties 3\n"));
        EXPECT_THAT(text, HasSubstr("\nplyth_cosign_threshold 2\n"));
        EXPECT_THAT(text,
                    HasSubstr(fmt::format(
                        "\nplyth_cosign_sign_failures_total{{reason=\"too_few_cosigners\"}} {}\n",
                        c.wantReady ? 0 : 1)));
        EXPECT_THAT(text, HasSubstr("\nplyth_cosign_blamed_total{party=\"2\"} 0\n"));
        EXPECT_THAT(m.Serve("/status").Body,
                    HasSubstr("\"cosign\":{\"parties\":3,\"parties_up\":"));

        const auto warning =
            ListenerWarning(cosign::ReadHealth(*group.Coord(c.self)), s.Cosign.Addr, 1min);
        EXPECT_EQ(warning.has_value(), c.wantWarning);
        if (c.wantWarning) {
            const std::string line = fmt::format(
                "WARNING: cosign: no co-signer has reached this node's listener at 127.0.0.1:7400 "
                "in 0s; check -cosign-addr and the peers' endpoints for party {} in the key share",
                c.self);
            const auto until = std::chrono::steady_clock::now() + support::kHangLimit;
            while (!log.Has(line) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(log.Has(line)) << log.Text();
        }
    }
}

}  // namespace
}  // namespace app
