// Start-up with a state directory: the flags, and the refusals of the built binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/flags.h"
#include "main/flags_step.h"
#include "main/state_step.h"
#include "state/sqlite.h"
#include "support/hang_limit.h"
#include "support/held_port.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/source_node.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"
#include "watcher/evm_node.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using support::TempDir;
using ::testing::HasSubstr;

// The flag set is used without starting the program: the usage text gives the order of
// registration, and two parses of the same set show what is remembered between them.
TEST(RegisterFlags, StateFlagsComeLastAndRescanKnowsWhetherItWasGiven) {
    config::Config cfg = config::DefaultConfig();
    Settings settings;
    base::FlagSet f("plyth-watcher");
    RegisterFlags(f, cfg, settings);
    std::string usage = f.Usage();
    // The leading newline and two spaces pin each search to the line that opens a flag's entry, so
    // a mention of the flag inside another flag's help text does not match.
    auto last = usage.find("\n  -opnet-bridge-addr string");
    auto dir = usage.find("\n  -state-dir string\n    \tDirectory of the durable state");
    auto rescan = usage.find("\n  -rescan-from uint\n    \tScan again from this position");
    // These must be ASSERTs ahead of the comparisons: npos is the largest size_t, so a missing
    // -state-dir would still satisfy last < dir.
    ASSERT_NE(last, std::string::npos);
    ASSERT_NE(dir, std::string::npos) << usage;
    ASSERT_NE(rescan, std::string::npos) << usage;
    EXPECT_LT(last, dir);
    EXPECT_LT(dir, rescan);

    ASSERT_TRUE(f.Parse({"-state-dir", "/s"}));
    EXPECT_FALSE(f.Given("rescan-from"));
    // An explicit 0 has to count as given, so the answer cannot come from comparing the value with
    // zero. The second parse names only -rescan-from, and the directory from the first one must
    // survive it.
    ASSERT_TRUE(f.Parse({"-rescan-from=0"}));
    EXPECT_TRUE(f.Given("rescan-from"));
    EXPECT_EQ(settings.StateDir, "/s");
}

// A single-key configuration whose nodes are never reachable: the process starts and keeps
// logging poll errors, which is all these tests need.
struct Service {
    // Declared before anything that uses it, since the constructor body writes the key here. Tests
    // put their state directory beside the key, so "../key" seen from the state directory is this
    // file.
    TempDir dir;
    // args() copies this value, so a test with its own source node must set it before calling
    // args().
    std::string source = "http://127.0.0.1:1";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file. The key is therefore complete on disk before a process is started with its path.
    Service() { std::ofstream(dir.Path("key")) << support::TestKeyFile(); }
    // The extra flags go after the defaults, and tests count on the later of two equal flags
    // winning: "-poll-interval 100ms" in extra replaces the 1h set here.
    std::vector<std::string> args(std::vector<std::string> extra) const {
        std::vector<std::string> a = {
            "-source-rpc",      source,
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

TEST(Binary, ASecondProcessOnTheSameStateIsRefused) {
    Service svc;
    const std::string state = svc.dir.Path("state");
    support::Process first(svc.args({"-state-dir", state}));
    // The second process may start only once this line is out. Otherwise the two would race for
    // the lock and either could be the one refused.
    ASSERT_TRUE(first.WaitFor("watcher: starting", support::kHangLimit)) << first.Stderr();
    EXPECT_THAT(first.Stderr(),
                HasSubstr("state: " + state + "/state.db migrated from schema version 0 to 4\n"));

    support::Process second(svc.args({"-state-dir", state}));
    EXPECT_EQ(second.Wait(), 1);
    // MatchesRegex has to match the entire line. A regular expression is needed because the pid
    // differs from run to run; the parentheses around the lock text are escaped to be taken
    // literally.
    EXPECT_THAT(second.Lines().back(),
                ::testing::MatchesRegex("open state: state directory " + state +
                                        " \\(lock held by pid [0-9]+\\): in use by another "
                                        "process"));
    // Waiting for the exit, not just sending the signal, ensures the lock is released before the
    // third process asks for it.
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0);

    // Once the first has stopped, the state is free again.
    support::Process third(svc.args({"-state-dir", state}));
    // The wording differs from the first start: a state already at version 4 is reported as "at
    // schema version 4", not as migrated, so this also shows that the existing file was reused.
    EXPECT_TRUE(
        third.WaitFor("state: " + state + "/state.db at schema version 4\n", support::kHangLimit))
        << third.Stderr();
}

// The first run records the identity in the state; the second run comes with a different one and
// must stop with exit code 1.
TEST(Binary, AStateOfAnotherIdentityIsRefused) {
    Service svc;
    const std::string state = svc.dir.Path("state");
    {
        support::Process first(svc.args({"-state-dir", state, "-vorn-chain-id", "1337"}));
        ASSERT_TRUE(first.WaitFor("watcher: starting", support::kHangLimit)) << first.Stderr();
        first.Signal(SIGTERM);
        ASSERT_EQ(first.Wait(), 0);
    }
    // Two values differ at once, the chain id and the source address, so the message has to list
    // both and not stop at the first. The second -source-addr replaces the "bridge" that args()
    // supplies.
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
        // Both sources name a directory here. The flag must win, and the one from the environment
        // must not even be created.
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
    // A single line of output means the configuration is refused before anything else is logged,
    // such as the opening of a state.
    EXPECT_EQ(p.Lines().size(), 1u) << p.Stderr();
    EXPECT_THAT(p.Stderr(),
                HasSubstr("invalid config: config: --rescan-from requires --state-dir\n"));
}

// Each case runs the built binary with its own flags and environment and expects exit code 1 with
// one line of output, so the checks must stop at the first error they find.
TEST(Binary, DeliveryFlagsNeedAStateDirectoryAndSaneValues) {
    struct Case {
        std::vector<std::string> flags;
        std::vector<std::string> env;
        const char* want;
    };
    // The first case gives two delivery flags, and the error names only -tx-timeout. The 0s case
    // supplies a directory to get past that requirement and reach the range check; the path is
    // never opened because the configuration is refused first. The last two cases show a malformed
    // environment value being reported under the variable's name, not a flag's.
    const Case cases[] = {
        {{"-tx-timeout", "30s", "-max-gas-price", "100"},
         {"PLYTH_STATE_DIR="},
         "invalid config: config: --tx-timeout requires --state-dir\n"},
        {{"-tx-timeout", "0s"},
         {"PLYTH_STATE_DIR=/nonexistent/never-opened"},
         "invalid config: config: tx-timeout must be > 0, got 0s\n"},
        {{"-vorn-confirmation-depth", "3"},
         {"PLYTH_STATE_DIR="},
         "invalid config: config: --vorn-confirmation-depth requires --state-dir\n"},
        {{},
         {"PLYTH_STATE_DIR=", "PLYTH_VORN_CONFIRMATION_DEPTH=deep"},
         "invalid config: PLYTH_VORN_CONFIRMATION_DEPTH: invalid value \"deep\": parse error\n"},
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

// Lists the names directly inside dir, without descending. The set makes the comparison
// independent of the order in which the file system returns entries; a missing directory throws.
std::set<std::string> filesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// The source the service reads: one deposit at block 5, confirmed at a head of 20.
void serveOneDeposit(support::SourceNode& node, Service& svc) {
    // The head lies 20 - 5 = 15 blocks above the deposit. The address is stored in svc at the end,
    // so this must run before svc.args() builds the command line.
    node.SetHead(20);
    node.SetDeposits({{.Pos = 5, .Nonce = 1, .Recipient = {}, .Amount = 7}});
    svc.source = node.URL();
}

// What a stop leaves: state.db alone holds the state, SQLite's files are gone.
const std::set<std::string> kClosedState = {"lock", "state-created", "state.db"};

TEST(Binary, AStopLeavesTheWholeStateInStateDB) {
    Service svc;
    support::SourceNode node(support::SourceChain::kOPNET);
    serveOneDeposit(node, svc);
    const std::string state = svc.dir.Path("state");
    {
        support::Process p(svc.args({"-state-dir", state, "-poll-interval", "100ms"}));
        // Written after start-up: the deposit goes into the ledger before its first attempt.
        ASSERT_TRUE(p.WaitFor("watcher: deposit block=5 nonce=1", support::kHangLimit))
            << p.Stderr();
        p.Signal(SIGTERM);
        // The process must have exited before the directory is listed or the database opened,
        // since closing the state is part of its shutdown.
        ASSERT_EQ(p.Wait(), 0) << p.Stderr();
        EXPECT_EQ(p.Lines().back(), "plyth-watcher stopped (chain=opnet)");
    }
    // Listed before the test opens the database itself, because a new SQLite connection could put
    // its own files beside state.db again.
    EXPECT_EQ(filesIn(state), kClosedState);
    auto db = state::Db::Open(state + "/state.db");
    ASSERT_TRUE(db);
    // count(*) returns one row even when nothing matches, so Step() succeeds either way and the
    // number decides.
    auto st = state::Stmt::Prepare(*db, "SELECT count(*) FROM deposits WHERE nonce = 1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->Step().value());
    EXPECT_EQ(st->Int(0), 1);
}

// -status reads the ledger beside the service and after it, with nothing but the directory.
TEST(Binary, StatusPrintsWhatTheStateSays) {
    Service svc;
    support::SourceNode node(support::SourceChain::kOPNET);
    serveOneDeposit(node, svc);
    const std::string state = svc.dir.Path("state");
    // Standard output, which support::Process does not keep.
    auto status = [&] {
        // popen connects only standard output to the pipe; what the command writes to standard
        // error is not part of the text parsed below.
        FILE* out = ::popen((support::BinaryPath() + " -status -state-dir " + state).c_str(), "r");
        // An ASSERT cannot be used in this lambda, as it returns a value and ASSERT expands to a
        // plain return. The code below therefore has to cope with a null stream: the loop is
        // skipped and the exit status becomes -1.
        EXPECT_NE(out, nullptr);
        std::string text;
        char buf[4096];
        for (std::size_t n; out != nullptr && (n = std::fread(buf, 1, sizeof buf, out)) > 0;)
            text.append(buf, n);
        // pclose waits for the command and returns its wait status, which is 0 only for a normal
        // exit with code 0.
        EXPECT_EQ(out != nullptr ? ::pclose(out) : -1, 0);
        // The last argument turns exceptions off: text that is not JSON gives a discarded value,
        // which is not an object, so the next check fails and prints the text.
        auto doc = nlohmann::json::parse(text, nullptr, false);
        EXPECT_TRUE(doc.is_object()) << text;
        return doc;
    };
    support::Process p(svc.args({"-state-dir", state, "-poll-interval", "100ms"}));
    // The deposit must be in the ledger before the first status call, and this line is the sign of
    // it. The service is still running then, so -status has to read a state whose lock is held.
    ASSERT_TRUE(p.WaitFor("watcher: deposit block=5 nonce=1", support::kHangLimit)) << p.Stderr();
    // The destination never answers: the deposit stays pending.
    auto running = status();
    EXPECT_EQ(running["pending"]["count"], 1) << running;
    EXPECT_GE(running["pending"]["oldest_age_seconds"].get<double>(), 0.0) << running;
    EXPECT_TRUE(running["backing"].is_null()) << running;
    p.Signal(SIGTERM);
    // The second reading is taken only after the exit, so that it sees the state as the stop left
    // it. The pending deposit must still be there.
    ASSERT_EQ(p.Wait(), 0) << p.Stderr();
    auto stopped = status();
    EXPECT_EQ(stopped["pending"]["count"], 1) << stopped;
    EXPECT_EQ(stopped["sent"], 0) << stopped;
    EXPECT_TRUE(stopped["position"].is_number()) << stopped;

    struct Case {
        std::vector<std::string> args;
        std::string wantLine;
    };
    // These run without Service::args(), since -status needs no key or node addresses.
    const Case refusals[] = {
        {{"-status"}, "invalid config: config: --status requires --state-dir"},
        {{"-status", "-state-dir", svc.dir.Path("none")},
         "status: state: no state at " + svc.dir.Path("none") + "/state.db"},
    };
    for (const Case& c : refusals) {
        support::Process s(c.args);
        EXPECT_EQ(s.Wait(), 1);
        // Comparing the whole vector requires that the refusal be the only line written.
        EXPECT_EQ(s.Lines(), std::vector<std::string>{c.wantLine});
    }
    // Asking for the status of a state that does not exist must not create its directory.
    EXPECT_FALSE(std::filesystem::exists(svc.dir.Path("none")));
}

TEST(Binary, AStartUpThatFailsAfterOpeningTheStateClosesIt) {
    Service svc;
    const std::string state = svc.dir.Path("state");
    // A metrics port another listener holds: start-up ends after the state is open.
    const support::HeldPort held;
    // Without a held port the metrics server could start, and the failure this test depends on
    // would not happen.
    ASSERT_FALSE(held.Addr().empty());
    const std::string& addr = held.Addr();
    support::Process p(svc.args({"-state-dir", state, "-metrics-addr", addr}));
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Lines().back(), "metrics server: listen tcp " + addr + ": address already in use")
        << p.Stderr();
    // Shows that the state had been opened before the port failed. Without this, the file check
    // below could not tell a state closed properly from one left in another stage of start-up.
    EXPECT_THAT(p.Stderr(), HasSubstr("state: " + state + "/state.db migrated"));
    EXPECT_EQ(filesIn(state), kClosedState);
}

// One run of the service: flags go on the command line, env into its environment, and wantSettled
// is compared with the settled column, 0 or 1.
struct DepthCase {
    const char* name;
    std::vector<std::string> flags, env;
    std::uint64_t headAbove;  // blocks the destination's head lies above the receipt's
    int wantSettled;
};

// A receipt is final once the head lies at least the configured depth above its block. With the
// default 6, five above leaves it unsettled and six settles it. In the last case the head is two
// above: the environment's 2 would settle it, but the flag's 3 wins, so 0 is expected.
TEST(Binary, VornConfirmationDepthDecidesWhenAReceiptIsFinal) {
    // clang-format off
    const DepthCase cases[] = {
        {"the default 6, five above", {}, {}, 5, 0},
        {"the default 6, six above", {}, {}, 6, 1},
        {"from the environment", {}, {"PLYTH_VORN_CONFIRMATION_DEPTH=2"}, 2, 1},
        {"the flag over the environment", {"-vorn-confirmation-depth", "3"}, {"PLYTH_VORN_CONFIRMATION_DEPTH=2"}, 2, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Service svc;
        support::SourceNode source(support::SourceChain::kOPNET);
        source.SetHead(20);
        source.SetDeposits({{.Pos = 5, .Nonce = 1, .Recipient = {}, .Amount = 7}});
        svc.source = source.URL();
        watcher::testing::Chain chain;  // outlives the node that answers from it
        support::HttpServer dest;
        chain.Serve(dest);
        const std::string state = svc.dir.Path("state");
        // This -vorn-rpc comes after the unreachable one from args() and replaces it. The case's
        // own flags are appended last.
        std::vector<std::string> flags = {"-state-dir", state,       "-poll-interval",
                                          "50ms",       "-vorn-rpc", dest.URL()};
        flags.insert(flags.end(), c.flags.begin(), c.flags.end());
        {
            support::Process p(svc.args(flags), c.env);
            // There is no transaction to mine until the deposit has been relayed, so Mine() has to
            // wait for this line.
            ASSERT_TRUE(p.WaitFor("watcher: deposit relayed nonce=1", support::kHangLimit))
                << p.Stderr();
            chain.Mine();
            {
                // The head is shared with the server that answers the running process, so it is
                // changed under the chain's mutex.
                std::lock_guard lock(chain.mu);
                chain.head += c.headAbove;
            }
            // This line is expected in every case, settled or not: seeing the receipt and treating
            // it as final are separate steps.
            ASSERT_TRUE(p.WaitFor("watcher: deposit nonce=1 mined tx=", support::kHangLimit))
                << p.Stderr();
            // A few cycles more, each one with its poll of the source.
            const std::size_t seen = source.Requests();
            const auto limit = std::chrono::steady_clock::now() + support::kHangLimit;
            // A case that expects 0 has no log line to wait for, so the service is given 12 more
            // requests to the source in which it could settle the receipt. Counting requests
            // adapts to a slow machine; at the time limit the loop just ends and the database
            // check decides.
            while (source.Requests() < seen + 12 && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(10ms);
            p.Signal(SIGTERM);
            ASSERT_EQ(p.Wait(), 0) << p.Stderr();
        }
        auto db = state::Db::Open(state + "/state.db");
        ASSERT_TRUE(db);
        // No filter is needed: the source serves a single deposit, and the first row is the one
        // read.
        auto st = state::Stmt::Prepare(*db, "SELECT settled FROM transactions");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->Step().value());
        EXPECT_EQ(st->Int(0), c.wantSettled);
    }
}

// Reads the bytes unchanged, whitespace included. A file that cannot be opened gives an empty
// string, not an error.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the user as the refusal prints it, for example "uid 1000 (name)", or just "uid 1000" when
// the user database has no entry for it. The name is copied at once, because getpwuid returns
// storage that a later call may overwrite.
std::string userText(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return "uid " + std::to_string(uid) +
           (pw != nullptr ? std::string(" (") + pw->pw_name + ")" : "");
}

// Each case lets a first run create a valid state, damages it in one way and expects the next
// start to fail with an exact message. The last part follows the advice in the third message and
// checks that it works.
TEST(Binary, AnUnsafeOrLostStateIsRefusedAndRescanFromStartsAgain) {
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas capture nothing; the state
        // directory, known only once the case runs, comes in as the argument.
        void (*prepare)(const std::string& state);  // after a first run made the state
        std::string want;                           // the fatal line, "@" for the state dir
    };
    // The directories are made by processes running as the test's own user, so the owner in the
    // message is correct and the mode 0777 alone causes the refusal.
    const std::string me = userText(::geteuid());
    const Case cases[] = {
        {"a directory anyone may write",
         [](const std::string& d) { std::filesystem::permissions(d, std::filesystem::perms::all); },
         "open state: state directory @ is owned by " + me +
             " with mode 0777: it must be owned "
             "by " +
             me +
             " that runs the service and not writable by group or others: another user "
             "could plant or change the state"},
        {"a lock that is a symbolic link",
         [](const std::string& d) {
             // The real lock has to go first, as create_symlink fails on an existing path.
             std::filesystem::remove(d + "/lock");
             // The link leads to the signer key beside the state directory. A service that opened
             // the lock through it could alter the key, which the comparison at the end of each
             // case would show.
             std::filesystem::create_symlink(d + "/../key", d + "/lock");
         },
         "open state: lock: @/lock is a symbolic link: another user could plant or change the "
         "state"},
        {"state.db deleted", [](const std::string& d) { std::filesystem::remove(d + "/state.db"); },
         "open state: @/state.db is missing, but @ held a state (see @/state-created): restore "
         "state.db from a backup, or start again with -rescan-from=<position> for a new state "
         "that scans from that source position (deposits already relayed after it are sent "
         "again, and the destination contract refuses them as replays): the state is lost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Service svc;
        const std::string state = svc.dir.Path("state");
        {
            support::Process first(svc.args({"-state-dir", state}));
            ASSERT_TRUE(first.WaitFor("watcher: starting", support::kHangLimit)) << first.Stderr();
            first.Signal(SIGTERM);
            ASSERT_EQ(first.Wait(), 0);
        }
        // Read before the damage is done, so that it holds the contents the refused start must
        // leave alone.
        const std::string key = readAll(svc.dir.Path("key"));
        c.prepare(state);
        support::Process p(svc.args({"-state-dir", state}));
        EXPECT_EQ(p.Wait(), 1);
        std::string want = c.want;
        // Replaces every "@": the message for the deleted state.db has three. The search resumes
        // at the start of the inserted path, so that path must not contain an "@" itself.
        for (auto at = want.find('@'); at != std::string::npos; at = want.find('@', at)) {
            want.replace(at, 1, state);
        }
        EXPECT_EQ(p.Lines().back(), want) << p.Stderr();
        EXPECT_EQ(readAll(svc.dir.Path("key")), key);  // never followed, never truncated
    }

    // The advice holds: -rescan-from starts a new state where the old one was lost.
    Service svc;
    const std::string state = svc.dir.Path("state");
    {
        support::Process first(svc.args({"-state-dir", state}));
        ASSERT_TRUE(first.WaitFor("watcher: starting", support::kHangLimit)) << first.Stderr();
        first.Signal(SIGTERM);
        ASSERT_EQ(first.Wait(), 0);
    }
    // Only the database is removed. The state-created marker stays, and that is how a lost state
    // is told from a directory that never held one.
    std::filesystem::remove(state + "/state.db");
    support::Process again(svc.args({"-state-dir", state, "-rescan-from", "40"}));
    ASSERT_TRUE(again.WaitFor("watcher: starting", support::kHangLimit)) << again.Stderr();
    EXPECT_THAT(again.Stderr(),
                HasSubstr("state: " + state +
                          "/state.db starts again for -rescan-from: the state this directory "
                          "held was lost (its remains are set aside as *.lost)\n"));
    // The new state has no saved position, so scanning starts at the flag's 40 and not at
    // -start-block.
    EXPECT_THAT(again.Stderr(),
                HasSubstr("watcher: position pos=40 from -rescan-from (no saved position)\n"));
}

}  // namespace
}  // namespace app
