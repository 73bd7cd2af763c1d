// Start-up with a state directory: the flags, and the refusals of the built binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/flags.h"
#include "main/flags_step.h"
#include "state/temp_dir.h"
#include "support/process.h"
#include "support/test_keys.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using state::testing::TempDir;
using ::testing::HasSubstr;

TEST(RegisterFlags, StateFlagsComeLastAndRescanKnowsWhetherItWasGiven) {
    config::Config cfg = config::DefaultConfig();
    Settings settings;
    base::FlagSet f("plyth-watcher");
    RegisterFlags(f, cfg, settings);
    std::string usage = f.Usage();
    auto last = usage.find("\n  -opnet-bridge-addr string");
    auto dir = usage.find("\n  -state-dir string\n    \tDirectory of the durable state");
    auto rescan = usage.find("\n  -rescan-from uint\n    \tScan again from this position");
    ASSERT_NE(last, std::string::npos);
    ASSERT_NE(dir, std::string::npos) << usage;
    ASSERT_NE(rescan, std::string::npos) << usage;
    EXPECT_LT(last, dir);
    EXPECT_LT(dir, rescan);

    ASSERT_TRUE(f.Parse({"-state-dir", "/s"}));
    EXPECT_FALSE(f.Given("rescan-from"));
    ASSERT_TRUE(f.Parse({"-rescan-from=0"}));
    EXPECT_TRUE(f.Given("rescan-from"));
    EXPECT_EQ(settings.StateDir, "/s");
}

// A single-key configuration whose nodes are never reachable: the process starts and keeps
// logging poll errors, which is all these tests need.
struct Service {
    TempDir dir;
    Service() { std::ofstream(dir.Path("key")) << support::TestKeyFile(); }
    std::vector<std::string> args(std::vector<std::string> extra) const {
        std::vector<std::string> a = {
            "-source-rpc",      "http://127.0.0.1:1",
            "-vorn-rpc",        "http://127.0.0.1:1",
            "-plyther-addr",    "0x5fbdb2315678afecb367f032d93f642f64180aa3",
            "-source-addr",     "bridge",
            "-signer-key-path", dir.Path("key"),
            "-poll-interval",   "1h"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

TEST(Binary, ASecondProcessOnTheSameStateIsRefused) {
    Service svc;
    const std::string state = svc.dir.Path("state");
    support::Process first(svc.args({"-state-dir", state}));
    ASSERT_TRUE(first.WaitFor("watcher: starting", support::kHangLimit)) << first.Stderr();
    EXPECT_THAT(first.Stderr(),
                HasSubstr("state: " + state + "/state.db migrated from schema version 0 to 2\n"));

    support::Process second(svc.args({"-state-dir", state}));
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_THAT(second.Lines().back(),
                ::testing::MatchesRegex("open state: state directory " + state +
                                        " \\(lock held by pid [0-9]+\\): in use by another "
                                        "process"));
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0);

    // Once the first has stopped, the state is free again.
    support::Process third(svc.args({"-state-dir", state}));
    EXPECT_TRUE(
        third.WaitFor("state: " + state + "/state.db at schema version 2\n", support::kHangLimit))
        << third.Stderr();
}

TEST(Binary, AStateOfAnotherIdentityIsRefused) {
    Service svc;
    const std::string state = svc.dir.Path("state");
    {
        support::Process first(svc.args({"-state-dir", state, "-vorn-chain-id", "1337"}));
        ASSERT_TRUE(first.WaitFor("watcher: starting", support::kHangLimit)) << first.Stderr();
        first.Signal(SIGTERM);
        ASSERT_EQ(first.Wait(), 0);
    }
    support::Process other(
        svc.args({"-state-dir", state, "-vorn-chain-id", "1338", "-source-addr", "bridge2"}));
    EXPECT_EQ(other.Wait(), 1);
    EXPECT_EQ(other.Lines().back(),
              "open state: " + state +
                  "/state.db: source bridge address is bridge in the state, bridge2 configured; "
                  "destination chain id is 1337 in the state, 1338 configured: the state "
                  "belongs to another identity");
}

TEST(Binary, StateDirectoryFromTheEnvironmentUnlessTheFlagIsGiven) {
    Service svc;
    const std::string fromEnv = svc.dir.Path("env"), fromFlag = svc.dir.Path("flag");
    {
        support::Process p(svc.args({"-state-dir", fromFlag}), {"PLYTH_STATE_DIR=" + fromEnv});
        ASSERT_TRUE(p.WaitFor("watcher: starting", support::kHangLimit)) << p.Stderr();
        EXPECT_TRUE(std::filesystem::exists(fromFlag + "/state.db"));
        EXPECT_FALSE(std::filesystem::exists(fromEnv));
    }
    support::Process p(svc.args({}), {"PLYTH_STATE_DIR=" + fromEnv});
    ASSERT_TRUE(p.WaitFor("watcher: starting", support::kHangLimit)) << p.Stderr();
    EXPECT_TRUE(std::filesystem::exists(fromEnv + "/state.db"));
    EXPECT_THAT(p.Stderr(),
                HasSubstr("watcher: position pos=0 from -start-block (no saved position yet)\n"));
}

TEST(Binary, RescanFromNeedsAStateDirectory) {
    Service svc;
    support::Process p(svc.args({"-rescan-from", "5"}), {"PLYTH_STATE_DIR="});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Lines().size(), 1u) << p.Stderr();
    EXPECT_THAT(p.Stderr(),
                HasSubstr("invalid config: config: --rescan-from requires --state-dir\n"));
}

TEST(Binary, DeliveryFlagsNeedAStateDirectoryAndSaneValues) {
    struct Case {
        std::vector<std::string> flags;
        std::vector<std::string> env;
        const char* want;
    };
    const Case cases[] = {
        {{"-tx-timeout", "30s"},
         {"PLYTH_STATE_DIR="},
         "invalid config: config: --tx-timeout and --max-gas-price require --state-dir\n"},
        {{"-max-gas-price", "100"},
         {"PLYTH_STATE_DIR="},
         "invalid config: config: --tx-timeout and --max-gas-price require --state-dir\n"},
        {{"-tx-timeout", "0s"},
         {"PLYTH_STATE_DIR=/nonexistent/never-opened"},
         "invalid config: config: tx-timeout must be > 0, got 0s\n"},
        {{},
         {"PLYTH_STATE_DIR=", "PLYTH_MAX_GAS_PRICE=lots"},
         "invalid config: config: PLYTH_MAX_GAS_PRICE must be a gas price in wei, got "
         "\"lots\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        Service svc;
        support::Process p(svc.args(c.flags), c.env);
        EXPECT_EQ(p.Wait(), 1);
        EXPECT_EQ(p.Lines().size(), 1u) << p.Stderr();
        EXPECT_THAT(p.Stderr(), HasSubstr(c.want));
    }
}

}  // namespace
}  // namespace app
