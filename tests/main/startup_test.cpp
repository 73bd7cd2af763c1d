#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "main/api_step.h"
#include "main/flags_step.h"
#include "support/process.h"

namespace app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Parsed {
    config::Config cfg = config::DefaultConfig();
    Settings settings;
    std::string err;
};

Parsed parseArgs(const std::vector<std::string>& args) {
    Parsed p;
    base::FlagSet f("plyth-watcher");
    RegisterFlags(f, p.cfg, p.settings);
    auto r = f.Parse(args);
    if (!r) p.err = r.error().Message();
    return p;
}

TEST(RegisterFlags, LegacyNamesLaterOneWins) {
    EXPECT_EQ(parseArgs({"-source-rpc", "A", "-opnet-rpc", "B"}).cfg.SourceRPCURL, "B");
    EXPECT_EQ(parseArgs({"-opnet-rpc", "B", "--source-rpc=A"}).cfg.SourceRPCURL, "A");
    EXPECT_EQ(parseArgs({"-source-addr=X", "-opnet-bridge-addr=Y"}).cfg.SourceBridgeAddr, "Y");
    EXPECT_EQ(parseArgs({"-opnet-bridge-addr=Y", "-source-addr=X"}).cfg.SourceBridgeAddr, "X");
}

TEST(RegisterFlags, EveryFlagReachesItsField) {
    Parsed p =
        parseArgs({"-chain=ton", "-tenant-dir=/t", "-chain-dir=/c", "-api-addr=:1", "-source-rpc=s",
                   "-vorn-rpc=v", "-plyther-addr=p", "-source-addr=b", "-signer-key-path=k",
                   "-tx-key-path=tx", "-poll-interval=1s", "-backing-interval=1m",
                   "-start-block=0x10", "-confirmation-depth=3", "-threshold", "-kms-endpoint=e",
                   "-kms-key-path=kp", "-max-backing-change-pct=5", "-vorn-chain-id=43114"});
    ASSERT_EQ(p.err, "");
    EXPECT_EQ(p.settings.Chain, "ton");
    EXPECT_EQ(p.settings.TenantDir, "/t");
    EXPECT_EQ(p.settings.ChainDir, "/c");
    EXPECT_EQ(p.settings.APIAddr, ":1");
    EXPECT_EQ(p.cfg.SourceRPCURL, "s");
    EXPECT_EQ(p.cfg.VornRPCURL, "v");
    EXPECT_EQ(p.cfg.PlytherAddr, "p");
    EXPECT_EQ(p.cfg.SourceBridgeAddr, "b");
    EXPECT_EQ(p.cfg.SignerKeyPath, "k");
    EXPECT_EQ(p.cfg.TxKeyPath, "tx");
    EXPECT_EQ(p.cfg.BlockPollInterval, std::chrono::seconds(1));
    EXPECT_EQ(p.cfg.BackingInterval, std::chrono::minutes(1));
    EXPECT_EQ(p.cfg.StartBlock, 16u);
    EXPECT_EQ(p.cfg.ConfirmationDepth, 3u);
    EXPECT_TRUE(p.cfg.Threshold);
    EXPECT_EQ(p.cfg.KMSEndpoint, "e");
    EXPECT_EQ(p.cfg.KMSKeyPath, "kp");
    EXPECT_EQ(p.cfg.MaxBackingChangePct, 5u);
    EXPECT_EQ(p.cfg.VornChainIDOverride, 43114u);
}

TEST(RegisterFlags, ListingInRegistrationOrderWithHelpAndDefaults) {
    Parsed p;
    base::FlagSet f("plyth-watcher");
    RegisterFlags(f, p.cfg, p.settings);
    std::string usage = f.Usage();
    const char* order[] = {"chain",         "tenant-dir",         "chain-dir",
                           "api-addr",      "source-rpc",         "vorn-rpc",
                           "plyther-addr",  "source-addr",        "signer-key-path",
                           "tx-key-path",   "poll-interval",      "backing-interval",
                           "start-block",   "confirmation-depth", "threshold",
                           "kms-endpoint",  "kms-key-path",       "max-backing-change-pct",
                           "vorn-chain-id", "opnet-rpc",          "opnet-bridge-addr"};
    std::size_t at = 0;
    for (const char* name : order) {
        SCOPED_TRACE(name);
        auto found = usage.find(std::string("\n  -") + name + " ", at);
        if (found == std::string::npos) found = usage.find(std::string("\n  -") + name + "\n", at);
        ASSERT_NE(found, std::string::npos);
        at = found + 1;
    }
    EXPECT_THAT(usage, HasSubstr("  -threshold\n    \tUse threshold signing (CGGMP21) \u2014 "
                                 "required for production\n"));
    EXPECT_THAT(usage, HasSubstr("  -confirmation-depth uint\n    \tRequired block confirmations "
                                 "before processing (default 6) (default 6)\n"));
    EXPECT_THAT(usage, HasSubstr("  -poll-interval duration\n    \tBlock poll interval "
                                 "(default 5s)\n"));
    EXPECT_THAT(usage, HasSubstr("  -backing-interval duration\n    \tBacking attestation "
                                 "interval (default 12h0m0s)\n"));
    EXPECT_THAT(usage, HasSubstr("  -start-block uint\n    \tBlock/slot height to start indexing "
                                 "from (0 = latest)\n"));
    EXPECT_THAT(usage, HasSubstr("  -chain string\n    \tSource chain plugin: opnet, solana, ton "
                                 "(default \"opnet\")\n"));
}

TEST(RegisterOperatorFlags, AfterTheOthersWithTheirDefaults) {
    Parsed p;
    base::FlagSet f("plyth-watcher");
    RegisterFlags(f, p.cfg, p.settings);
    RegisterOperatorFlags(f, p.cfg, p.settings);
    std::string usage = f.Usage();
    auto last = usage.find("\n  -rescan-from ");
    ASSERT_NE(last, std::string::npos);
    std::size_t at = last;
    for (const char* name : {"metrics-addr", "ready-max-pending-age", "version"}) {
        SCOPED_TRACE(name);
        auto found = usage.find(std::string("\n  -") + name, at);
        ASSERT_NE(found, std::string::npos);
        at = found + 1;
    }
    EXPECT_THAT(usage, HasSubstr("(with a durable state) (default 10m0s)\n"));

    ASSERT_TRUE(
        f.Parse({"-metrics-addr=127.0.0.1:9464", "-ready-max-pending-age=90s", "-version"}));
    EXPECT_EQ(p.settings.MetricsAddr, "127.0.0.1:9464");
    EXPECT_EQ(p.settings.ReadyMaxPendingAge, std::chrono::seconds(90));
    EXPECT_TRUE(p.settings.ShowVersion);
}

TEST(RegisterFlags, APIMaxConnectionsComesAfterTheExistingFlags) {
    Parsed p;
    base::FlagSet f("plyth-watcher");
    RegisterFlags(f, p.cfg, p.settings);
    std::string usage = f.Usage();
    EXPECT_GT(usage.find("\n  -api-max-connections uint\n"), usage.find("\n  -rescan-from "));
    EXPECT_THAT(usage, HasSubstr("(env PLYTH_API_MAX_CONNECTIONS; lowered to fit the descriptor "
                                 "limit) (default 1024)\n"));
    EXPECT_EQ(parseArgs({"-api-max-connections", "64"}).settings.APIMaxConnections, 64u);
}

TEST(RegisterFlags, VornConfirmationDepthComesAfterTheExistingFlags) {
    Parsed p;
    base::FlagSet f("plyth-watcher");
    RegisterFlags(f, p.cfg, p.settings);
    std::string usage = f.Usage();
    EXPECT_GT(usage.find("\n  -vorn-confirmation-depth uint\n"),
              usage.find("\n  -max-response-bytes "));
    EXPECT_THAT(usage, HasSubstr("(needs --state-dir; env PLYTH_VORN_CONFIRMATION_DEPTH; 0 = "
                                 "final at once) (default 6)\n"));
    EXPECT_EQ(p.settings.VornConfirmationDepth, 6u);
    EXPECT_EQ(parseArgs({"-vorn-confirmation-depth", "0"}).settings.VornConfirmationDepth, 0u);
}

TEST(ReadEnvironment, APIMaxConnectionsFromTheEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        std::uint64_t want;
        const char* wantErr;
    };
    const Case cases[] = {
        {nullptr, 1024, ""},
        {"", 1024, ""},
        {"300", 300, ""},
        {"0x40", 64, ""},
        {"many", 0, "invalid value \"many\" for PLYTH_API_MAX_CONNECTIONS: invalid syntax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value) {
            setenv("PLYTH_API_MAX_CONNECTIONS", c.value, 1);
        } else {
            unsetenv("PLYTH_API_MAX_CONNECTIONS");
        }
        Settings s;
        auto read = ReadEnvironment(s);
        if (*c.wantErr) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().Message(), c.wantErr);
        } else {
            ASSERT_TRUE(read.has_value()) << read.error().Message();
            EXPECT_EQ(s.APIMaxConnections, c.want);
        }
    }
    unsetenv("PLYTH_API_MAX_CONNECTIONS");
}

TEST(APIConnectionLimit, LeavesDescriptorsForTheWatcher) {
    struct Case {
        std::uint64_t configured, fdLimit;
        std::size_t want;
    };
    // clang-format off
    const Case cases[] = {
        {1024, 65536, 1024},  // the unit's limit: as configured
        {1024, 1024,  896},   // a shell's usual limit: 128 kept back
        {100,  1024,  100},
        {1024, 200,   100},   // a tiny limit: half of it
        {1024, 1,     1},
        {5000, std::numeric_limits<std::uint64_t>::max(), 5000},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fdLimit);
        EXPECT_EQ(APIConnectionLimit(c.configured, c.fdLimit), c.want);
    }
}

TEST(EnvOrDefault, EmptyCountsAsUnset) {
    setenv("PLYTH_TEST_VAR", "", 1);
    EXPECT_EQ(EnvOrDefault("PLYTH_TEST_VAR", "fb"), "fb");
    setenv("PLYTH_TEST_VAR", "/x", 1);
    EXPECT_EQ(EnvOrDefault("PLYTH_TEST_VAR", "fb"), "/x");
    unsetenv("PLYTH_TEST_VAR");
    EXPECT_EQ(EnvOrDefault("PLYTH_TEST_VAR", ""), "");
}

// A complete single-key configuration but for what a case changes.
std::vector<std::string> valid(std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "-source-rpc",      "http://127.0.0.1:1",
        "-plyther-addr",    "0x5fbdb2315678afecb367f032d93f642f64180aa3",
        "-source-addr",     "bridge",
        "-signer-key-path", "/nonexistent/key"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

struct ProcessCase {
    const char* label;
    std::vector<std::string> args;
    int wantStatus;
    std::string wantText;
};

TEST(Binary, StartUpFailuresAndParseErrors) {
    const ProcessCase cases[] = {
        {"no arguments", {}, 1, "invalid config: config: source-rpc is required\n"},
        {"validation before plugin choice",
         {"-chain", "foo"},
         1,
         "invalid config: config: source-rpc is required\n"},
        {"plugin names are case-sensitive", valid({"-chain", "OPNET"}), 1,
         "unknown chain: OPNET (supported: opnet, solana, ton)\n"},
        {"threshold needs the endpoint",
         {"-source-rpc=x", "-plyther-addr=y", "-source-addr=z", "-threshold"},
         1,
         "invalid config: config: --kms-endpoint is required in threshold mode\n"},
        {"threshold needs the co-signers' listener",
         {"-source-rpc=http://x", "-plyther-addr=y", "-source-addr=z", "-threshold",
          "-kms-endpoint=http://k", "-kms-key-path=p", "-tx-key-path=t"},
         1,
         "invalid config: config: --cosign-addr is required in threshold mode (the CMP "
         "co-signers' listener)\n"},
        {"threshold needs the link's key",
         {"-source-rpc=http://x", "-plyther-addr=y", "-source-addr=z", "-threshold",
          "-kms-endpoint=http://k", "-kms-key-path=p", "-tx-key-path=t", "-cosign-addr=:9"},
         1,
         "invalid config: config: --cosign-tls-key is required in threshold mode (this node's "
         "TLS key for the co-signer links)\n"},
        {"threshold with no exclusion time",
         {"-source-rpc=http://x", "-plyther-addr=y", "-source-addr=z", "-threshold",
          "-kms-endpoint=http://k", "-kms-key-path=p", "-tx-key-path=t", "-cosign-addr=:9",
          "-cosign-tls-key=k", "-cosign-exclusion=0s"},
         1,
         "invalid config: config: cosign-exclusion must be > 0, got 0s\n"},
        {"depth zero", valid({"-confirmation-depth", "0"}), 1,
         "invalid config: config: confirmation-depth must be > 0\n"},
        {"no API connections", valid({"-api-max-connections", "0"}), 1,
         "invalid config: config: api-max-connections must be > 0\n"},
        {"explicitly empty vorn-rpc", valid({"-vorn-rpc="}), 1,
         "invalid config: config: vorn-rpc is required\n"},
        {"zero poll interval", valid({"-poll-interval", "0"}), 1,
         "invalid config: config: poll-interval must be > 0, got 0s\n"},
        {"negative backing interval", valid({"-backing-interval=-1h"}), 1,
         "invalid config: config: backing-interval must be > 0, got -1h0m0s\n"},
        {"unknown flag",
         {"-bogus"},
         2,
         "flag provided but not defined: -bogus\nUsage of plyth-watcher:\n"},
        {"bad unsigned",
         {"-start-block=abc"},
         2,
         "invalid value \"abc\" for flag -start-block: parse error\nUsage of plyth-watcher:\n"},
        {"help", {"-h"}, 0, "Usage of plyth-watcher:\n  -chain string\n"},
        {"long help", {"--help"}, 0, "Usage of plyth-watcher:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        support::Process p(c.args);
        EXPECT_EQ(p.Wait(), c.wantStatus);
        EXPECT_THAT(p.Stderr(), HasSubstr(c.wantText));
        if (c.wantStatus == 1) {
            EXPECT_EQ(p.Lines().size(), 1u) << p.Stderr();  // exactly one fatal line
        }
    }
}

// A stray word ends flag parsing; what follows it is named in one warning, and start-up goes on
// as the flags read so far say.
TEST(Binary, NamesTheArgumentsAfterAStrayWord) {
    const ProcessCase cases[] = {
        {"stray word",
         valid({"-chain", "OPNET", "-poll-interval", "1s", "status", "-state-dir", "X",
                "-metrics-addr", "127.0.0.1:1"}),
         1,
         "WARNING: flag parsing stopped before 5 argument(s), which were not read (flags end at "
         "the first word that is not one): status -state-dir X -metrics-addr 127.0.0.1:1\n"},
        {"after the end marker",
         valid({"-chain", "OPNET", "--", "-vorn-rpc", "http://u:secret@127.0.0.1:1/"}), 1,
         "which were not read (flags end at the first word that is not one): -vorn-rpc "
         "http://u:***@127.0.0.1:1/\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        support::Process p(c.args);
        EXPECT_EQ(p.Wait(), c.wantStatus);
        EXPECT_THAT(p.Stderr(), HasSubstr(c.wantText));
        EXPECT_THAT(p.Stderr(), HasSubstr("unknown chain: OPNET"));
        EXPECT_THAT(p.Stderr(), Not(HasSubstr("secret")));
        EXPECT_EQ(p.Lines().size(), 2u) << p.Stderr();
    }
    support::Process clean(valid({"-chain", "OPNET"}));
    EXPECT_EQ(clean.Wait(), 1);
    EXPECT_THAT(clean.Stderr(), Not(HasSubstr("WARNING")));
}

}  // namespace
}  // namespace app
