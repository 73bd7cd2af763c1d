#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

class RelayStartUp : public ::testing::Test {
protected:
    // A single-key configuration over nodes no one answers.
    std::vector<std::string> args(const std::string& plytherAddr) const {
        return {"--source-rpc",      "http://127.0.0.1:1/",
                "--vorn-rpc",        "http://127.0.0.1:1/",
                "--plyther-addr",    plytherAddr,
                "--source-addr",     "bridge",
                "--signer-key-path", keyPath_,
                "--startup-timeout", "0s"};
    }

    support::TempDir dir_{"plyth-relay-step"};
    std::string keyPath_ = dir_.Write("key", support::TestKeyFile());
};

TEST_F(RelayStartUp, RefusesAContractAddressThatIsNotTwentyBytes) {
    const std::string prefix =
        "invalid config: config: plyther-addr must be 20 bytes of hex (with or without \"0x\"), "
        "got ";
    const char* cases[] = {
        "0x1234",
        "0x5fbdb2315678afecb367f032d93f642f64180aa3ff",
        "0X5fbdb2315678afecb367f032d93f642f64180aa3",
        "0x5fbdb2315678afecb367f032d93f642f64180aag",
        "Plyther",
    };
    for (const char* addr : cases) {
        SCOPED_TRACE(addr);
        support::Process p(args(addr));
        EXPECT_EQ(p.Wait(), 1);
        auto lines = p.Lines();
        ASSERT_FALSE(lines.empty()) << p.Stderr();
        EXPECT_EQ(lines.back(), prefix + "\"" + addr + "\"");
        for (const auto& line : lines)
            EXPECT_EQ(line.find("watcher: starting"), std::string::npos);
    }
}

TEST_F(RelayStartUp, AcceptsTheAddressWithoutPrefix) {
    support::Process p(args("5fbdb2315678afecb367f032d93f642f64180aa3"));
    ASSERT_TRUE(p.WaitFor("watcher: plyther=5fbdb2315678afecb367f032d93f642f64180aa3 ",
                          support::kHangLimit))
        << p.Stderr();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
