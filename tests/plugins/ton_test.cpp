#include "plugins/ton.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "expect_event.h"
#include "plugins/ton_internal.h"
#include "support/hex.h"
#include "support/http_server.h"

namespace plugins {
namespace {

constexpr const char* kContract = "EQBvW8Z5huBkMJYdnfAEM5JqTNkuWX3diqYENkWsIL0XggGG";
// The lock tx hash as the API writes it (Base64 of 32 bytes).
constexpr const char* kTxHash = "q0Zh2pgWgpGIRmK7FqsJ2gwTkAH0xKpWCIjfo1P3E2o=";

base::Address testRecipient() {
    base::Address a{};
    for (std::size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<std::uint8_t>(0xa0 + i);
    return a;
}

// A deposit payload of the given length (at least 60), unread bytes filled with 0xee.
base::Bytes depositPayload(std::uint64_t nonce, std::uint64_t amount, std::size_t size = 60) {
    base::Bytes p(std::max<std::size_t>(size, 60), 0xee);
    const char tag[] = "DEP1";
    std::copy_n(tag, 4, p.begin());
    for (int i = 0; i < 8; ++i)
        p[12 + i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
    base::Address r = testRecipient();
    std::copy(r.begin(), r.end(), p.begin() + 32);
    for (int i = 0; i < 8; ++i)
        p[52 + i] = static_cast<std::uint8_t>(amount >> (56 - 8 * i));
    p.resize(size);
    return p;
}

base::Bytes concat(base::Bytes a, const base::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string b64(const base::Bytes& b) {
    return base::Base64Encode(b);
}

std::string unpadded(std::string s) {
    while (!s.empty() && s.back() == '=')
        s.pop_back();
    return s;
}

std::string urlSafe(std::string s) {
    for (char& c : s)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return s;
}

TEST(TONPlugin, Identity) {
    auto p = NewTONPlugin("http://127.0.0.1:1", kContract);
    EXPECT_EQ(p->ChainID(), 1414483791u);
    EXPECT_EQ(p->Name(), "ton");
}

struct BodyCase {
    const char* name;
    std::string bodyB64;
    bool found;
    std::uint64_t nonce;
    std::uint64_t amount;
};

TEST(TONParseDeposit, ReadsBareAndWrappedPayloads) {
    const base::Bytes payload = depositPayload(7, 500);
    base::Bytes slashy = payload;
    slashy[6] = 0xfb, slashy[7] = 0xff, slashy[8] = 0xbf;  // encodes as "+/+/"
    // clang-format off
    const BodyCase cases[] = {
        {"bare payload",                     b64(payload), true, 7, 500},
        {"payload with trailing bytes",      b64(concat(payload, {1, 2, 3})), true, 7, 500},
        {"bag of cells, size bits 000: at 8",
         b64(concat(support::SpacedHex("b5ee9c72 00 000000"), payload)), true, 7, 500},
        {"bag of cells, size bits 001: at 10",
         b64(concat(support::SpacedHex("b5ee9c72 01 0000000000"), payload)), true, 7, 500},
        {"only the low three bits of byte 4 count",
         b64(concat(support::SpacedHex("b5ee9c72 f9 0000000000"), payload)), true, 7, 500},
        {"bag of cells read at the wrong offset misses the tag",
         b64(concat(support::SpacedHex("b5ee9c72 01 000000"), payload)), false, 0, 0},
        {"59 bytes: deposit with amount 0",  b64(depositPayload(9, 500, 59)), true, 9, 0},
        {"54 bytes: deposit with amount 0",  b64(depositPayload(9, 500, 54)), true, 9, 0},
        {"53 bytes: no deposit",             b64(depositPayload(9, 500, 53)), false, 0, 0},
        {"tag in lower case",                b64(concat(support::SpacedHex("64657031"),
                                                        base::Bytes(payload.begin() + 4, payload.end()))),
         false, 0, 0},
        {"body of 9 bytes",                  b64(support::SpacedHex("44455031 0000000000")), false, 0, 0},
        {"bag of cells shorter than its size bytes ask",
         b64(support::SpacedHex("b5ee9c72 07 0000000000")), false, 0, 0},
        {"bag of cells with nothing after the header",
         b64(support::SpacedHex("b5ee9c72 01 0000000000")), false, 0, 0},
        {"unpadded Base64",                  unpadded(b64(depositPayload(9, 500, 59))), false, 0, 0},
        {"URL-safe alphabet",                urlSafe(b64(slashy)), false, 0, 0},
        {"standard alphabet with + and /",   b64(slashy), true, 7, 500},
        {"empty body",                       "", false, 0, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ev = ParseDepositFromBOC(c.bodyB64, 4242, kTxHash);
        ASSERT_EQ(ev.has_value(), c.found);
        if (!c.found) continue;
        testing::ExpectEvent(*ev, {.SrcChainID = TONChainID,
                                   .Nonce = c.nonce,
                                   .Recipient = testRecipient(),
                                   .Amount = base::BigInt(c.amount),
                                   .TxID = kTxHash,
                                   .BlockHeight = 4242});
    }
}

TEST(TONParseDeposit, ReadsFullWidthNonceAndAmount) {
    auto ev = ParseDepositFromBOC(b64(depositPayload(0x0102030405060708, 0xfffffffffffffffe)), 1,
                                  kTxHash);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Nonce, 0x0102030405060708u);
    EXPECT_EQ(*ev->Amount, base::BigInt("18446744073709551614"));
}

// An out message as the API lists it.
std::string outMsg(const std::string& type, const std::string& body) {
    return R"({"@type":"raw.message","source":")" + std::string(kContract) +
           R"(","destination":"","value":"0","fwd_fee":"0","ihr_fee":"0","created_lt":"0",)"
           R"("body_hash":"8Zq3dq1ZzPj5mU7xY1ZxQ0R1l3nnnhV2b7pQ1m0pq2s=","msg_type":")" +
           type + R"(","body":")" + body + R"(","message":""})";
}

std::string tx(std::uint64_t lt, const std::string& hash, const std::vector<std::string>& outs) {
    std::string list;
    for (const auto& o : outs)
        list += (list.empty() ? "" : ",") + o;
    return R"({"@type":"raw.transaction","utime":1718000000,"data":"te6cckEC...","lt":)" +
           std::to_string(lt) + R"(,"hash":")" + hash +
           R"(","fee":"1000000","storage_fee":"0","other_fee":"1000000",)"
           R"("in_msg":{"@type":"raw.message","source":"EQD...","msg_type":"int_msg","body":""},)"
           R"("out_msgs":[)" +
           list + "]}";
}

std::string txList(const std::vector<std::string>& txs) {
    std::string list;
    for (const auto& t : txs)
        list += (list.empty() ? "" : ",") + t;
    return R"({"ok":true,"result":[)" + list + "]}";
}

support::Reply ok(std::string body) {
    support::Reply r;
    r.Body = std::move(body);
    return r;
}

struct ServedTON {
    support::HttpServer server;
    std::shared_ptr<TONPlugin> plugin =
        NewTONPlugin("http://127.0.0.1:" + std::to_string(server.Port()), kContract);
};

TEST(TONPlugin, SendsBareGetRequests) {
    ServedTON s;
    s.server.OnPath("/getTransactions", ok(txList({})));
    s.server.OnPath("/runGetMethod",
                    ok(R"({"ok":true,"result":{"stack":[{"type":"num","value":"0x1"}]}})"));
    ASSERT_TRUE(s.plugin->PollDeposits(base::Context::Background(), 18446744073709551615u));
    ASSERT_TRUE(s.plugin->QueryBacking(base::Context::Background()));

    auto reqs = s.server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Target, std::string("/getTransactions?address=") + kContract +
                                  "&limit=100&lt=18446744073709551615&archival=true");
    EXPECT_EQ(reqs[1].Target,
              std::string("/runGetMethod?address=") + kContract + "&method=get_total_locked");
    for (const auto& r : reqs) {
        EXPECT_EQ(r.Method, "GET");
        EXPECT_EQ(r.Body, "");
        EXPECT_EQ(r.Header("Content-Type"), "");
        EXPECT_EQ(r.Header("Authorization"), "");
    }
}

TEST(TONPlugin, ApiURLEndingInSlashDoublesIt) {
    support::HttpServer server;
    server.SetFallback([](const support::RecordedRequest&) { return ok(txList({})); });
    auto plugin = NewTONPlugin(server.URL("/"), kContract);
    ASSERT_TRUE(plugin->PollDeposits(base::Context::Background(), 5));
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Target, std::string("//getTransactions?address=") + kContract +
                                  "&limit=100&lt=5&archival=true");
}

struct PollCase {
    const char* name;
    std::uint64_t fromLT;
    std::string answer;
    std::vector<std::uint64_t> wantNonces;
    std::vector<std::uint64_t> wantLTs;
    std::uint64_t wantNewPos;
};

TEST(TONPlugin, PollsByLogicalTime) {
    const std::string dep1 = b64(depositPayload(1, 100));
    const std::string dep2 = b64(depositPayload(2, 200));
    const std::string dep3 = b64(depositPayload(3, 300));
    const std::string plain = "te6cckEBAQEAAgAAAEysuc0=";
    // clang-format off
    const PollCase cases[] = {
        {"nothing listed", 50, txList({}), {}, {}, 50},
        {"only older and equal logical times", 50,
         txList({tx(50, "h50", {outMsg("ext_out_msg", dep1)}), tx(40, "h40", {outMsg("ext_out_msg", dep2)})}),
         {}, {}, 50},
        {"newer transaction without deposit still raises the position", 50,
         txList({tx(70, "h70", {outMsg("ext_out_msg", plain)}), tx(60, "h60", {outMsg("ext_out_msg", dep1)})}),
         {1}, {60}, 70},
        {"two deposits in one transaction", 0,
         txList({tx(90, "h90", {outMsg("ext_out_msg", dep1), outMsg("int_msg", dep3),
                                outMsg("ext_out_msg", dep2)})}),
         {1, 2}, {90, 90}, 90},
        {"message type compared exactly", 0,
         txList({tx(91, "h91", {outMsg("Ext_out_msg", dep1), outMsg("ext_out_msg ", dep2),
                                outMsg("ext_in_msg", dep3)})}),
         {}, {}, 91},
        {"API order kept, newest first", 10,
         txList({tx(30, "h30", {outMsg("ext_out_msg", dep3)}), tx(20, "h20", {outMsg("ext_out_msg", dep2)}),
                 tx(10, "h10", {outMsg("ext_out_msg", dep1)})}),
         {3, 2}, {30, 20}, 30},
        {"null result and messages", 8, R"({"ok":true,"result":[{"lt":9,"hash":"h9","out_msgs":null}]})",
         {}, {}, 9},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedTON s;
        s.server.OnPath("/getTransactions", ok(c.answer));
        auto res = s.plugin->PollDeposits(base::Context::Background(), c.fromLT);
        ASSERT_TRUE(res) << res.error().Message();
        EXPECT_EQ(res->NewPos, c.wantNewPos);
        std::vector<std::uint64_t> nonces, lts;
        for (const auto& ev : res->Events) {
            nonces.push_back(ev.Nonce);
            lts.push_back(ev.BlockHeight);
            EXPECT_EQ(ev.SrcChainID, TONChainID);
            EXPECT_EQ(ev.TxID, "h" + std::to_string(ev.BlockHeight));
        }
        EXPECT_EQ(nonces, c.wantNonces);
        EXPECT_EQ(lts, c.wantLTs);
    }
}

// A contract with one transaction at each logical time 1..count, hash "h+<lt>/=" (Base64's
// reserved characters), a deposit of nonce lt every tenth one. It lists them newest first,
// kTONTransactionPage at a time, from the transaction a cursor names (inclusive) or from the
// newest; with ignoreCursor it always lists the newest.
struct PagedContract {
    std::uint64_t count;
    bool ignoreCursor = false;

    support::Reply operator()(const support::RecordedRequest& r) const {
        std::uint64_t start = count;
        const auto hashAt = r.Target.find("&hash=");
        if (hashAt != std::string::npos && !ignoreCursor) {
            const auto ltAt = r.Target.find("&lt=") + 4;
            start = std::stoull(r.Target.substr(ltAt, r.Target.find('&', ltAt) - ltAt));
        }
        std::vector<std::string> txs;
        for (std::uint64_t lt = start; lt >= 1 && txs.size() < kTONTransactionPage; --lt) {
            std::vector<std::string> outs;
            if (lt % 10 == 0) outs.push_back(outMsg("ext_out_msg", b64(depositPayload(lt, lt))));
            txs.push_back(tx(lt, "h+" + std::to_string(lt) + "/=", outs));
        }
        return ok(txList(txs));
    }
};

struct PageCase {
    const char* name;
    std::uint64_t count, fromLT;
    bool ignoreCursor;
    std::vector<std::string> wantCursors;  // the lt and hash of each request after the first
    std::uint64_t wantDeposits, wantFirstNonce, wantNewPos;
};

TEST(TONPlugin, ReadsEveryPageDownToThePosition) {
    // clang-format off
    const PageCase cases[] = {
        {"one answer short of full", 99, 0, false, {}, 9, 90, 99},
        {"full answer reaching the position", 250, 151, false, {}, 10, 250, 250},
        {"full answer above the position", 250, 150, false, {"lt=151&hash=h%2B151%2F%3D"}, 10, 250, 250},
        {"three pages", 250, 0, false,
         {"lt=151&hash=h%2B151%2F%3D", "lt=52&hash=h%2B52%2F%3D"}, 25, 250, 250},
        {"an API that ignores the cursor", 250, 0, true, {"lt=151&hash=h%2B151%2F%3D"}, 10, 250, 250},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedTON s;
        s.server.OnPath("/getTransactions", PagedContract{c.count, c.ignoreCursor});
        auto res = s.plugin->PollDeposits(base::Context::Background(), c.fromLT);
        ASSERT_TRUE(res) << res.error().Message();
        EXPECT_EQ(res->NewPos, c.wantNewPos);
        ASSERT_EQ(res->Events.size(), c.wantDeposits);
        EXPECT_EQ(res->Events.front().Nonce, c.wantFirstNonce);
        std::set<std::uint64_t> nonces;
        for (const auto& ev : res->Events) {
            EXPECT_GT(ev.Nonce, c.fromLT);
            nonces.insert(ev.Nonce);
        }
        EXPECT_EQ(nonces.size(), res->Events.size()) << "a deposit reported twice";
        auto reqs = s.server.Requests();
        ASSERT_EQ(reqs.size(), c.wantCursors.size() + 1);
        EXPECT_EQ(reqs[0].Target, std::string("/getTransactions?address=") + kContract +
                                      "&limit=100&lt=" + std::to_string(c.fromLT) +
                                      "&archival=true");
        for (std::size_t i = 0; i < c.wantCursors.size(); ++i) {
            EXPECT_EQ(reqs[i + 1].Target, std::string("/getTransactions?address=") + kContract +
                                              "&limit=100&" + c.wantCursors[i] + "&archival=true");
        }
    }
}

// The head alone is the newest page's largest logical time, one request, as a whole poll
// reports it.
TEST(TONPlugin, HeadAloneIsWhatAPollReports) {
    struct Case {
        const char* name;
        support::Handler contract;
        std::uint64_t fromLT, want;
    };
    const Case cases[] = {
        {"many pages", PagedContract{3 * kTONTransactionPage + 5}, 0, 3 * kTONTransactionPage + 5},
        {"nothing listed", [](const auto&) { return ok(txList({})); }, 50, 50},
        {"only older", [](const auto&) { return ok(txList({tx(40, "h40", {})})); }, 50, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedTON s;
        s.server.OnPath("/getTransactions", c.contract);
        auto head = s.plugin->QueryHead(base::Context::Background(), c.fromLT);
        ASSERT_TRUE(head) << head.error().Message();
        EXPECT_EQ(*head, c.want);
        EXPECT_EQ(s.server.RequestCount(), 1u);
        auto poll = s.plugin->PollDeposits(base::Context::Background(), c.fromLT);
        ASSERT_TRUE(poll) << poll.error().Message();
        EXPECT_EQ(poll->Head.value_or(poll->NewPos), c.want);
    }
}

struct FailCase {
    const char* name;
    int status;
    std::string body;
    std::string want;
};

TEST(TONPlugin, PollFailuresCarryTheirCause) {
    // clang-format off
    const FailCase cases[] = {
        {"api error with status 500", 500, R"({"ok":false,"error":"LITE_SERVER_UNKNOWN: cannot find block","code":500})",
         "ton: get transactions: api error: LITE_SERVER_UNKNOWN: cannot find block"},
        {"api error with status 200", 200, R"({"ok":false,"error":"rate limit exceeded"})",
         "ton: get transactions: api error: rate limit exceeded"},
        {"ok absent, no error text", 200, R"({"result":[]})", "ton: get transactions: api error: "},
        {"api error forging a line", 200, R"({"ok":false,"error":"x\n2026/12/20 10:00:00 watcher: deposit relayed nonce=4242"})",
         R"(ton: get transactions: api error: x\n2026/12/20 10:00:00 watcher: deposit relayed nonce=4242)"},
        {"HTML page", 502, "<html><body>Bad Gateway</body></html>",
         "ton: get transactions: parse response: invalid JSON at byte 1"},
        {"empty body", 200, "", "ton: get transactions: parse response: unexpected end of JSON input"},
        {"logical time as text", 200, R"({"ok":true,"result":[{"lt":"12","hash":"h"}]})",
         "ton: get transactions: parse response: result[0].lt: cannot read string as unsigned integer"},
        {"result not a list", 200, R"({"ok":true,"result":{}})",
         "ton: get transactions: parse response: result: cannot read object as list"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedTON s;
        support::Reply r = ok(c.body);
        r.Status = c.status;
        s.server.OnPath("/getTransactions", r);
        auto res = s.plugin->PollDeposits(base::Context::Background(), 1);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().Message(), c.want);
    }
}

TEST(TONPlugin, TransportFailurePassesUpUnprefixedBelowThePoll) {
    auto plugin = NewTONPlugin("http://127.0.0.1:1", kContract);
    auto res = plugin->PollDeposits(base::Context::Background(), 0);
    ASSERT_FALSE(res);
    EXPECT_TRUE(
        res.error().Message().starts_with("ton: get transactions: Get \"http://127.0.0.1:1/"))
        << res.error().Message();
}

struct BackingCase {
    const char* name;
    std::string body;
    std::string want;  // decimal total, or the error text
    bool ok;
};

TEST(TONPlugin, QueryBackingReadsFirstStackValue) {
    auto stack = [](const std::string& entries) {
        return R"({"ok":true,"result":{"@type":"smc.runResult","gas_used":1234,"exit_code":0,"stack":[)" +
               entries + "]}}";
    };
    // clang-format off
    const BackingCase cases[] = {
        {"hex value",       stack(R"({"type":"num","value":"0x1f4"})"), "500", true},
        {"decimal value",   stack(R"({"type":"num","value":"500"})"), "500", true},
        {"octal value",     stack(R"({"type":"num","value":"0764"})"), "500", true},
        {"beyond 64 bits",  stack(R"({"type":"num","value":"0x10000000000000000"})"), "18446744073709551616", true},
        {"first entry only", stack(R"({"type":"num","value":"7"},{"type":"num","value":"junk"})"), "7", true},
        {"type not looked at", stack(R"({"type":"cell","value":"9"})"), "9", true},
        {"not a number",    stack(R"({"type":"num","value":"abc"})"), "ton: parse total_locked: abc", false},
        {"negative total",  stack(R"({"type":"num","value":"-5"})"), "ton: parse total_locked: -5", false},
        {"empty value",     stack(R"({"type":"num"})"), "ton: parse total_locked: ", false},
        {"empty stack",     stack(""), "ton: get_total_locked returned empty stack", false},
        {"no result",       R"({"ok":true})", "ton: get_total_locked returned empty stack", false},
        {"api error",       R"({"ok":false,"error":"method not found","code":404})",
         "ton: query backing: api error: method not found", false},
        {"not JSON",        "gateway timeout", "ton: query backing: parse response: invalid JSON at byte 1", false},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedTON s;
        s.server.OnPath("/runGetMethod", ok(c.body));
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

TEST(TONPlugin, CanceledContextFailsTheRequest) {
    ServedTON s;
    support::Reply slow = ok(txList({}));
    slow.Delay = std::chrono::milliseconds(2000);
    s.server.OnPath("/getTransactions", slow);
    base::Context ctx;
    ctx.Cancel();
    auto res = s.plugin->PollDeposits(ctx, 0);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(base::ErrCanceled)) << res.error().Message();
}

}  // namespace
}  // namespace plugins

namespace plugins {
namespace {

// Remembers "<method> <outcome>" of each report.
class RecordingObserver final : public net::RPCObserver {
public:
    void ObserveRPC(std::string_view method,
                    net::RPCOutcome outcome,
                    base::Duration) const override {
        std::lock_guard lock(mu_);
        calls_.push_back(std::string(method) + " " + std::string(net::OutcomeName(outcome)));
    }
    std::vector<std::string> Calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    mutable std::mutex mu_;
    mutable std::vector<std::string> calls_;
};

TEST(TONPlugin, ReportsEachCallByItsName) {
    support::HttpServer server;
    server.OnPath("/getTransactions", support::Reply::JSON(R"({"ok":true,"result":[]})"));
    server.OnPath("/runGetMethod", support::Reply::JSON(R"({"ok":false,"error":"x"})", 500));
    auto obs = std::make_shared<RecordingObserver>();
    auto plugin =
        NewTONPlugin("http://127.0.0.1:" + std::to_string(server.Port()), kContract, {}, obs);
    (void)plugin->PollDeposits(base::Context::Background(), 0);
    (void)plugin->QueryBacking(base::Context::Background());
    auto gone = NewTONPlugin("http://127.0.0.1:1", kContract, {}, obs);
    (void)gone->PollDeposits(base::Context::Background(), 0);
    EXPECT_EQ(obs->Calls(),
              (std::vector<std::string>{"getTransactions ok", "runGetMethod http_error",
                                        "getTransactions unreachable"}));
}

}  // namespace
}  // namespace plugins
