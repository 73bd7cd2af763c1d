// Durable delivery: transactions built and signed before they are sent, so that each can be
// recorded first; the node's answers sorted; receipts.
#include "relay/delivery.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/bytes.h"
#include "base/log.h"
#include "codec/abi.h"
#include "crypto/keccak.h"
#include "net/http_client.h"
#include "net/jsonrpc.h"
#include "relay/calldata.h"
#include "relay/relay.h"

namespace relay {

const base::Error ErrGasPriceCapped = base::Error::Sentinel("above -max-gas-price");
const base::Error ErrReceiptStatus = base::Error::Sentinel("neither success nor failure");

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The node's answer by the kinds the JSON-RPC layer gives it; over several endpoints, what
// any one of them said. "Already known" anywhere: the transaction is in a pool. "Nonce too
// low" anywhere: the nonce is mined, so this transaction never will be, whatever an endpoint
// without an answer got. Otherwise an endpoint without an answer leaves open whether the
// transaction arrived.
SendAnswer sortAnswer(const base::Error& err) {
    if (err.Is(net::ErrAlreadyKnown)) return SendAnswer::kAccepted;
    if (err.Is(net::ErrNonceTooLow)) return SendAnswer::kNonceTooLow;
    if (err.Is(net::ErrNoAnswer) || !err.Is(net::ErrRPCAnswer) || err.Is(net::ErrTimeout) ||
        err.Is(base::ErrCanceled)) {
        return SendAnswer::kUnknown;
    }
    if (err.Is(net::ErrReplacementUnderpriced)) return SendAnswer::kUnderpriced;
    return SendAnswer::kRefused;
}

// The text of a result that must be a JSON string or null.
base::Result<nlohmann::json> parseResult(const std::string& raw) {
    nlohmann::json j = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return base::Failf("result is not JSON");
    return j;
}

// A 64-bit quantity in a JSON string, "0x" hex.
base::Result<std::uint64_t> quantity(const nlohmann::json& j) {
    if (!j.is_string()) return base::Failf("not a quantity");
    auto n = base::ParseBigIntPrefixed(j.get<std::string>());
    if (!n || *n < 0 || *n > std::numeric_limits<std::uint64_t>::max()) {
        return base::Failf("not a 64-bit quantity: {}", base::QuoteOutside(j.get<std::string>()));
    }
    return static_cast<std::uint64_t>(*n);
}

base::Result<std::uint64_t> parseQuantityResult(base::Result<std::string> raw) {
    if (!raw) return base::Fail(std::move(raw.error()));
    auto j = parseResult(*raw);
    if (!j) return base::Fail(std::move(j.error()));
    return quantity(*j);
}

base::Result<ReceiptOutcome> receiptStatus(const nlohmann::json& receipt) {
    auto status = receipt.find("status");
    if (status == receipt.end() || !status->is_string()) {
        return base::Failf("relay parse receipt: no status");
    }
    auto n = base::ParseBigIntPrefixed(status->get<std::string>());
    if (!n || (*n != 0 && *n != 1)) {
        return base::FailWrapf(ErrReceiptStatus, "relay parse receipt: status {}",
                               base::QuoteOutside(status->get<std::string>()));
    }
    return *n == 1 ? ReceiptOutcome::kSucceeded : ReceiptOutcome::kFailed;
}

base::Result<MinedIn> receiptBlock(const nlohmann::json& receipt) {
    auto number = receipt.find("blockNumber");
    auto hash = receipt.find("blockHash");
    if (number == receipt.end() || hash == receipt.end() || !hash->is_string()) {
        return base::Failf("relay parse receipt: no block");
    }
    auto n = quantity(*number);
    if (!n) return base::FailWrap(std::move(n.error()), "relay parse receipt: block number");
    const std::string h = hash->get<std::string>();
    auto bytes = base::HexDecode(h.starts_with("0x") ? h.substr(2) : h);
    if (!bytes || bytes->size() != 32) {
        return base::Failf("relay parse receipt: block hash {}", base::QuoteOutside(h));
    }
    return MinedIn{*n, lower(h)};
}

}  // namespace

base::Result<BuiltTx> Relay::BuildDeposit(const base::Context& ctx,
                                          std::uint64_t srcChainID,
                                          std::uint64_t nonce,
                                          const base::Address& recipient,
                                          const base::BigInt& amount,
                                          base::ByteView sig,
                                          const TxPricing& pricing) {
    if (!codec::FitsUint256(amount)) return base::Failf("relay: amount does not fit in 256 bits");
    return buildTx(ctx, DepositCalldata(srcChainID, nonce, recipient, amount, sig), pricing);
}

base::Result<BuiltTx> Relay::BuildBacking(const base::Context& ctx,
                                          std::uint64_t srcChainID,
                                          const base::BigInt& totalBacking,
                                          std::uint64_t timestamp,
                                          base::ByteView sig,
                                          const TxPricing& pricing) {
    if (!codec::FitsUint256(totalBacking)) {
        return base::Failf("relay: total backing does not fit in 256 bits");
    }
    auto built = buildTx(ctx, BackingCalldata(srcChainID, totalBacking, timestamp, sig), pricing);
    if (built) built->Carries = Call::kUpdateBacking;
    return built;
}

base::Result<BuiltTx> Relay::buildTx(const base::Context& ctx,
                                     base::ByteView calldata,
                                     const TxPricing& pricing) {
    std::lock_guard lock(mu_);
    const bool fresh = !pricing.ReplaceNonce;
    if (fresh && nonce_ == 0) {
        auto n = fetchNonce(ctx);
        if (!n) return base::FailWrap(std::move(n.error()), "relay fetch nonce");
        nonce_ = *n;
    }
    auto gasPrice =
        pricing.NodeGasPrice ? base::Result<base::BigInt>(*pricing.NodeGasPrice) : GasPrice(ctx);
    if (!gasPrice) return base::Fail(std::move(gasPrice.error()));
    const base::BigInt price = std::max(*gasPrice, pricing.MinGasPrice);
    if (auto ok = checkCeiling(price, pricing.MaxGasPrice); !ok) return base::Fail(ok.error());
    const std::uint64_t txNonce = fresh ? nonce_.load() : *pricing.ReplaceNonce;
    auto signedTx = txSigner_->SignTransaction(buildRawTx(calldata, txNonce, price), chainID_);
    if (!signedTx) return base::FailWrap(std::move(signedTx.error()), "relay sign tx");
    if (fresh) takeNonce();  // taken by this transaction until a send fails
    const base::Hash32 hash = crypto::Keccak256({*signedTx});
    return BuiltTx{std::move(*signedTx), "0x" + base::HexEncode(hash), txNonce, price};
}

SendResult Relay::Send(const base::Context& ctx, const BuiltTx& tx) {
    auto result = ethCall(ctx, "eth_sendRawTransaction",
                          nlohmann::json::array({"0x" + base::HexEncode(tx.Signed)}));
    if (result) return {SendAnswer::kAccepted, std::nullopt};
    SendAnswer answer = sortAnswer(result.error());
    if (answer == SendAnswer::kAccepted) return {answer, std::nullopt};
    ResyncNonce();
    return {answer, base::Wrap(std::move(result.error()), "relay send raw tx")};
}

base::Result<std::optional<ReceiptOutcome>> Relay::Receipt(const base::Context& ctx,
                                                           const std::string& hash) {
    auto r = ReceiptInBlock(ctx, hash);
    if (!r) return base::Fail(std::move(r.error()));
    if (!*r) return std::optional<ReceiptOutcome>();
    return std::optional<ReceiptOutcome>((*r)->Outcome);
}

base::Result<std::optional<BlockReceipt>> Relay::ReceiptInBlock(const base::Context& ctx,
                                                                const std::string& hash) {
    auto raw = ethCall(ctx, "eth_getTransactionReceipt", nlohmann::json::array({hash}));
    if (!raw) return base::FailWrap(std::move(raw.error()), "relay fetch receipt");
    auto j = parseResult(*raw);
    if (!j) return base::FailWrap(std::move(j.error()), "relay parse receipt");
    if (j->is_null()) return std::optional<BlockReceipt>();
    if (!j->is_object()) return base::Failf("relay parse receipt: not an object");
    // A node may answer with another transaction's receipt; it says nothing of this one.
    auto named = j->find("transactionHash");
    if (named == j->end() || !named->is_string() ||
        lower(named->get<std::string>()) != lower(hash)) {
        base::Logf("relay: WARNING \u2014 receipt asked for tx={} names tx={}; taken as none", hash,
                   named != j->end() && named->is_string()
                       ? base::QuoteOutside(named->get<std::string>())
                       : std::string("nothing"));
        return std::optional<BlockReceipt>();
    }
    auto outcome = receiptStatus(*j);
    if (!outcome) return base::Fail(std::move(outcome.error()));
    auto block = receiptBlock(*j);
    if (!block) return base::Fail(std::move(block.error()));
    return std::optional<BlockReceipt>(BlockReceipt{*outcome, std::move(*block)});
}

namespace {

// A JSON string of "0x" and hex digits, as bytes; none when it is anything else or longer than
// max bytes.
std::optional<base::Bytes> hexField(const nlohmann::json& j, std::size_t max) {
    if (!j.is_string()) return std::nullopt;
    std::string_view text = j.get_ref<const std::string&>();
    if (!text.starts_with("0x") || text.size() - 2 > 2 * max) return std::nullopt;
    auto bytes = base::HexDecode(text.substr(2));
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

base::Result<std::optional<ChainTx>> Relay::TransactionByHash(const base::Context& ctx,
                                                              const std::string& hash) {
    auto raw = ethCall(ctx, "eth_getTransactionByHash", nlohmann::json::array({hash}));
    if (!raw) return base::FailWrap(std::move(raw.error()), "relay fetch tx");
    auto j = parseResult(*raw);
    if (!j) return base::FailWrap(std::move(j.error()), "relay parse tx");
    if (j->is_null()) return std::optional<ChainTx>();
    if (!j->is_object()) return base::Failf("relay parse tx: not an object");
    auto named = j->find("hash");
    if (named == j->end() || !named->is_string() ||
        lower(named->get_ref<const std::string&>()) != lower(hash)) {
        return base::Failf("relay parse tx: the answer names another transaction");
    }
    ChainTx tx{lower(hash), false, {}};
    // A contract creation has no recipient: it calls no contract.
    if (auto to = j->find("to"); to != j->end() && !to->is_null()) {
        auto addr = hexField(*to, base::Address{}.size());
        if (!addr || addr->size() != base::Address{}.size()) {
            return base::Failf("relay parse tx: recipient is not 20 bytes");
        }
        tx.ToContract = std::equal(addr->begin(), addr->end(), to_.begin());
    }
    auto input = j->find("input");
    if (input == j->end()) return base::Failf("relay parse tx: no input");
    auto data = hexField(*input, kMaxChainTxInput);
    if (!data) {
        return base::Failf("relay parse tx: input is not hex of at most {} bytes",
                           kMaxChainTxInput);
    }
    tx.Input = std::move(*data);
    return std::optional<ChainTx>(std::move(tx));
}

base::Result<std::uint64_t> Relay::HeadBlock(const base::Context& ctx) {
    auto head =
        lowestAnswer(endpoints_.CallEach(ctx, "eth_blockNumber", nullptr), parseQuantityResult);
    if (!head) return base::FailWrap(std::move(head.error()), "relay fetch head block");
    return head;
}

base::Result<base::BigInt> Relay::GasPrice(const base::Context& ctx) const {
    auto price = fetchGasPrice(ctx);
    if (!price) return base::FailWrap(std::move(price.error()), "relay fetch gas price");
    return price;
}

void Relay::ResyncNonce() {
    std::lock_guard lock(mu_);
    nonce_ = 0;
}

}  // namespace relay
