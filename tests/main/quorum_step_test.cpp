#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "main/flags_step.h"
#include "main/plugin_step.h"
#include "plugins/quorum.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace app {
namespace {

// The start-up settings of a run on chain, everything else at its default.
app::Settings SettingsForChain(std::string chain) {
    app::Settings s;
    s.Chain = std::move(chain);
    return s;
}

using ::testing::HasSubstr;

TEST(RegisterFlags, EndpointFlagsComeAfterTheStateFlags) {
    config::Config cfg = config::DefaultConfig();
    Settings settings;
    base::FlagSet f("plyth-watcher");
    RegisterFlags(f, cfg, settings);
    const std::string usage = f.Usage();
    const std::size_t rescan = usage.find("\n  -rescan-from uint");
    const std::size_t extra = usage.find(
        "\n  -source-rpc-extra string\n    \tMore endpoints of the same source chain, "
        "comma-separated, each read on its own (env PLYTH_SOURCE_RPC_EXTRA)\n");
    const std::size_t quorum = usage.find(
        "\n  -source-quorum uint\n    \tHow many source endpoints must report a deposit or "
        "backing total alike before it is signed; 1: the extra endpoints stand in for one "
        "another (default 1)\n");
    const std::size_t vorn = usage.find(
        "\n  -vorn-rpc-extra string\n    \tMore Vorn C-Chain JSON-RPC endpoints, comma-separated: "
        "reads fail over, every transaction goes to all (env PLYTH_VORN_RPC_EXTRA)\n");
    ASSERT_NE(rescan, std::string::npos);
    ASSERT_NE(extra, std::string::npos) << usage;
    ASSERT_NE(quorum, std::string::npos) << usage;
    ASSERT_NE(vorn, std::string::npos) << usage;
    EXPECT_LT(rescan, extra);
    EXPECT_LT(extra, quorum);
    EXPECT_LT(quorum, vorn);

    ASSERT_TRUE(f.Parse({"-source-rpc-extra=http://b/,http://c/", "-source-quorum", "2",
                         "-vorn-rpc-extra", "http://v/"}));
    EXPECT_EQ(cfg.SourceEndpoints(), (std::vector<std::string>{"", "http://b/", "http://c/"}));
    EXPECT_EQ(cfg.SourceQuorum, 2u);
    EXPECT_EQ(cfg.VornRPCExtra, "http://v/");
}

TEST(BuildPlugin, WrapsOnlyWhenExtraEndpointsAreGiven) {
    for (const char* chain : {"opnet", "solana", "ton"}) {
        SCOPED_TRACE(chain);
        config::Config cfg = config::DefaultConfig();
        cfg.SourceRPCURL = "http://a:1/";
        auto alone = BuildPlugin(SettingsForChain(chain), cfg);
        ASSERT_TRUE(alone);
        EXPECT_EQ(dynamic_cast<const plugins::QuorumPlugin*>(alone.get()), nullptr);
        cfg.SourceRPCExtra = "http://b:1/";
        auto both = BuildPlugin(SettingsForChain(chain), cfg);
        ASSERT_TRUE(both);
        EXPECT_NE(dynamic_cast<const plugins::QuorumPlugin*>(both.get()), nullptr);
        EXPECT_EQ(both->Name(), chain);
        EXPECT_EQ(both->ChainID(), alone->ChainID());
    }
    EXPECT_EQ(BuildPlugin(SettingsForChain("foo"), config::DefaultConfig()), nullptr);
}

struct Service {
    support::TempDir dir;
    Service() { std::ofstream(dir.Path("key")) << support::TestKeyFile(); }
    std::vector<std::string> args(std::vector<std::string> extra) const {
        std::vector<std::string> a = {
            "-source-rpc",      "http://127.0.0.1:1",
            "-vorn-rpc",        "http://127.0.0.1:1",
            "-plyther-addr",    "0x5fbdb2315678afecb367f032d93f642f64180aa3",
            "-source-addr",     "bridge",
            "-signer-key-path", dir.Path("key"),
            "-poll-interval",   "1h",
            "-startup-timeout", "0s"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

TEST(Binary, SourceEndpointsFromTheEnvironmentUnlessTheFlagIsGiven) {
    Service svc;
    const std::string env = "PLYTH_SOURCE_RPC_EXTRA=http://u:pa55w0rd@127.0.0.1:2/?key=k";
    {
        support::Process p(svc.args({"-source-quorum", "2"}), {env});
        EXPECT_TRUE(p.WaitFor("watcher: starting", support::kHangLimit)) << p.Stderr();
        EXPECT_THAT(p.Stderr(), HasSubstr("source: 2 endpoints [127.0.0.1:1 127.0.0.1:2], "
                                          "quorum 2\n"));
        EXPECT_THAT(p.Stderr(), ::testing::Not(HasSubstr("pa55w0rd")));
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(), 0);
    }
    {
        support::Process p(svc.args({"-source-rpc-extra", "http://127.0.0.1:3,http://127.0.0.1:4"}),
                           {env});
        EXPECT_TRUE(p.WaitFor("watcher: starting", support::kHangLimit)) << p.Stderr();
        EXPECT_THAT(p.Stderr(), HasSubstr("source: 3 endpoints [127.0.0.1:1 127.0.0.1:3 "
                                          "127.0.0.1:4], quorum 1 (failover)\n"));
        p.Signal(SIGTERM);
        EXPECT_EQ(p.Wait(), 0);
    }
    // Without the variable or the flag nothing about endpoints is said.
    support::Process p(svc.args({}), {"PLYTH_SOURCE_RPC_EXTRA="});
    EXPECT_TRUE(p.WaitFor("watcher: starting", support::kHangLimit)) << p.Stderr();
    EXPECT_THAT(p.Stderr(), ::testing::Not(HasSubstr("source: ")));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
}

TEST(Binary, ListingNeverShowsTheEndpointsOfTheEnvironment) {
    support::Process p({"-h"}, {"PLYTH_SOURCE_RPC_EXTRA=http://u:pa55w0rd@b:1/",
                                "PLYTH_VORN_RPC_EXTRA=http://u:pa55w0rd@v:1/"});
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_THAT(p.Stderr(), HasSubstr("-source-rpc-extra string"));
    EXPECT_THAT(p.Stderr(), ::testing::Not(HasSubstr("pa55w0rd")));
}

TEST(Binary, QuorumAboveTheEndpointsEndsStartUp) {
    Service svc;
    support::Process p(svc.args({"-source-quorum", "2"}), {"PLYTH_SOURCE_RPC_EXTRA="});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Lines().size(), 1u) << p.Stderr();
    EXPECT_THAT(p.Stderr(), HasSubstr("invalid config: config: source-quorum must be between 1 "
                                      "and 1 (the number of source endpoints: source-rpc and 0 "
                                      "from source-rpc-extra), got 2\n"));
}

}  // namespace
}  // namespace app
