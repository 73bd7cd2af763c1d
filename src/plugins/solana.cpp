#include "plugins/solana.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "base/fan_out.h"
#include "base/log.h"
#include "codec/endian.h"
#include "net/jsonrpc.h"
#include "plugins/json_read.h"
#include "plugins/solana_internal.h"

namespace plugins {
namespace {

using nlohmann::json;

constexpr std::string_view kProgramDataMarker = "Program data: ";
// A line must be longer than the marker to carry anything after it.
constexpr std::size_t kMinLogLine = 15;

// A token amount as a decimal integer, or nothing when the text is not one. Amounts are u64
// text; a minus sign would let a node pull the total down (or below zero), so it does not
// read, while a plus sign does. Nor does a text longer than any 256-bit value.
std::optional<base::BigInt> decimalAmount(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.size() > base::kMaxQuantityDigits10 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // A leading 0 would make the text octal to cpp_int, which throws on an 8 or 9.
    s.remove_prefix(std::min(s.find_first_not_of('0'), s.size() - 1));
    return base::BigInt(std::string(s));
}

base::Result<std::vector<SolanaSignature>> decodeSignatures(std::string_view raw) {
    auto doc = ParseJSON(raw);
    if (!doc) return base::Fail(std::move(doc.error()));
    auto list = JSONList(&*doc, "");
    if (!list) return base::Fail(std::move(list.error()));
    std::vector<SolanaSignature> out;
    if (*list == nullptr) return out;
    out.reserve((*list)->size());
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
        const json& item = (**list)[i];
        std::string where = JSONPath("", i);
        auto sigText = JSONStringAt(item, "signature", where);
        if (!sigText) return base::Fail(std::move(sigText.error()));
        auto slotValue = JSONU64At(item, "slot", where);
        if (!slotValue) return base::Fail(std::move(slotValue.error()));
        out.push_back({std::move(*sigText), *slotValue});
    }
    return out;
}

// The list of strings in the member key of j (at where).
base::Result<std::vector<std::string>> decodeStringsAt(const json& j,
                                                       const char* key,
                                                       std::string_view where) {
    auto list = JSONListAt(j, key, where);
    if (!list) return base::Fail(std::move(list.error()));
    std::vector<std::string> out;
    if (*list == nullptr) return out;
    out.reserve((*list)->size());
    const std::string listWhere = JSONPath(where, key);
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
        auto s = JSONString(&(**list)[i], JSONPath(listWhere, i));
        if (!s) return base::Fail(std::move(s.error()));
        out.push_back(std::move(*s));
    }
    return out;
}

base::Result<SolanaTx> decodeTx(std::string_view raw) {
    auto doc = ParseJSON(raw);
    if (!doc) return base::Fail(std::move(doc.error()));
    auto meta = JSONMember(*doc, "meta", "");
    if (!meta) return base::Fail(std::move(meta.error()));
    SolanaTx tx;
    if (*meta == nullptr) return tx;
    auto lines = decodeStringsAt(**meta, "logMessages", "meta");
    if (!lines) return base::Fail(std::move(lines.error()));
    tx.Meta.LogMessages = std::move(*lines);
    return tx;
}

// The account, or std::nullopt when "value" is null or absent.
base::Result<std::optional<SolanaAccountInfo>> decodeAccountInfo(std::string_view raw) {
    auto doc = ParseJSON(raw);
    if (!doc) return base::Fail(std::move(doc.error()));
    auto value = JSONMember(*doc, "value", "");
    if (!value) return base::Fail(std::move(value.error()));
    if (*value == nullptr) return std::optional<SolanaAccountInfo>();
    auto items = decodeStringsAt(**value, "data", "value");
    if (!items) return base::Fail(std::move(items.error()));
    return std::optional<SolanaAccountInfo>(SolanaAccountInfo{std::move(*items)});
}

// The "amount" text of every entry, read along account.data.parsed.info.tokenAmount.
base::Result<std::vector<std::string>> decodeTokenAmounts(std::string_view raw) {
    auto doc = ParseJSON(raw);
    if (!doc) return base::Fail(std::move(doc.error()));
    auto list = JSONListAt(*doc, "value", "");
    if (!list) return base::Fail(std::move(list.error()));
    std::vector<std::string> out;
    if (*list == nullptr) return out;
    static constexpr const char* kPath[] = {"account", "data",        "parsed",
                                            "info",    "tokenAmount", "amount"};
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
        const json* node = &(**list)[i];
        std::string where = JSONPath("value", i);
        for (const char* key : kPath) {
            if (node == nullptr) break;
            auto next = JSONMember(*node, key, where);
            if (!next) return base::Fail(std::move(next.error()));
            node = *next;
            where = JSONPath(where, key);
        }
        auto amount = JSONString(node, where);
        if (!amount) return base::Fail(std::move(amount.error()));
        out.push_back(std::move(*amount));
    }
    return out;
}

}  // namespace

std::optional<DepositEvent> ParseLockEventFromLogs(const std::vector<std::string>& logs,
                                                   std::uint64_t slot,
                                                   const std::string& txSig) {
    for (const std::string& line : logs) {
        if (line.size() < kMinLogLine) continue;
        auto at = line.find(kProgramDataMarker);
        if (at == std::string::npos) continue;
        auto data =
            base::Base64Decode(std::string_view(line).substr(at + kProgramDataMarker.size()));
        if (!data) continue;
        const base::Bytes& b = *data;
        if (b.size() < 8 || codec::ReadLittleEndian64(b) != kSolanaLockEventTag ||
            b.size() < kSolanaLockEventSize) {
            continue;
        }
        DepositEvent ev;
        ev.SrcChainID = SolanaChainID;
        ev.Nonce = codec::ReadLittleEndian64(base::ByteView(b).subspan(24, 8));
        std::copy_n(b.begin() + 84, ev.Recipient.size(), ev.Recipient.begin());
        ev.Amount = base::BigInt(codec::ReadLittleEndian64(base::ByteView(b).subspan(120, 8)));
        ev.TxID = txSig;
        ev.BlockHeight = slot;
        return ev;
    }
    return std::nullopt;
}

SolanaPlugin::SolanaPlugin(std::string rpcURL,
                           std::string programID,
                           net::HttpClient client,
                           PollOptions options)
    : rpcURL_(std::move(rpcURL)),
      programID_(std::move(programID)),
      client_(std::move(client)),
      options_(options) {}

std::shared_ptr<SolanaPlugin> NewSolanaPlugin(std::string rpcURL,
                                              std::string programID,
                                              PollOptions options,
                                              std::shared_ptr<const net::RPCObserver> observer,
                                              std::size_t maxResponseBytes) {
    return std::make_shared<SolanaPlugin>(
        std::move(rpcURL), std::move(programID),
        net::HttpClient(std::chrono::seconds(15), std::move(observer), maxResponseBytes), options);
}

base::Result<std::string> SolanaPlugin::rpcCall(const base::Context& ctx,
                                                std::string_view method,
                                                const json& params) const {
    return net::JsonRpcCall(ctx, client_, rpcURL_, method, params);
}

base::Result<std::uint64_t> SolanaPlugin::getSlot(const base::Context& ctx) const {
    auto raw = rpcCall(ctx, "getSlot", json::array({{{"commitment", "confirmed"}}}));
    if (!raw) return base::Fail(std::move(raw.error()));
    auto doc = ParseJSON(*raw);
    if (!doc) return base::FailWrap(std::move(doc.error()), "parse slot");
    auto slot = JSONU64(&*doc, "");
    if (!slot) return base::FailWrap(std::move(slot.error()), "parse slot");
    return *slot;
}

base::Result<PollResult> SolanaPlugin::PollDeposits(const base::Context& ctx,
                                                    std::uint64_t fromSlot) const {
    auto current = QueryHead(ctx, fromSlot);
    if (!current) return base::Fail(std::move(current.error()));
    auto out = PollDepositsThrough(ctx, fromSlot, *current);
    if (out) out->Head = *current;
    return out;
}

base::Result<std::uint64_t> SolanaPlugin::QueryHead(const base::Context& ctx, std::uint64_t) const {
    auto current = getSlot(ctx);
    if (!current) return base::FailWrap(std::move(current.error()), "solana: get slot");
    return *current;
}

base::Result<PollResult> SolanaPlugin::PollDepositsThrough(const base::Context& ctx,
                                                           std::uint64_t fromSlot,
                                                           std::uint64_t current) const {
    PollResult out;
    out.NewPos = fromSlot;
    if (current <= fromSlot) return out;
    const std::uint64_t through = PollRangeEnd(fromSlot, current, options_.MaxRange);
    auto sigs = getSignaturesForAddress(ctx, fromSlot, through);
    if (!sigs) return base::FailWrap(std::move(sigs.error()), "solana: get signatures");
    auto newWorker = [this, &sigs]() -> base::FanOutWork<std::optional<DepositEvent>> {
        return [this, &sigs](const base::Context& c,
                             std::uint64_t i) -> base::Result<std::optional<DepositEvent>> {
            const SolanaSignature& sig = (*sigs)[i];
            auto tx = getTransaction(c, sig.Signature);
            if (!tx)
                return base::FailWrapf(std::move(tx.error()), "solana: get tx {}",
                                       base::OutsideText(sig.Signature));
            return ParseLockEventFromLogs(tx->Meta.LogMessages, sig.Slot, sig.Signature);
        };
    };
    auto read = base::FanOutInOrder<std::optional<DepositEvent>>(
        ctx, sigs->size(), options_.Concurrency, newWorker,
        [&out](std::optional<DepositEvent>&& ev) {
            if (ev) out.Events.push_back(std::move(*ev));
        });
    if (!read) return base::Fail(std::move(read.error()));
    out.NewPos = through;
    return out;
}

base::Result<std::vector<SolanaSignature>> SolanaPlugin::getSignaturesForAddress(
    const base::Context& ctx, std::uint64_t minSlot, std::uint64_t maxSlot) const {
    std::vector<SolanaSignature> kept;
    std::unordered_set<std::string> seen;
    std::optional<std::string> before;
    for (;;) {
        auto page = getSignaturePage(ctx, minSlot, before);
        if (!page) return base::Fail(std::move(page.error()));
        if (page->empty()) return kept;
        const SolanaSignature oldest = page->back();
        bool fresh = false;
        for (SolanaSignature& s : *page) {
            if (!seen.insert(s.Signature).second) continue;
            fresh = true;
            if (s.Slot > minSlot && s.Slot <= maxSlot) kept.push_back(std::move(s));
        }
        // Newest first: a full page whose oldest entry is still above the position may have
        // left older signatures of the range for the next page. A page with nothing new (a
        // node that ignores the cursor) ends the paging.
        if (!fresh || page->size() < kSolanaSignaturePage || oldest.Slot <= minSlot) return kept;
        before = oldest.Signature;
    }
}

base::Result<std::vector<SolanaSignature>> SolanaPlugin::getSignaturePage(
    const base::Context& ctx,
    std::uint64_t minSlot,
    const std::optional<std::string>& before) const {
    json opts = {{"commitment", "confirmed"}, {"minContext", {{"slot", minSlot}}}};
    if (before) opts["before"] = *before;
    auto raw = rpcCall(ctx, "getSignaturesForAddress", json::array({programID_, opts}));
    if (!raw) return base::Fail(std::move(raw.error()));
    auto all = decodeSignatures(*raw);
    if (!all) return base::FailWrap(std::move(all.error()), "parse signatures");
    return all;
}

base::Result<SolanaTx> SolanaPlugin::getTransaction(const base::Context& ctx,
                                                    const std::string& signature) const {
    json opts = {
        {"commitment", "confirmed"}, {"encoding", "json"}, {"maxSupportedTransactionVersion", 0}};
    auto raw = rpcCall(ctx, "getTransaction", json::array({signature, opts}));
    if (!raw) return base::Fail(std::move(raw.error()));
    auto tx = decodeTx(*raw);
    if (!tx) return base::FailWrap(std::move(tx.error()), "parse tx");
    return std::move(*tx);
}

base::Result<base::BigInt> SolanaPlugin::QueryBacking(const base::Context& ctx) const {
    auto account = getAccountInfo(ctx, programID_);
    if (!account) return base::FailWrap(std::move(account.error()), "solana: get account info");
    // The configuration account only has to exist and carry valid data; its bytes are not
    // read further.
    if (account->Data.empty())
        return base::Failf("solana: decode account data: account has no data");
    auto data = base::Base64Decode(account->Data.front());
    if (!data) return base::FailWrap(std::move(data.error()), "solana: decode account data");
    return queryVaultBalance(ctx);
}

base::Result<SolanaAccountInfo> SolanaPlugin::getAccountInfo(const base::Context& ctx,
                                                             const std::string& address) const {
    json opts = {{"commitment", "confirmed"}, {"encoding", "base64"}};
    auto raw = rpcCall(ctx, "getAccountInfo", json::array({address, opts}));
    if (!raw) return base::Fail(std::move(raw.error()));
    auto account = decodeAccountInfo(*raw);
    if (!account) return base::FailWrap(std::move(account.error()), "parse account info");
    if (!account->has_value()) return base::Failf("account not found: {}", address);
    return std::move(**account);
}

base::Result<base::BigInt> SolanaPlugin::queryVaultBalance(const base::Context& ctx) const {
    json params = json::array({programID_,
                               {{"programId", std::string(kSPLTokenProgramID)}},
                               {{"encoding", "jsonParsed"}}});
    auto raw = rpcCall(ctx, "getTokenAccountsByOwner", params);
    if (!raw) return base::FailWrap(std::move(raw.error()), "get token accounts");
    auto amounts = decodeTokenAmounts(*raw);
    if (!amounts) return base::FailWrap(std::move(amounts.error()), "parse token accounts");
    base::BigInt total = 0;
    for (const std::string& amount : *amounts) {
        if (auto value = decimalAmount(amount)) total += *value;
    }
    return total;
}

}  // namespace plugins
