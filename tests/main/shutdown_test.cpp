#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "support/test_keys.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// A throwaway development key, written where the binary can read it.
std::string writeKeyFile() {
    auto path = std::filesystem::temp_directory_path() /
                ("plyth-shutdown-key-" + std::to_string(::getpid()));
    std::ofstream(path) << support::TestKeyFile();
    return path.string();
}

std::vector<std::string> runningArgs(const std::string& keyPath) {
    // Nothing listens on port 1: polls and the backing attempt fail and are logged, and the
    // loops go on waiting for their timers.
    return {"-source-rpc",      "http://127.0.0.1:1/",
            "-vorn-rpc",        "http://127.0.0.1:1/",
            "-plyther-addr",    "0x5fbdb2315678afecb367f032d93f642f64180aa3",
            "-source-addr",     "bridge",
            "-signer-key-path", keyPath,
            "-poll-interval",   "200ms",
            "-startup-timeout", "0s"};
}

std::ptrdiff_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : it - lines.begin();
}

void expectOrderlyStop(support::Process& p, const char* signalName) {
    ASSERT_EQ(p.Wait(), 0) << p.Stderr();
    auto lines = p.Lines();
    auto sig = indexOf(lines, std::string("received signal ") + signalName + ", shutting down");
    auto watcher = indexOf(lines, "watcher: shutting down");
    auto backing = indexOf(lines, "backing: shutting down");
    auto stopped = indexOf(lines, "plyth-watcher stopped (chain=opnet)");
    ASSERT_GE(sig, 0) << p.Stderr();
    EXPECT_GT(watcher, sig);
    EXPECT_GT(backing, sig);
    EXPECT_EQ(stopped, static_cast<std::ptrdiff_t>(lines.size()) - 1) << p.Stderr();
}

TEST(Binary, StopsInOrderOnSigterm) {
    std::string key = writeKeyFile();
    support::Process p(runningArgs(key));
    ASSERT_TRUE(p.WaitFor("watcher: plyther=", support::kHangLimit)) << p.Stderr();
    std::this_thread::sleep_for(300ms);  // let a poll come and go
    p.Signal(SIGTERM);
    expectOrderlyStop(p, "terminated");
    std::filesystem::remove(key);
}

TEST(Binary, SecondSignalDuringShutdownChangesNothing) {
    std::string key = writeKeyFile();
    support::Process p(runningArgs(key));
    ASSERT_TRUE(p.WaitFor("watcher: plyther=", support::kHangLimit)) << p.Stderr();
    p.Signal(SIGINT);
    ASSERT_TRUE(p.WaitFor("received signal interrupt", support::kHangLimit));
    p.Signal(SIGINT);
    p.Signal(SIGTERM);
    expectOrderlyStop(p, "interrupt");
    std::filesystem::remove(key);
}

}  // namespace
}  // namespace app
