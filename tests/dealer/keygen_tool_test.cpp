#include "dealer/keygen_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/bytes.h"
#include "base/file.h"
#include "crypto/threshold/cmp/keygen.h"
#include "crypto/threshold/cmp/share.h"
#include "link/tls_identity.h"
#include "support/process.h"
#include "support/temp_dir.h"

// plyth-dealer keygen as the parties run it: three processes on loopback over the TLS link.
namespace {

namespace fs = std::filesystem;
namespace cmp = threshold::cmp;

const std::string kPrimes = std::string(PLYTH_PAILLIER_FIXTURES) + "/safe_primes_1536.txt";

void writeFile(const std::string& path, base::ByteView content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

std::string pemPublicKey(base::ByteView der) {
    const std::string b64 = base::Base64Encode(der);
    std::string out = "-----BEGIN PUBLIC KEY-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64)
        out += b64.substr(i, 64) + "\n";
    return out + "-----END PUBLIC KEY-----\n";
}

// A port the kernel had free a moment ago.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::abort();
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// Three parties' keys and flags in one directory: party i's private key in key-<i>.pem, its
// public key in pub-<i> (DER for party 0, PEM for the others, both forms being accepted).
struct Ceremony {
    static constexpr int kParties = 3;
    support::TempDir Tmp{"plyth-keygen"};
    std::string Dir = Tmp.Path();
    std::vector<std::string> Endpoints, PubFiles;
    std::vector<base::Bytes> PublicDER;

    Ceremony() {
        for (int i = 0; i < kParties; ++i) {
            auto key = links::NewTLSKey().value();
            const std::string n = std::to_string(i);
            writeFile(Dir + "/key-" + n + ".pem", key.PrivatePEM.View());
            const std::string pem = pemPublicKey(key.PublicDER);
            PubFiles.push_back(Dir + "/pub-" + n);
            writeFile(PubFiles.back(), i == 0 ? base::ByteView(key.PublicDER) : base::AsBytes(pem));
            PublicDER.push_back(key.PublicDER);
            Endpoints.push_back("127.0.0.1:" + std::to_string(freePort()));
            fs::create_directory(Dir + "/out-" + n);
        }
    }

    std::vector<std::string> args(int i, int t, const std::vector<std::string>& extra) const {
        auto join = [](const std::vector<std::string>& v) {
            std::string s;
            for (const auto& e : v)
                s += (s.empty() ? "" : ",") + e;
            return s;
        };
        std::vector<std::string> a{"keygen",
                                   "-index",
                                   std::to_string(i),
                                   "-t",
                                   std::to_string(t),
                                   "-n",
                                   std::to_string(kParties),
                                   "-endpoints",
                                   join(Endpoints),
                                   "-tls-keys",
                                   join(PubFiles),
                                   "-tls-key",
                                   Dir + "/key-" + std::to_string(i) + ".pem",
                                   "-out",
                                   Dir + "/out-" + std::to_string(i),
                                   "-timeout",
                                   "300"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    std::unique_ptr<support::Process> start(int i, int t, const std::vector<std::string>& extra) {
        return std::make_unique<support::Process>(
            args(i, t, extra), std::vector<std::string>{"PLYTH_BINARY=" PLYTH_DEALER_BINARY});
    }
};

// Real prime generation: each process makes its own two safe primes, as in production.
TEST(DealerKeygen, ThreeProcessesOnLoopbackEachWriteTheirOwnShare) {
    Ceremony c;
    std::vector<std::unique_ptr<support::Process>> procs;
    for (int i = 0; i < Ceremony::kParties; ++i)
        procs.push_back(c.start(i, 2, {}));
    for (int i = 0; i < Ceremony::kParties; ++i) {
        SCOPED_TRACE(testing::Message() << "party " << i);
        EXPECT_EQ(procs[static_cast<std::size_t>(i)]->Wait(std::chrono::seconds(400)), 0)
            << procs[static_cast<std::size_t>(i)]->Stderr();
    }
    std::vector<std::optional<base::Result<cmp::Share>>> shares(Ceremony::kParties);
    std::vector<std::string> groups;
    std::vector<std::thread> parse;
    for (int i = 0; i < Ceremony::kParties; ++i) {
        const std::string out = c.Dir + "/out-" + std::to_string(i);
        for (const char* f : {"/group_key.hex", "/party-"}) {
            const std::string path =
                out + f + (std::string(f) == "/party-" ? std::to_string(i) + ".json" : "");
            struct stat st {};
            ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
        }
        const auto answer = nlohmann::json::parse(
            base::ReadFile(out + "/party-" + std::to_string(i) + ".json").value());
        groups.push_back(answer.at("group_key").get<std::string>());
        EXPECT_EQ(base::ReadFile(out + "/group_key.hex").value(), groups.back() + "\n");
        const auto share = base::HexDecode(answer.at("share").get<std::string>()).value();
        // The secret share is bytes 47 … 78 of the share (after version, key id, index, t, n
        // and the field's length); it must appear in no output.
        const std::string secretHex = base::HexEncode(base::ByteView(share).subspan(47, 32));
        EXPECT_EQ(procs[static_cast<std::size_t>(i)]->Stderr().find(secretHex), std::string::npos);
        parse.emplace_back(
            [&shares, i, share] { shares[static_cast<std::size_t>(i)] = cmp::ParseShare(share); });
    }
    for (auto& t : parse)
        t.join();
    for (int i = 0; i < Ceremony::kParties; ++i) {
        SCOPED_TRACE(testing::Message() << "party " << i);
        const auto& s = *shares[static_cast<std::size_t>(i)];
        ASSERT_TRUE(s) << s.error().Message();
        EXPECT_EQ(s->Index, i);
        EXPECT_EQ(groups[static_cast<std::size_t>(i)], groups[0]);
        EXPECT_EQ(s->KeyID, (*shares[0])->KeyID);
        for (int j = 0; j < Ceremony::kParties; ++j) {
            EXPECT_EQ(s->Party[static_cast<std::size_t>(j)].Endpoint,
                      c.Endpoints[static_cast<std::size_t>(j)]);
            EXPECT_EQ(s->Party[static_cast<std::size_t>(j)].TLSIdentity,
                      c.PublicDER[static_cast<std::size_t>(j)]);
        }
    }
}

// A party started with another threshold: the others name it and no party writes a share.
TEST(DealerKeygen, PartyWithOtherConfigurationIsNamedAndNothingIsWritten) {
    Ceremony c;
    const std::vector<std::string> test{"-primes", kPrimes, "-insecure-test"};
    std::vector<std::unique_ptr<support::Process>> procs;
    for (int i = 0; i < Ceremony::kParties; ++i)
        procs.push_back(c.start(i, i == 2 ? 3 : 2, test));
    for (int i = 0; i < Ceremony::kParties; ++i) {
        SCOPED_TRACE(testing::Message() << "party " << i);
        auto& p = *procs[static_cast<std::size_t>(i)];
        EXPECT_EQ(p.Wait(std::chrono::seconds(120)), 1) << p.Stderr();
        EXPECT_NE(p.Stderr().find("INSECURE TEST MODE"), std::string::npos);
        if (i != 2) {
            EXPECT_NE(p.Stderr().find("dealer: keygen: cmp: keygen: party 2: round 1: session or "
                                      "ceremony configuration differs"),
                      std::string::npos)
                << p.Stderr();
        }
        EXPECT_TRUE(fs::is_empty(c.Dir + "/out-" + std::to_string(i)));
    }
}

TEST(DealerKeygen, RefusesBadArguments) {
    Ceremony c;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* want;
    };
    auto with = [&](int t, std::vector<std::string> extra) {
        auto a = c.args(0, t, extra);
        a.erase(a.begin());
        return a;
    };
    // clang-format off
    const Case cases[] = {
        {"threshold one",      with(1, {}), "cmp: keygen: threshold must be at least 2 and at most the number of parties"},
        {"threshold above n",  with(4, {}), "cmp: keygen: threshold must be at least 2 and at most the number of parties"},
        {"index not below n",  with(2, {"-index", "3"}), "dealer: keygen: -index must be below -n"},
        {"two endpoints",      with(2, {"-endpoints", "a:1,b:2"}), "dealer: keygen: -endpoints and -tls-keys need one entry per party"},
        {"primes without the switch", with(2, {"-primes", kPrimes}), "dealer: keygen: -primes is for tests only and needs -insecure-test"},
        {"unknown flag",       with(2, {"-k", "1"}), "dealer: keygen: unknown flag -k"},
        {"no value",           with(2, {"-out"}), "dealer: keygen: flag -out needs a value"},
    };
    // clang-format on
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto got = dealer::ParseKeygenArgs(k.args);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), k.want);
    }
    auto ok = dealer::ParseKeygenArgs(with(2, {"-primes", kPrimes, "-insecure-test"}));
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(ok->Endpoints, c.Endpoints);
}

// Each mistake an operator finds only after the primes and the rounds otherwise: this party
// names it before it makes its primes (the test-mode line comes first) and writes nothing.
TEST(DealerKeygen, FindsTrapsBeforeTheFirstRound) {
    Ceremony c;
    const std::vector<std::string> test{"-primes", kPrimes, "-insecure-test"};
    const std::string out = c.Dir + "/out-0";
    std::ofstream(c.Dir + "/out-1/party-1.json") << "{}";
    writeFile(c.Dir + "/garbage.pub", base::AsBytes(std::string("not a key\n")));
    auto with = [&](int party, std::vector<std::string> extra) {
        auto a = c.args(party, 2, test);
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    const std::string keys = c.PubFiles[0] + "," + c.PubFiles[1] + ",";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string want;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"missing out directory", with(0, {"-out", c.Dir + "/node0/share"}), "dealer: keygen: out directory " + c.Dir + "/node0/share: No such file or directory"},
        {"party file exists",     with(1, {}), "dealer: keygen: create " + c.Dir + "/out-1/party-1.json: File exists"},
        {"unreadable public key", with(0, {"-tls-keys", keys + c.Dir + "/missing.pub"}), "dealer: tls public key: "},
        {"not a public key",      with(0, {"-tls-keys", keys + c.Dir + "/garbage.pub"}), "dealer: " + c.Dir + "/garbage.pub: tls public key: "},
        {"own key not pinned",    with(0, {"-tls-key", c.Dir + "/key-1.pem"}), "dealer: keygen: -tls-key is not the key -tls-keys gives for party 0"},
    };
    // clang-format on
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        support::Process p(k.args, {"PLYTH_BINARY=" PLYTH_DEALER_BINARY});
        EXPECT_EQ(p.Wait(), 1) << p.Stderr();
        EXPECT_TRUE(p.Stderr().starts_with(k.want)) << p.Stderr();
        EXPECT_EQ(p.Stderr().find("INSECURE TEST MODE"), std::string::npos) << p.Stderr();
        EXPECT_TRUE(fs::is_empty(out));
    }
}

}  // namespace
