#include "plugins/solana.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "expect_event.h"
#include "plugins/solana_internal.h"
#include "support/http_server.h"

namespace plugins {
namespace {

constexpr const char* kProgram = "BrdgW5xgZt3qXkL8c7u8mVfR2JrYkN1pQ9sT4aHvC6dE";
constexpr const char* kSigA =
    "5VERv8NMvzbJMEkV8xnrLkEaWRtSz9CosKDYjCJjBRnbJLgp8uirBgmQpjKhoR4tjF3ZpRzrFmBV6UjKdiSZkQUW";
constexpr const char* kSigB =
    "4eQmWb2vWJ7Qp1nW4NUj9GjVz5cQd6sPzj1wVYgLqYQzXhZqH8bSTxZ7pY1nR3vKcXoD2mE9uF4tA6sB8wJ5yGkH";
constexpr const char* kSigC =
    "2mHqT7rV9xN4cW8kL3pF6jD1sB5gY0uE7aZ2nQ4vR8tK6wM3yH9cX1fJ5bG7dS0eA4iU2oP8lT6rN3qW9zV5xC1k";

base::Address testRecipient() {
    base::Address a{};
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<std::uint8_t>(0x10 + i);
    return a;
}

// A lock event of the given size (152 unless said), unread bytes filled with 0xee.
base::Bytes lockEvent(std::uint64_t nonce, std::uint64_t amount, std::size_t size = 152) {
    base::Bytes b(std::max<std::size_t>(size, 152), 0xee);
    const std::uint8_t tag[] = {0x65, 0xc4, 0x2b, 0x6f, 0x39, 0x48, 0x3e, 0x09};
    std::copy(std::begin(tag), std::end(tag), b.begin());
    for (int i = 0; i < 8; ++i)
        b[24 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    base::Address r = testRecipient();
    std::copy(r.begin(), r.end(), b.begin() + 84);
    for (int i = 0; i < 8; ++i)
        b[120 + i] = static_cast<std::uint8_t>(amount >> (8 * i));
    b.resize(size);
    return b;
}

std::string dataLine(const base::Bytes& b) {
    return "Program data: " + base::Base64Encode(b);
}

struct LogCase {
    const char* name;
    std::vector<std::string> logs;
    bool found;
    std::uint64_t nonce;
    std::uint64_t amount;
};

TEST(SolanaParseLockEvent, FindsFirstQualifyingLine) {
    base::Bytes wrongTag = lockEvent(1, 1);
    wrongTag[7] = 0x0a;
    // clang-format off
    const LogCase cases[] = {
        {"one lock line", {"Program log: Instruction: Lock", dataLine(lockEvent(7, 1000))}, true, 7, 1000},
        {"longer payload", {dataLine(lockEvent(7, 1000, 200))}, true, 7, 1000},
        {"marker in the middle of a line", {"xx " + dataLine(lockEvent(8, 5))}, true, 8, 5},
        {"two lock lines give the first", {dataLine(lockEvent(1, 10)), dataLine(lockEvent(2, 20))}, true, 1, 10},
        {"151 bytes passed over, later line used",
         {dataLine(lockEvent(1, 10, 151)), dataLine(lockEvent(3, 30))}, true, 3, 30},
        {"wrong tag passed over", {dataLine(wrongTag)}, false, 0, 0},
        {"7-byte payload", {dataLine(base::Bytes(7, 0x65))}, false, 0, 0},
        {"unpadded Base64", {"Program data: ZcQrbzlIPgk"}, false, 0, 0},
        {"URL-safe alphabet", {"Program data: -_-_"}, false, 0, 0},
        {"marker without data", {"Program data: "}, false, 0, 0},
        {"other program's log", {"Program log: " + base::Base64Encode(lockEvent(1, 1))}, false, 0, 0},
        {"no lines", {}, false, 0, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ev = ParseLockEventFromLogs(c.logs, 321, kSigA);
        ASSERT_EQ(ev.has_value(), c.found);
        if (!c.found) continue;
        testing::ExpectEvent(*ev, {.SrcChainID = SolanaChainID,
                                   .Nonce = c.nonce,
                                   .Recipient = testRecipient(),
                                   .Amount = base::BigInt(c.amount),
                                   .TxID = kSigA,
                                   .BlockHeight = 321});
    }
}

TEST(SolanaParseLockEvent, ReadsFullWidthLittleEndian) {
    auto ev = ParseLockEventFromLogs({dataLine(lockEvent(0x0102030405060708, 0xfffffffffffffffe))},
                                     1, kSigA);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Nonce, 0x0102030405060708u);
    EXPECT_EQ(*ev->Amount, base::BigInt("18446744073709551614"));
}

// A "getTransaction" result as a node answers it with encoding "json".
std::string txResult(std::uint64_t slot,
                     const std::string& sig,
                     const std::vector<std::string>& logs) {
    nlohmann::json j = {
        {"blockTime", 1718000000},
        {"slot", slot},
        {"version", 0},
        {"meta",
         {{"computeUnitsConsumed", 4242},
          {"err", nullptr},
          {"fee", 5000},
          {"innerInstructions", nlohmann::json::array()},
          {"loadedAddresses",
           {{"readonly", nlohmann::json::array()}, {"writable", nlohmann::json::array()}}},
          {"logMessages", logs},
          {"postBalances", {999995000, 1}},
          {"preBalances", {1000000000, 1}},
          {"status", {{"Ok", nullptr}}}}},
        {"transaction",
         {{"message",
           {{"accountKeys", {"9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin", kProgram}},
            {"header",
             {{"numReadonlySignedAccounts", 0},
              {"numReadonlyUnsignedAccounts", 1},
              {"numRequiredSignatures", 1}}},
            {"instructions",
             {{{"accounts", {0}}, {"data", "3Bxs4h24hBtQy9rw"}, {"programIdIndex", 1}}}},
            {"recentBlockhash", "EkSnNWid2cvwEVnVx9aBqawnmiCNiDgp3gUdkDPTKN1N"}}},
          {"signatures", {sig}}}}};
    return j.dump();
}

std::vector<std::string> programLogs(const std::vector<std::string>& dataLines) {
    std::vector<std::string> logs = {std::string("Program ") + kProgram + " invoke [1]",
                                     "Program log: Instruction: Lock"};
    logs.insert(logs.end(), dataLines.begin(), dataLines.end());
    logs.push_back(std::string("Program ") + kProgram + " consumed 4242 of 200000 compute units");
    logs.push_back(std::string("Program ") + kProgram + " success");
    return logs;
}

// One "getSignaturesForAddress" entry as a node lists it.
nlohmann::json sigEntry(const std::string& sig, std::uint64_t slot) {
    return {{"blockTime", 1718000000}, {"confirmationStatus", "confirmed"},
            {"err", nullptr},          {"memo", nullptr},
            {"signature", sig},        {"slot", slot}};
}

// Answers "getTransaction" from a table of signature -> raw result.
support::Handler txByParam(std::map<std::string, std::string> bySig) {
    return [bySig = std::move(bySig)](const support::RecordedRequest& r) {
        auto it = bySig.find(r.RPCParams[0].get<std::string>());
        if (it == bySig.end()) return support::RPCResult("null");
        if (it->second.starts_with("error:"))
            return support::RPCError(-32009, it->second.substr(6));
        return support::RPCResult(it->second);
    };
}

struct ServedSolana {
    support::HttpServer server;
    std::shared_ptr<SolanaPlugin> plugin = NewSolanaPlugin(server.URL("/"), kProgram);

    std::vector<std::string> fetchedSigs() const {
        std::vector<std::string> out;
        for (const auto& r : server.Requests()) {
            if (r.RPCMethod == "getTransaction") out.push_back(r.RPCParams[0].get<std::string>());
        }
        return out;
    }
};

TEST(SolanaPlugin, Identity) {
    auto p = NewSolanaPlugin("http://127.0.0.1:1", kProgram);
    EXPECT_EQ(p->ChainID(), 1399811149u);
    EXPECT_EQ(p->Name(), "solana");
}

TEST(SolanaPlugin, SendsExactRequestBodies) {
    ServedSolana s;
    s.server.OnRPC("getSlot", support::RPCResult("120"));
    s.server.OnRPC("getSignaturesForAddress",
                   support::RPCResult(nlohmann::json::array({sigEntry(kSigA, 101)}).dump()));
    s.server.OnRPC("getTransaction", support::RPCResult("null"));
    s.server.OnRPC(
        "getAccountInfo",
        support::RPCResult(R"({"context":{"slot":120},"value":{"data":["AQID","base64"]}})"));
    s.server.OnRPC("getTokenAccountsByOwner", support::RPCResult(R"({"value":[]})"));
    ASSERT_TRUE(s.plugin->PollDeposits(base::Context::Background(), 100));
    ASSERT_TRUE(s.plugin->QueryBacking(base::Context::Background()));

    const std::string p = kProgram;
    const std::vector<std::string> want = {
        R"({"id":1,"jsonrpc":"2.0","method":"getSlot","params":[{"commitment":"confirmed"}]})",
        R"({"id":1,"jsonrpc":"2.0","method":"getSignaturesForAddress","params":[")" + p +
            R"(",{"commitment":"confirmed","minContext":{"slot":100}}]})",
        R"({"id":1,"jsonrpc":"2.0","method":"getTransaction","params":[")" + std::string(kSigA) +
            R"(",{"commitment":"confirmed","encoding":"json","maxSupportedTransactionVersion":0}]})",
        R"({"id":1,"jsonrpc":"2.0","method":"getAccountInfo","params":[")" + p +
            R"(",{"commitment":"confirmed","encoding":"base64"}]})",
        R"({"id":1,"jsonrpc":"2.0","method":"getTokenAccountsByOwner","params":[")" + p +
            R"(",{"programId":"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"},{"encoding":"jsonParsed"}]})",
    };
    auto reqs = s.server.Requests();
    ASSERT_EQ(reqs.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(reqs[i].Body, want[i]);
        EXPECT_EQ(reqs[i].Target, "/");
    }
}

struct PollCase {
    const char* name;
    std::uint64_t fromSlot;
    std::uint64_t head;
    std::vector<nlohmann::json> sigs;
    std::map<std::string, std::string> txs;
    std::vector<std::string> wantFetched;
    std::vector<std::string> wantEvents;  // TxIDs
    std::vector<std::uint64_t> wantSlots;
    std::uint64_t wantNewPos;
};

TEST(SolanaPlugin, PollsSlotsAboveThePositionUpToTheHead) {
    const std::string lockA = txResult(101, kSigA, programLogs({dataLine(lockEvent(1, 10))}));
    const std::string lockB = txResult(120, kSigB, programLogs({dataLine(lockEvent(2, 20))}));
    const std::string twoLocks =
        txResult(110, kSigC, programLogs({dataLine(lockEvent(3, 30)), dataLine(lockEvent(4, 40))}));
    const std::string noLock = txResult(105, kSigC, programLogs({}));
    // clang-format off
    const PollCase cases[] = {
        {"head equal to the position", 100, 100, {}, {}, {}, {}, {}, 100},
        {"head below the position", 100, 90, {}, {}, {}, {}, {}, 100},
        {"slot boundaries", 100, 120,
         {sigEntry(kSigC, 121), sigEntry(kSigB, 120), sigEntry(kSigA, 101), sigEntry("old", 100)},
         {{kSigA, lockA}, {kSigB, lockB}, {kSigC, lockB}},
         {kSigB, kSigA}, {kSigB, kSigA}, {120, 101}, 120},
        {"two lock lines in one transaction", 100, 120, {sigEntry(kSigC, 110)},
         {{kSigC, twoLocks}}, {kSigC}, {kSigC}, {110}, 120},
        {"slot taken from the signature list", 100, 120, {sigEntry(kSigA, 115)},
         {{kSigA, lockA}}, {kSigA}, {kSigA}, {115}, 120},
        {"transaction unknown to the node", 100, 120, {sigEntry(kSigA, 101)},
         {}, {kSigA}, {}, {}, 120},
        {"transaction without lock", 100, 120, {sigEntry(kSigC, 105)},
         {{kSigC, noLock}}, {kSigC}, {}, {}, 120},
        {"from position 0", 0, 3, {sigEntry(kSigA, 1), sigEntry("zero", 0)},
         {{kSigA, lockA}}, {kSigA}, {kSigA}, {1}, 3},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedSolana s;
        s.server.OnRPC("getSlot", support::RPCResult(std::to_string(c.head)));
        s.server.OnRPC("getSignaturesForAddress",
                       support::RPCResult(nlohmann::json(c.sigs).dump()));
        s.server.OnRPC("getTransaction", txByParam(c.txs));
        auto res = s.plugin->PollDeposits(base::Context::Background(), c.fromSlot);
        ASSERT_TRUE(res) << res.error().Message();
        EXPECT_EQ(res->NewPos, c.wantNewPos);
        EXPECT_EQ(s.fetchedSigs(), c.wantFetched);
        std::vector<std::string> ids;
        std::vector<std::uint64_t> slots;
        for (const auto& ev : res->Events) {
            ids.push_back(ev.TxID);
            slots.push_back(ev.BlockHeight);
            EXPECT_EQ(ev.SrcChainID, SolanaChainID);
        }
        EXPECT_EQ(ids, c.wantEvents);
        EXPECT_EQ(slots, c.wantSlots);
        if (c.head <= c.fromSlot) {
            EXPECT_EQ(s.server.RPCMethods(), std::vector<std::string>{"getSlot"});
        }
    }
}

// A program with one signature at each slot 1..count, a lock event of nonce slot every tenth
// one. It lists them newest first, kSolanaSignaturePage at a time, before the signature a
// cursor names, or from the newest; with ignoreCursor always from the newest.
struct PagedProgram {
    std::uint64_t count;
    bool ignoreCursor = false;

    static std::string sigAt(std::uint64_t slot) { return "sig" + std::to_string(slot); }

    support::Reply operator()(const support::RecordedRequest& r) const {
        std::uint64_t start = count;
        if (r.RPCParams[1].contains("before") && !ignoreCursor) {
            start = std::stoull(r.RPCParams[1]["before"].get<std::string>().substr(3)) - 1;
        }
        nlohmann::json list = nlohmann::json::array();
        for (std::uint64_t slot = start; slot >= 1 && list.size() < kSolanaSignaturePage; --slot) {
            list.push_back(sigEntry(sigAt(slot), slot));
        }
        return support::RPCResult(list.dump());
    }
};

support::Reply pagedTx(const support::RecordedRequest& r) {
    const std::string sig = r.RPCParams[0].get<std::string>();
    const std::uint64_t slot = std::stoull(sig.substr(3));
    if (slot % 10 != 0) return support::RPCResult("null");
    return support::RPCResult(txResult(slot, sig, programLogs({dataLine(lockEvent(slot, 1))})));
}

struct PageCase {
    const char* name;
    std::uint64_t count, fromSlot, head;
    bool ignoreCursor;
    std::vector<std::string> wantBefore;  // the cursor of each request after the first
    std::size_t wantDeposits;
};

TEST(SolanaPlugin, ReadsEveryPageDownToThePosition) {
    // clang-format off
    const PageCase cases[] = {
        {"one answer short of full", 999, 0, 999, false, {}, 99},
        {"full answer reaching the position", 2500, 1501, 2500, false, {}, 100},
        {"full answer above the position", 2500, 1500, 2500, false, {"sig1501"}, 100},
        {"three pages", 2500, 0, 2500, false, {"sig1501", "sig501"}, 250},
        {"entries above the head still page", 2500, 1400, 2450, false, {"sig1501"}, 105},
        {"a node that ignores the cursor", 2500, 0, 2500, true, {"sig1501"}, 100},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedSolana s;
        s.server.OnRPC("getSlot", support::RPCResult(std::to_string(c.head)));
        s.server.OnRPC("getSignaturesForAddress", PagedProgram{c.count, c.ignoreCursor});
        s.server.OnRPC("getTransaction", pagedTx);
        auto res = s.plugin->PollDeposits(base::Context::Background(), c.fromSlot);
        ASSERT_TRUE(res) << res.error().Message();
        EXPECT_EQ(res->NewPos, c.head);
        ASSERT_EQ(res->Events.size(), c.wantDeposits);
        std::set<std::uint64_t> nonces;
        for (const auto& ev : res->Events) {
            EXPECT_GT(ev.BlockHeight, c.fromSlot);
            EXPECT_LE(ev.BlockHeight, c.head);
            nonces.insert(ev.Nonce);
        }
        EXPECT_EQ(nonces.size(), res->Events.size()) << "a deposit reported twice";
        std::vector<nlohmann::json> opts;
        for (const auto& r : s.server.Requests()) {
            if (r.RPCMethod == "getSignaturesForAddress") opts.push_back(r.RPCParams[1]);
        }
        ASSERT_EQ(opts.size(), c.wantBefore.size() + 1);
        const nlohmann::json first = {{"commitment", "confirmed"},
                                      {"minContext", {{"slot", c.fromSlot}}}};
        EXPECT_EQ(opts[0], first);
        for (std::size_t i = 0; i < c.wantBefore.size(); ++i) {
            nlohmann::json want = first;
            want["before"] = c.wantBefore[i];
            EXPECT_EQ(opts[i + 1], want);
        }
    }
}

struct FailCase {
    const char* name;
    std::string slot;
    std::string sigs;
    std::string want;
};

TEST(SolanaPlugin, PollFailuresCarryTheirCause) {
    const std::string list =
        nlohmann::json::array({sigEntry(kSigA, 101), sigEntry(kSigB, 102)}).dump();
    // clang-format off
    const FailCase cases[] = {
        {"slot as text", R"("120")", list, "solana: get slot: parse slot: cannot read string as unsigned integer"},
        {"negative slot", "-1", list, "solana: get slot: parse slot: cannot read number -1 as unsigned integer"},
        {"signatures not a list", "120", R"({"value":[]})",
         "solana: get signatures: parse signatures: cannot read object as list"},
        {"slot of a signature as text", "120", R"([{"signature":"x","slot":"101"}])",
         "solana: get signatures: parse signatures: [0].slot: cannot read string as unsigned integer"},
        {"one failing transaction fails the poll", "120", list,
         std::string("solana: get tx ") + kSigB + ": rpc error -32009: Transaction version (1) is not supported"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedSolana s;
        s.server.OnRPC("getSlot", support::RPCResult(c.slot));
        s.server.OnRPC("getSignaturesForAddress", support::RPCResult(c.sigs));
        s.server.OnRPC(
            "getTransaction",
            txByParam({{kSigA, txResult(101, kSigA, programLogs({dataLine(lockEvent(1, 1))}))},
                       {kSigB, "error:Transaction version (1) is not supported"}}));
        auto res = s.plugin->PollDeposits(base::Context::Background(), 100);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().Message(), c.want);
    }
}

TEST(SolanaPlugin, UndecodableTransactionFailsThePoll) {
    ServedSolana s;
    s.server.OnRPC("getSlot", support::RPCResult("120"));
    s.server.OnRPC("getSignaturesForAddress",
                   support::RPCResult(nlohmann::json::array({sigEntry(kSigA, 101)}).dump()));
    s.server.OnRPC("getTransaction", support::RPCResult(R"({"meta":{"logMessages":[1]}})"));
    auto res = s.plugin->PollDeposits(base::Context::Background(), 100);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Message(),
              std::string("solana: get tx ") + kSigA +
                  ": parse tx: meta.logMessages[0]: cannot read number 1 as string");
}

// One entry of a "getTokenAccountsByOwner" answer in jsonParsed form.
nlohmann::json tokenAccount(const std::string& mint, const nlohmann::json& amount) {
    return {
        {"pubkey", "C3kN1bY8Pz2HqvW7sT5dR9mXa4fL6uJ1eG8oK2wQ7yVt"},
        {"account",
         {{"executable", false},
          {"lamports", 2039280},
          {"owner", "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"},
          {"rentEpoch", 18446744073709551615ull},
          {"space", 165},
          {"data",
           {{"program", "spl-token"},
            {"space", 165},
            {"parsed",
             {{"type", "account"},
              {"info",
               {{"isNative", false},
                {"mint", mint},
                {"owner", kProgram},
                {"state", "initialized"},
                {"tokenAmount",
                 {{"amount", amount}, {"decimals", 6}, {"uiAmountString", "0.000001"}}}}}}}}}}}};
}

std::string tokenAccounts(const std::vector<nlohmann::json>& entries) {
    return nlohmann::json{{"context", {{"apiVersion", "1.18.22"}, {"slot", 300}}},
                          {"value", entries}}
        .dump();
}

struct BackingCase {
    const char* name;
    support::Reply account;
    support::Reply tokens;
    std::string want;  // decimal total, or the error text
    bool ok;
};

TEST(SolanaPlugin, QueryBackingSumsTokenAccounts) {
    const char* kUSDC = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
    const char* kUSDT = "Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB";
    const support::Reply account = support::RPCResult(
        R"({"context":{"apiVersion":"1.18.22","slot":300},"value":{"data":["AQIDBA==","base64"],)"
        R"("executable":true,"lamports":1141440,"owner":"BPFLoaderUpgradeab1e11111111111111111111111",)"
        R"("rentEpoch":18446744073709551615,"space":36}})");
    const std::string p = kProgram;
    // clang-format off
    const BackingCase cases[] = {
        {"sum across mints", account,
         support::RPCResult(tokenAccounts({tokenAccount(kUSDC, "1000"), tokenAccount(kUSDT, "250")})), "1250", true},
        {"beyond 64 bits", account,
         support::RPCResult(tokenAccounts({tokenAccount(kUSDC, "18446744073709551615"), tokenAccount(kUSDC, "1")})),
         "18446744073709551616", true},
        {"no token accounts", account, support::RPCResult(tokenAccounts({})), "0", true},
        {"leading zeros and a plus sign read as decimal", account,
         support::RPCResult(tokenAccounts({tokenAccount(kUSDC, "0219"), tokenAccount(kUSDC, "010"),
                                           tokenAccount(kUSDC, "000"), tokenAccount(kUSDC, "+3")})), "232", true},
        {"amounts that are not decimal left out", account,
         support::RPCResult(tokenAccounts({tokenAccount(kUSDC, "12x"), tokenAccount(kUSDC, "0x10"),
                                           tokenAccount(kUSDC, "-5"), tokenAccount(kUSDC, ""), tokenAccount(kUSDC, "+"),
                                           tokenAccount(kUSDT, "7")})), "7", true},
        {"account not found", support::RPCResult(R"({"context":{"slot":300},"value":null})"),
         support::RPCResult(tokenAccounts({})), "solana: get account info: account not found: " + p, false},
        {"null result", support::RPCResult("null"),
         support::RPCResult(tokenAccounts({})), "solana: get account info: account not found: " + p, false},
        {"account with an empty data list", support::RPCResult(R"({"value":{"data":[]}})"),
         support::RPCResult(tokenAccounts({})), "solana: decode account data: account has no data", false},
        {"account data not Base64", support::RPCResult(R"({"value":{"data":["AQI!","base64"]}})"),
         support::RPCResult(tokenAccounts({})),
         "solana: decode account data: illegal base64 data at input byte 3", false},
        {"account answer not an object", support::RPCResult("[]"),
         support::RPCResult(tokenAccounts({})),
         "solana: get account info: parse account info: cannot read array as object", false},
        {"account request failing", support::RPCError(-32602, "Invalid param: WrongSize"),
         support::RPCResult(tokenAccounts({})),
         "solana: get account info: rpc error -32602: Invalid param: WrongSize", false},
        {"token request failing", account, support::RPCError(-32602, "Invalid param: could not find mint"),
         "get token accounts: rpc error -32602: Invalid param: could not find mint", false},
        {"amount of the wrong type", account,
         support::RPCResult(tokenAccounts({tokenAccount(kUSDC, 1000)})),
         "parse token accounts: value[0].account.data.parsed.info.tokenAmount.amount: "
         "cannot read number 1000 as string", false},
        {"data in base64 form", account,
         support::RPCResult(R"({"value":[{"account":{"data":["AAAA","base64"]}}]})"),
         "parse token accounts: value[0].account.data: cannot read array as object", false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedSolana s;
        s.server.OnRPC("getAccountInfo", c.account);
        s.server.OnRPC("getTokenAccountsByOwner", c.tokens);
        auto res = s.plugin->QueryBacking(base::Context::Background());
        if (c.ok) {
            ASSERT_TRUE(res) << res.error().Message();
            EXPECT_EQ(res->str(), c.want);
        } else {
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error().Message(), c.want);
        }
    }
}

}  // namespace
}  // namespace plugins
