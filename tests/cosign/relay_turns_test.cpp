#include "cosign/relay_turns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cosign/control.h"
#include "cosign/node.h"
#include "support/log_capture.h"

namespace {

constexpr std::uint64_t kChain = 7;

// A hash of the destination's form, distinct for each n.
std::string hashOf(std::uint64_t n) {
    std::string digits = std::to_string(n);
    return "0x" + std::string(64 - digits.size(), '0') + digits;
}

cosign::Relayed announced(std::uint64_t nonce, std::string hash) {
    return cosign::Relayed{{}, kChain, nonce, std::move(hash)};
}

struct HashCase {
    const char* name;
    std::string hash;
    std::string kept;  // as kept; empty: dropped
};

// Only a hash of the destination's form is kept; every other is dropped with a line naming the
// party, which never quotes it.
TEST(RelayTurns, KeepsOnlyHashesOfTheDestinationsForm) {
    const std::string digits(64, 'a');
    // clang-format off
    const HashCase cases[] = {
        {"lower-case hex",     "0x" + digits,                                    "0x" + digits},
        {"upper-case hex",     "0x" + std::string(64, 'F'),                      "0x" + std::string(64, 'f')},
        {"one digit short",    "0x" + digits.substr(1),                          ""},
        {"one digit long",     "0x" + digits + "a",                              ""},
        {"no prefix",          "00" + digits,                                    ""},
        {"not hex",            "0x" + digits.substr(1) + "g",                    ""},
        {"a line feed inside", "0x" + digits.substr(0, 40) + "\nFORGED line xx", ""},
        {"a made-up name",     "0xdep1",                                         ""},
        {"empty",              "",                                               ""},
    };
    // clang-format on
    cosign::Node node;
    node.parties = 3;
    node.self = 0;
    std::uint64_t nonce = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cosign::RelayTurns turns(node);
        support::LogCapture log;
        turns.OnRelayed(2, announced(++nonce, c.hash));
        const auto got = turns.AnnouncedTxs(kChain, nonce);
        if (!c.kept.empty()) {
            EXPECT_EQ(got, std::vector<std::string>{c.kept});
            EXPECT_TRUE(log.Lines().empty());
            continue;
        }
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(log.Lines(),
                  std::vector<std::string>{
                      "cosign: party 2 announced a transaction hash of another form; dropped"});
        EXPECT_FALSE(log.Has("FORGED"));
    }
}

// One line a minute at most, however many a party sends.
TEST(RelayTurns, SaysOnceAMinuteThatAPartysHashesAreDropped) {
    cosign::Node node;
    node.parties = 3;
    cosign::RelayTurns turns(node);
    support::LogCapture log;
    for (std::uint64_t n = 1; n <= 100; ++n) {
        turns.OnRelayed(1, announced(n, "0xbad"));
        turns.OnRelayed(2, announced(n, "0xbad"));
    }
    EXPECT_EQ(log.Lines().size(), 2u);
}

// A party that floods announcements past its quota loses its own oldest ones, never another
// party's, and no forgetting clears them whole.
TEST(RelayTurns, AFloodingPartyDropsOnlyItsOwnOldest) {
    cosign::Node node;
    node.parties = 3;
    cosign::RelayTurns turns(node);
    turns.OnRelayed(1, announced(1, hashOf(1)));
    const std::uint64_t flood = 5 * cosign::RelayTurns::kMaxPerSender;
    for (std::uint64_t n = 0; n < flood; ++n)
        turns.OnRelayed(2, announced(n, hashOf(1000000 + n)));
    turns.Forget(cosign::RelayTurns::Clock::now() + 2 * cosign::RelayTurns::kRemember);

    EXPECT_EQ(turns.AnnouncedTxs(kChain, 1), std::vector<std::string>{hashOf(1)});
    std::size_t held = 0;
    for (std::uint64_t n = 0; n < flood; ++n)
        held += turns.AnnouncedTxs(kChain, n).size();
    EXPECT_EQ(held, cosign::RelayTurns::kMaxPerSender + 1);  // party 1's, and party 2's newest
    EXPECT_EQ(turns.AnnouncedTxs(kChain, flood - 1),
              std::vector<std::string>{hashOf(1000000 + flood - 1)});
}

// Each sender's latest word on a deposit stands (a replacement at a higher price), one per
// sender, without taking more of its quota.
TEST(RelayTurns, AnnouncementsOfADepositAreOnePerSender) {
    cosign::Node node;
    node.parties = 3;
    cosign::RelayTurns turns(node);
    turns.OnRelayed(2, announced(5, hashOf(1)));
    turns.OnRelayed(1, announced(5, hashOf(2)));
    turns.OnRelayed(2, announced(5, hashOf(3)));
    EXPECT_EQ(turns.AnnouncedTxs(kChain, 5), (std::vector<std::string>{hashOf(2), hashOf(3)}));
    EXPECT_TRUE(turns.AnnouncedTxs(kChain + 1, 5).empty());
}

}  // namespace
