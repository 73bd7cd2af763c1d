#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

const char* kWarning =
    "WARNING: running in single-key mode \u2014 DEVELOPMENT ONLY, not safe for production";

class SingleKeyStartUp : public ::testing::Test {
protected:
    std::string keyFile(const std::string& name, const std::string& content) const {
        return dir_.Write(name, content, 0600);
    }
    // A complete single-key configuration over a source no one answers.
    static std::vector<std::string> args(const std::string& keyPath) {
        return {"-source-rpc",      "http://127.0.0.1:1",
                "-plyther-addr",    "0x5fbdb2315678afecb367f032d93f642f64180aa3",
                "-source-addr",     "bridge",
                "-signer-key-path", keyPath,
                "-tx-key-path",     "/nonexistent/tx",
                "-kms-endpoint",    "http://127.0.0.1:1"};
    }

    support::TempDir dir_{"plyth-signers"};
};

TEST_F(SingleKeyStartUp, KeyFailuresEndStartUpAfterTheWarning) {
    struct Case {
        const char* name;
        std::string keyPath;
        std::string wantFatal;
    };
    const Case cases[] = {
        {"missing file", dir_.Path() + "/none",
         "load signer key: load signer key: open " + dir_.Path() +
             "/none: no such file or directory"},
        {"short key", keyFile("short", std::string(62, 'a')),
         "load signer key: load signer key: expected 32 bytes, got 31"},
        {"zero key", keyFile("zero", std::string(64, '0')),
         "create signer: signer: invalid key: invalid private key, zero or negative"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::Process p(args(c.keyPath));
        EXPECT_EQ(p.Wait(), 1);
        EXPECT_EQ(p.Lines(), (std::vector<std::string>{kWarning, c.wantFatal})) << p.Stderr();
    }
}

TEST_F(SingleKeyStartUp, LogsTheSignerAddress) {
    support::Process p(args(keyFile("key", support::TestKeyFile())));
    const std::string want =
        "chain=opnet chain_id=1330663759 signer=0x2c7536e3605d9c16a7a3d7b1898e529396a65c23 "
        "mode=single-key-DEV-ONLY\n";
    ASSERT_TRUE(p.WaitFor(want, support::kHangLimit)) << p.Stderr();
    p.Signal(SIGTERM);
    p.Wait();
    auto lines = p.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], kWarning);
    EXPECT_EQ(lines[1] + "\n", want);
}

}  // namespace
