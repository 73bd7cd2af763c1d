#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/process.h"
#include "support/test_keys.h"

// plyth-dealer's command line as an operator meets it: the built binary, its exit status and
// its output.
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kEnv{"PLYTH_BINARY=" PLYTH_DEALER_BINARY};
const std::string kPrimes = std::string(PLYTH_PAILLIER_FIXTURES) + "/safe_primes_1536.txt";

struct Outcome {
    int Status;
    std::string Out;  // standard output and standard error together
    std::string Err;  // standard error alone
};

Outcome run(const std::vector<std::string>& args) {
    support::Process both(args, kEnv, [] { dup2(STDERR_FILENO, STDOUT_FILENO); });
    support::Process err(args, kEnv);
    Outcome r{both.Wait(), both.Stderr(), ""};
    EXPECT_EQ(err.Wait(), r.Status);
    r.Err = err.Stderr();
    return r;
}

std::string tempDir() {
    std::string tmpl = (fs::temp_directory_path() / "plyth-dealer-main-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

TEST(DealerCommand, HelpAndVersionGoToStandardOutput) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, {"-help"}, {"--help"}, {"keygen", "-h"}}) {
        SCOPED_TRACE(args.back());
        const Outcome r = run(args);
        EXPECT_EQ(r.Status, 0);
        EXPECT_EQ(r.Err, "");
        for (const char* flag :
             {"-t T", "-n N", "-out DIR", "-endpoints", "-tls-keys pub0", "-primes FILE",
              "-index I", "-tls-key KEY.pem", "-listen ADDR", "-timeout SECONDS", "-insecure-test",
              "address -key FILE", "-version"}) {
            EXPECT_NE(r.Out.find(flag), std::string::npos) << flag << "\n" << r.Out;
        }
    }
    const Outcome v = run({"-version"});
    EXPECT_EQ(v.Status, 0);
    EXPECT_EQ(v.Err, "");
    EXPECT_TRUE(v.Out.starts_with("plyth-dealer 0.1.0 (commit ")) << v.Out;
}

TEST(DealerCommand, AddressPrintsTheKeysAccount) {
    const std::string dir = tempDir();
    const std::string key = dir + "/signer.key";
    std::ofstream(key) << support::TestKeyFile();
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(dir + "/short.key") << "0x1234\n";
    const Outcome ok = run({"address", "-key", key});
    EXPECT_EQ(ok.Status, 0) << ok.Out;
    EXPECT_EQ(ok.Err, "");
    EXPECT_EQ(ok.Out, "0x" + std::string(support::kTestKeyAddressHex) + "\n");
    const Outcome bad = run({"address", "-key", dir + "/short.key"});
    EXPECT_EQ(bad.Status, 1);
    EXPECT_TRUE(bad.Err.starts_with("dealer: address: load signer key: ")) << bad.Err;
    const Outcome noKey = run({"address"});
    EXPECT_EQ(noKey.Status, 2);
    EXPECT_TRUE(noKey.Err.starts_with("dealer: address: give -key FILE and nothing else\nusage: "))
        << noKey.Err;
    fs::remove_all(dir);
}

// The dealer finds an existing party file before dealing and leaves nothing of its own behind.
TEST(DealerCommand, ExistingPartyFileStopsTheDealerBeforeAnyFileIsWritten) {
    const std::string dir = tempDir();
    std::ofstream(dir + "/party-1.json") << "{}";
    const Outcome r = run({"-t", "2", "-n", "3", "-out", dir, "-primes", kPrimes});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Err, "dealer: create " + dir + "/party-1.json: File exists\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"party-1.json"});
    const Outcome missing = run({"-t", "2", "-n", "3", "-out", dir + "/node0", "-primes", kPrimes});
    EXPECT_EQ(missing.Status, 1);
    EXPECT_EQ(missing.Err, "dealer: out directory " + dir + "/node0: No such file or directory\n");
    fs::remove_all(dir);
}

}  // namespace
