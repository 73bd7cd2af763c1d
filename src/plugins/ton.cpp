#include "plugins/ton.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/log.h"
#include "codec/endian.h"
#include "plugins/json_read.h"
#include "plugins/ton_internal.h"

namespace plugins {
namespace {

using nlohmann::json;

constexpr std::array<std::uint8_t, 4> kBagOfCellsMagic = {0xB5, 0xEE, 0x9C, 0x72};
constexpr std::size_t kMinBody = 10;

// The members shared by both answers, "result" left undecoded.
struct ApiAnswer {
    bool OK = false;
    std::string Error;
    const json* Result = nullptr;
};

base::Result<ApiAnswer> decodeAnswer(const json& doc) {
    ApiAnswer a;
    auto okValue = JSONBoolAt(doc, "ok", "");
    if (!okValue) return base::Fail(std::move(okValue.error()));
    auto errText = JSONStringAt(doc, "error", "");
    if (!errText) return base::Fail(std::move(errText.error()));
    auto result = JSONMember(doc, "result", "");
    if (!result) return base::Fail(std::move(result.error()));
    a.OK = *okValue;
    a.Error = std::move(*errText);
    a.Result = *result;
    return a;
}

base::Result<TonMessage> decodeMessage(const json& j, const std::string& where) {
    TonMessage m;
    auto typeText = JSONStringAt(j, "msg_type", where);
    if (!typeText) return base::Fail(std::move(typeText.error()));
    auto bodyText = JSONStringAt(j, "body", where);
    if (!bodyText) return base::Fail(std::move(bodyText.error()));
    m.MsgType = std::move(*typeText);
    m.Body = std::move(*bodyText);
    return m;
}

base::Result<TonTransaction> decodeTransaction(const json& j, const std::string& where) {
    TonTransaction tx;
    auto ltValue = JSONU64At(j, "lt", where);
    if (!ltValue) return base::Fail(std::move(ltValue.error()));
    auto hashText = JSONStringAt(j, "hash", where);
    if (!hashText) return base::Fail(std::move(hashText.error()));
    auto list = JSONListAt(j, "out_msgs", where);
    if (!list) return base::Fail(std::move(list.error()));
    if (*list != nullptr) {
        for (std::size_t i = 0; i < (*list)->size(); ++i) {
            auto m = decodeMessage((**list)[i], JSONPath(JSONPath(where, "out_msgs"), i));
            if (!m) return base::Fail(std::move(m.error()));
            tx.OutMsgs.push_back(std::move(*m));
        }
    }
    tx.LT = *ltValue;
    tx.Hash = std::move(*hashText);
    return tx;
}

base::Result<std::vector<TonTransaction>> decodeTransactions(const json* j) {
    auto list = JSONList(j, "result");
    if (!list) return base::Fail(std::move(list.error()));
    std::vector<TonTransaction> out;
    if (*list == nullptr) return out;
    out.reserve((*list)->size());
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
        auto tx = decodeTransaction((**list)[i], JSONPath("result", i));
        if (!tx) return base::Fail(std::move(tx.error()));
        out.push_back(std::move(*tx));
    }
    return out;
}

base::Result<TonGetMethodResult> decodeGetMethodResult(const json* j) {
    TonGetMethodResult out;
    if (j == nullptr) return out;
    auto list = JSONListAt(*j, "stack", "result");
    if (!list) return base::Fail(std::move(list.error()));
    if (*list == nullptr) return out;
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
        const json& item = (**list)[i];
        std::string where = JSONPath("result.stack", i);
        auto typeText = JSONStringAt(item, "type", where);
        if (!typeText) return base::Fail(std::move(typeText.error()));
        auto valueText = JSONStringAt(item, "value", where);
        if (!valueText) return base::Fail(std::move(valueText.error()));
        out.Stack.push_back({std::move(*typeText), std::move(*valueText)});
    }
    return out;
}

// A query value with everything but the unreserved characters percent-encoded: transaction
// hashes are Base64, whose "+", "/" and "=" mean something else in a query.
std::string queryEscape(std::string_view v) {
    std::string out;
    for (unsigned char c : v) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace

std::optional<base::ByteView> FindCellData(base::ByteView body) {
    if (body.size() < kMinBody) return std::nullopt;
    if (!std::equal(kBagOfCellsMagic.begin(), kBagOfCellsMagic.end(), body.begin())) return body;
    std::size_t sizeBytes = body[4] & 0x7;
    std::size_t headerSize = 2 * sizeBytes + 8;
    if (body.size() < 3 * sizeBytes + 7) return std::nullopt;
    if (body.size() > headerSize) return body.subspan(headerSize);
    return body;
}

std::optional<DepositEvent> ParseDepositFromBOC(std::string_view bodyB64,
                                                std::uint64_t lt,
                                                const std::string& txHash) {
    auto body = base::Base64Decode(bodyB64);
    if (!body) return std::nullopt;
    auto payload = FindCellData(*body);
    if (!payload) return std::nullopt;
    base::ByteView p = *payload;
    if (p.size() < kTONDepositMinSize || codec::ReadBigEndian32(p) != kTONDepositTag)
        return std::nullopt;
    DepositEvent ev;
    ev.SrcChainID = TONChainID;
    ev.Nonce = codec::ReadBigEndian64(p.subspan(12, 8));
    std::copy_n(p.begin() + 32, ev.Recipient.size(), ev.Recipient.begin());
    ev.Amount = p.size() >= kTONAmountPayloadSize
                    ? base::BigInt(codec::ReadBigEndian64(p.subspan(52, 8)))
                    : base::BigInt(0);
    ev.TxID = txHash;
    ev.BlockHeight = lt;
    return ev;
}

TONPlugin::TONPlugin(std::string apiURL,
                     std::string contract,
                     net::HttpClient client,
                     PollOptions options)
    : apiURL_(std::move(apiURL)),
      contract_(std::move(contract)),
      client_(std::move(client)),
      options_(options) {}

std::shared_ptr<TONPlugin> NewTONPlugin(std::string apiURL,
                                        std::string contract,
                                        PollOptions options,
                                        std::shared_ptr<const net::RPCObserver> observer,
                                        std::size_t maxResponseBytes) {
    return std::make_shared<TONPlugin>(
        std::move(apiURL), std::move(contract),
        net::HttpClient(std::chrono::seconds(15), std::move(observer), maxResponseBytes), options);
}

base::Result<std::string> TONPlugin::get(const base::Context& ctx,
                                         std::string_view method,
                                         std::string url) const {
    net::RPCTimer timer(client_.Observer(), method);
    auto resp = client_.Get(ctx, std::move(url));
    if (!resp) {
        timer.Done(net::TransportOutcome(resp.error()));
        return base::Fail(std::move(resp.error()));
    }
    timer.Done(resp->Status / 100 == 2 ? net::RPCOutcome::kOK : net::RPCOutcome::kHTTPError);
    return std::move(resp->Body);
}

base::Result<std::vector<TonTransaction>> TONPlugin::getTransactions(
    const base::Context& ctx, std::uint64_t afterLT, const std::optional<TonCursor>& from) const {
    // The address goes into the query exactly as configured, without escaping.
    std::string url =
        from ? fmt::format("{}/getTransactions?address={}&limit={}&lt={}&hash={}&archival=true",
                           apiURL_, contract_, kTONTransactionPage, from->LT,
                           queryEscape(from->Hash))
             : fmt::format("{}/getTransactions?address={}&limit={}&lt={}&archival=true", apiURL_,
                           contract_, kTONTransactionPage, afterLT);
    auto body = get(ctx, "getTransactions", std::move(url));
    if (!body) return base::Fail(std::move(body.error()));
    auto doc = ParseJSON(*body);
    if (!doc) return base::FailWrap(std::move(doc.error()), "parse response");
    auto answer = decodeAnswer(*doc);
    if (!answer) return base::FailWrap(std::move(answer.error()), "parse response");
    auto txs = decodeTransactions(answer->Result);
    if (!txs) return base::FailWrap(std::move(txs.error()), "parse response");
    if (!answer->OK) return base::Failf("api error: {}", base::OutsideText(answer->Error));
    return std::move(*txs);
}

base::Result<TonGetMethodResult> TONPlugin::runGetMethod(const base::Context& ctx,
                                                         std::string_view method) const {
    auto body =
        get(ctx, "runGetMethod",
            fmt::format("{}/runGetMethod?address={}&method={}", apiURL_, contract_, method));
    if (!body) return base::Fail(std::move(body.error()));
    auto doc = ParseJSON(*body);
    if (!doc) return base::FailWrap(std::move(doc.error()), "parse response");
    auto answer = decodeAnswer(*doc);
    if (!answer) return base::FailWrap(std::move(answer.error()), "parse response");
    auto decoded = decodeGetMethodResult(answer->Result);
    if (!decoded) return base::FailWrap(std::move(decoded.error()), "parse response");
    if (!answer->OK) return base::Failf("api error: {}", base::OutsideText(answer->Error));
    return std::move(*decoded);
}

base::Result<PollResult> TONPlugin::PollDeposits(const base::Context& ctx,
                                                 std::uint64_t fromLT) const {
    // Every page first, so that a burst larger than one answer is read whole; then the range.
    std::vector<TonTransaction> fresh;
    std::optional<TonCursor> cursor;
    // The newest logical time any answer named, even one at or below the position.
    std::optional<std::uint64_t> reported;
    for (;;) {
        auto txs = getTransactions(ctx, fromLT, cursor);
        if (!txs) return base::FailWrap(std::move(txs.error()), "ton: get transactions");
        const TonTransaction* oldest = nullptr;
        for (const TonTransaction& tx : *txs) {
            if (oldest == nullptr || tx.LT < oldest->LT) oldest = &tx;
            reported = std::max(reported.value_or(0), tx.LT);
            if (tx.LT <= fromLT) continue;
            if (cursor && tx.LT >= cursor->LT) continue;  // read on an earlier page
            fresh.push_back(tx);
        }
        // A full answer whose oldest transaction is still above the position may have left
        // older ones of the range out: the next page starts at that transaction. An answer
        // that reaches no further back than the cursor ends the paging.
        if (txs->size() < kTONTransactionPage || oldest->LT <= fromLT) break;
        if (cursor && oldest->LT >= cursor->LT) break;
        cursor = TonCursor{oldest->LT, oldest->Hash};
    }

    PollResult out;
    out.NewPos = fromLT;
    out.Head = reported;
    std::uint64_t head = fromLT;
    for (const TonTransaction& tx : fresh)
        head = std::max(head, tx.LT);
    const std::uint64_t through = PollRangeEnd(fromLT, head, options_.MaxRange);
    for (const TonTransaction& tx : fresh) {
        if (tx.LT > through) continue;
        for (const TonMessage& m : tx.OutMsgs) {
            if (m.MsgType != "ext_out_msg") continue;
            if (auto ev = ParseDepositFromBOC(m.Body, tx.LT, tx.Hash)) {
                out.Events.push_back(std::move(*ev));
            }
        }
        out.NewPos = std::max(out.NewPos, tx.LT);
    }
    if (through < head) out.NewPos = through;
    return out;
}

base::Result<std::uint64_t> TONPlugin::QueryHead(const base::Context& ctx,
                                                 std::uint64_t fromLT) const {
    auto txs = getTransactions(ctx, fromLT, std::nullopt);
    if (!txs) return base::FailWrap(std::move(txs.error()), "ton: get transactions");
    if (txs->empty()) return fromLT;
    std::uint64_t head = 0;
    for (const TonTransaction& tx : *txs)
        head = std::max(head, tx.LT);
    return head;
}

base::Result<base::BigInt> TONPlugin::QueryBacking(const base::Context& ctx) const {
    auto result = runGetMethod(ctx, "get_total_locked");
    if (!result) return base::FailWrap(std::move(result.error()), "ton: query backing");
    if (result->Stack.empty()) return base::Failf("ton: get_total_locked returned empty stack");
    const std::string& value = result->Stack.front().Value;
    auto total = base::ParseBigIntPrefixed(value);
    // A locked total cannot be negative; such a value is refused like any unreadable one.
    if (!total || *total < 0)
        return base::Failf("ton: parse total_locked: {}", base::OutsideText(value));
    return std::move(*total);
}

}  // namespace plugins
