// The binary at start-up against files that are not what they claim to be, a key-management
// service that never answers, a stop signal in the middle of start-up, an address space too
// small for its input and a crash that would dump core.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "main/threshold_args.h"
#include "support/http_server.h"
#include "support/private_run.h"
#include "support/process.h"
#include "support/sanitized.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A FIFO at name inside dir, which a reader of the file would wait on forever.
std::string fifo(const support::TempDir& dir, const std::string& name) {
    fs::create_directories(fs::path(dir.Path(name)).parent_path());
    if (::mkfifo(dir.Path(name).c_str(), 0600) != 0) std::abort();
    return dir.Path(name);
}

// A symbolic link at name inside dir to target.
std::string linkAt(const support::TempDir& dir,
                   const std::string& name,
                   const std::string& target) {
    fs::create_directories(fs::path(dir.Path(name)).parent_path());
    fs::create_symlink(target, dir.Path(name));
    return dir.Path(name);
}

std::vector<std::string> singleKeyArgs(const std::string& keyPath) {
    return {"-source-rpc",      "http://127.0.0.1:1",
            "-vorn-rpc",        "http://127.0.0.1:1",
            "-plyther-addr",    "0x5fbdb2315678afecb367f032d93f642f64180aa3",
            "-source-addr",     "bridge",
            "-signer-key-path", keyPath,
            "-poll-interval",   "200ms",
            "-startup-timeout", "0s"};
}

std::vector<std::string> withManifests(std::vector<std::string> args, const support::TempDir& dir) {
    args.insert(args.end(), {"-tenant-dir", dir.Path("tenants"), "-chain-dir", dir.Path("chains"),
                             "-api-addr", "127.0.0.1:0"});
    return args;
}

const std::string kTenant = "id: acme\nhostnames: [acme.local]\nsupported_chains: [opnet]\n";

TEST(HostileFiles, AreRefusedBeforeAnyByteIsRead) {
    support::TempDir dir("plyth-hostile");
    const std::string key = dir.Write("key", support::TestKeyFile());
    const std::string big(64 * 1024 + 1, '0');
    struct Case {
        const char* name;
        std::string keyPath;
        bool manifests;
        std::string wantLast;
    };
    const Case cases[] = {
        {"a FIFO as key", fifo(dir, "fifo-key"), false,
         "load signer key: load signer key: read " + dir.Path("fifo-key") + ": not a regular file"},
        {"/dev/zero as key", "/dev/zero", false,
         "load signer key: load signer key: read /dev/zero: not a regular file"},
        {"a link to /dev/zero as key", linkAt(dir, "zero-link", "/dev/zero"), false,
         "load signer key: load signer key: read " + dir.Path("zero-link") +
             ": not a regular file"},
        {"a directory as key", dir.Path(""), false,
         "load signer key: load signer key: read " + dir.Path("") + ": not a regular file"},
        {"a key file one byte over 64 KiB", dir.Write("big-key", big), false,
         "load signer key: load signer key: read " + dir.Path("big-key") + ": larger than 64 KiB"},
        {"a FIFO as chain manifest", key, true,
         "load tenant manifests: read chain " + dir.Path("chains/opnet.yaml") + ": read " +
             dir.Path("chains/opnet.yaml") + ": not a regular file"},
        {"/dev/zero as tenant manifest", key, true,
         "load tenant manifests: read tenant " + dir.Path("tenants/zero.yaml") + ": read " +
             dir.Path("tenants/zero.yaml") + ": not a regular file"},
        {"a chain manifest one byte over 4 MiB", key, true,
         "load tenant manifests: read chain " + dir.Path("chains/opnet.yaml") + ": read " +
             dir.Path("chains/opnet.yaml") + ": larger than 4 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.Path("chains"));
        fs::remove_all(dir.Path("tenants"));
        dir.Write("tenants/acme.yaml", kTenant);
        std::string name = c.name;
        if (name == "a FIFO as chain manifest") {
            fifo(dir, "chains/opnet.yaml");
        } else if (name == "/dev/zero as tenant manifest") {
            dir.Write("chains/opnet.yaml", "chain_id: 1\n");
            linkAt(dir, "tenants/zero.yaml", "/dev/zero");
        } else {
            dir.Write("chains/opnet.yaml", "name: x\n# " + std::string(4 * 1024 * 1024, 'x'));
        }
        auto args = singleKeyArgs(c.keyPath);
        support::Process p(c.manifests ? withManifests(args, dir) : args);
        // A reader that opened the FIFO or read /dev/zero would never end: the exit status
        // shows the refusal, however slow the machine.
        EXPECT_EQ(p.Wait(), 1) << p.Stderr();
        ASSERT_FALSE(p.Lines().empty());
        EXPECT_EQ(p.Lines().back(), c.wantLast) << p.Stderr();
    }
}

TEST(StartUpSignals, EndAStartUpStuckInTheKeyFetchAtOnce) {
    if (!support::CanUnshareMounts()) GTEST_SKIP() << "needs a private mount namespace (root)";
    struct Case {
        int sig;
        const char* name;
    };
    for (const Case c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}}) {
        SCOPED_TRACE(c.name);
        support::HttpServer kms;
        kms.OnPath("/v1/secrets/node-1", support::Reply::JSON("{}").After(60s));
        const std::string endpoint = "http://127.0.0.1:" + std::to_string(kms.Port());
        support::Process p(
            maintest::ThresholdArgs("printf token >/run/secrets/mereth/kms-token", endpoint),
            {support::kInPrivateRun});
        auto deadline = std::chrono::steady_clock::now() + support::kHangLimit;
        while (kms.Requests().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(kms.Requests().empty()) << p.Stderr();
        auto signalled = std::chrono::steady_clock::now();
        p.Signal(c.sig);
        EXPECT_EQ(p.Wait(), 1) << p.Stderr();
        // At once: well before the fetch's own 10 s limit would have ended it.
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s);
        EXPECT_EQ(p.Lines(), (std::vector<std::string>{std::string("received signal ") + c.name +
                                                       ", start-up interrupted"}));
    }
}

TEST(StartUpSignals, AFifoAsTokenIsRefusedWithoutWaiting) {
    if (!support::CanUnshareMounts()) GTEST_SKIP() << "needs a private mount namespace (root)";
    support::HttpServer kms;
    support::Process p(maintest::ThresholdArgs("mkfifo /run/secrets/mereth/kms-token",
                                               "http://127.0.0.1:" + std::to_string(kms.Port())),
                       {support::kInPrivateRun});
    EXPECT_EQ(p.Wait(), 1) << p.Stderr();
    EXPECT_EQ(p.Lines(),
              (std::vector<std::string>{
                  "load key share from KMS: kms http://127.0.0.1:" + std::to_string(kms.Port()) +
                  "/v1/secrets/node-1, secret path \"node-1\": kms auth token: read "
                  "/var/run/secrets/mereth/kms-token: not a regular file"}));
    EXPECT_TRUE(kms.Requests().empty());
}

// No token in the private namespace: start-up ends reading it, after the warning.
TEST(KMSEndpoint, PlainHttpBeyondLoopbackIsWarnedAbout) {
    if (!support::CanUnshareMounts()) GTEST_SKIP() << "needs a private mount namespace (root)";
    const std::string warning =
        "WARNING: kms-endpoint is plain http to 192.0.2.10, not a loopback address: the bearer "
        "token and the key share cross the network in clear; use https";
    auto tokenFailure = [](const std::string& endpoint) {
        return "load key share from KMS: kms " + endpoint +
               "/v1/secrets/node-1, secret path \"node-1\": kms auth token: open "
               "/var/run/secrets/mereth/kms-token: no such file or directory";
    };
    struct Case {
        const char* endpoint;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"http://192.0.2.10:8200", {warning, tokenFailure("http://192.0.2.10:8200")}},
        {"http://127.0.0.1:8200", {tokenFailure("http://127.0.0.1:8200")}},
        {"http://[::1]:8200", {tokenFailure("http://[::1]:8200")}},
        {"https://192.0.2.10:8200", {tokenFailure("https://192.0.2.10:8200")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        support::Process p(maintest::ThresholdArgs("true", c.endpoint), {support::kInPrivateRun});
        EXPECT_EQ(p.Wait(), 1) << p.Stderr();
        EXPECT_EQ(p.Lines(), c.want) << p.Stderr();
    }
}

// yaml-cpp spends far more than the file's size on a long flow list: a 4 MiB manifest, within
// the limit, needs more address space than the child is given.
TEST(OutOfMemory, EndsWithOneFatalLine) {
    if (support::kSanitized) GTEST_SKIP() << "a sanitizer's allocator needs the address space";
    support::TempDir dir("plyth-hostile");
    std::string list = "[";
    while (list.size() < 4 * 1024 * 1024 - 4)
        list += "0,";
    dir.Write("chains/opnet.yaml", list + "0]");
    dir.Write("tenants/acme.yaml", kTenant);
    auto args = withManifests(singleKeyArgs(dir.Write("key", support::TestKeyFile())), dir);
    support::Process p(args, {}, [] {
        rlimit as{512u << 20, 512u << 20};
        ::setrlimit(RLIMIT_AS, &as);
    });
    EXPECT_EQ(p.Wait(), 1) << p.Stderr();
    ASSERT_FALSE(p.Lines().empty());
    EXPECT_EQ(p.Lines().back(), "out of memory") << p.Stderr();
}

// Whether this host writes a core file into the working directory for a process allowed to.
bool hostDumpsCore(const std::string& cwd) {
    pid_t pid = ::fork();
    if (pid == 0) {
        rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
        if (::chdir(cwd.c_str()) != 0) ::_exit(1);
        ::signal(SIGQUIT, SIG_DFL);
        ::raise(SIGQUIT);
        ::_exit(1);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFSIGNALED(st) && WCOREDUMP(st);
}

std::size_t filesIn(const std::string& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++n;
    return n;
}

TEST(CoreDumps, ACrashOfTheRunningServiceWritesNoCore) {
    support::TempDir dir("plyth-hostile");
    const std::string cores = dir.Path("cores");
    fs::create_directories(cores);
    if (!hostDumpsCore(cores)) GTEST_SKIP() << "this host writes no core files (core_pattern)";
    for (const auto& e : fs::directory_iterator(cores))
        fs::remove(e.path());

    support::Process p(singleKeyArgs(dir.Write("key", support::TestKeyFile())), {}, [&cores] {
        rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
        if (::chdir(cores.c_str()) != 0) ::_exit(126);
    });
    ASSERT_TRUE(p.WaitFor("watcher: plyther=", support::kHangLimit)) << p.Stderr();
    // The key's scalar sits on pages marked to stay out of any dump.
    std::ifstream smaps("/proc/" + std::to_string(p.Pid()) + "/smaps");
    std::string line;
    bool marked = false;
    while (std::getline(smaps, line)) {
        if (line.starts_with("VmFlags:") && line.find(" dd") != std::string::npos) marked = true;
    }
    EXPECT_TRUE(marked);

    p.Signal(SIGQUIT);
    EXPECT_EQ(p.Wait(), 128 + SIGQUIT) << p.Stderr();
    EXPECT_FALSE(p.DumpedCore());
    EXPECT_EQ(filesIn(cores), 0u);
}

}  // namespace
