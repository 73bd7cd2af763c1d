#include "relay/relay.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/log.h"
#include "codec/abi.h"
#include "net/jsonrpc.h"
#include "relay/calldata.h"
#include "relay/rlp.h"

namespace relay {

const base::Error ErrImplausibleNonce = base::Error::Sentinel("implausible account nonce");

namespace {

// Reads of the pending nonce one transaction may take while the answers are implausible.
constexpr int kNonceReads = 2;

// The text of a result that must be a JSON string.
base::Result<std::string> decodeString(const std::string& raw) {
    // Only a string is parsed: a long list would take many times its size as a document.
    if (raw.starts_with('"')) {
        nlohmann::json j = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
        if (j.is_string()) return j.get<std::string>();
    }
    if (raw.empty()) return base::Failf("want a JSON string, got nothing");
    return base::Failf("want a JSON string, got {}", base::OutsideText(raw));
}

// An integer text whose base follows its prefix ("0x" hexadecimal, none decimal). A text
// that is no such integer is an error, never read as zero.
base::Result<base::BigInt> parseQuantity(const std::string& text) {
    auto n = base::ParseBigIntPrefixed(text);
    if (!n || *n < 0)
        return base::Failf("not a non-negative integer: {}", base::QuoteOutside(text));
    return *n;
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The quantity a call answers, as a JSON string.
base::Result<base::BigInt> askQuantity256(const base::Context& ctx,
                                          const net::RpcEndpoints& endpoints,
                                          std::string_view method,
                                          const nlohmann::json& params) {
    auto result = endpoints.Call(ctx, method, params);
    if (!result) return base::Fail(std::move(result.error()));
    auto text = decodeString(*result);
    if (!text) return base::Fail(std::move(text.error()));
    return ParseQuantity256(*text);
}

// A transaction count as one endpoint answered it.
base::Result<std::uint64_t> parseCount(base::Result<std::string> raw) {
    if (!raw) return base::Fail(std::move(raw.error()));
    auto text = decodeString(*raw);
    if (!text) return base::Fail(std::move(text.error()));
    auto n = parseQuantity(*text);
    if (!n) return base::Fail(std::move(n.error()));
    if (*n > std::numeric_limits<std::uint64_t>::max()) {
        return base::Failf("count {} does not fit in 64 bits", base::QuoteOutside(*text));
    }
    return static_cast<std::uint64_t>(*n);
}

}  // namespace

base::Result<base::BigInt> ParseQuantity256(std::string_view text) {
    // The digits alone decide: no sign, no other base, nothing a word cannot hold.
    std::string_view digits = text.starts_with("0x") ? text.substr(2) : std::string_view();
    const bool canonical = !digits.empty() && digits.size() <= 64 &&
                           std::all_of(digits.begin(), digits.end(), isHexDigit) &&
                           (digits.size() == 1 || digits.front() != '0');
    if (!canonical) return base::Failf("want a 256-bit quantity, got {}", base::QuoteOutside(text));
    base::BigInt out = 0;
    for (char c : digits) {
        const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        out = (out << 4) | v;
    }
    return out;
}

base::Result<base::Address> ParseContractAddress(std::string_view text) {
    std::string_view hex = text;
    if (hex.size() >= 2 && hex.substr(0, 2) == "0x") hex.remove_prefix(2);
    auto bytes = base::HexDecode(hex);
    if (!bytes || bytes->size() != 20) {
        return base::Failf("plyther-addr must be 20 bytes of hex (with or without \"0x\"), got {}",
                           base::Quote(text));
    }
    base::Address out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

base::Result<std::unique_ptr<Relay>> NewRelay(std::string rpcURL,
                                              std::string plytherAddr,
                                              std::shared_ptr<const signer::Signer> txSigner,
                                              std::uint64_t chainID,
                                              std::vector<std::string> extraURLs,
                                              std::shared_ptr<const net::RPCObserver> observer,
                                              std::size_t maxResponseBytes,
                                              std::optional<base::BigInt> maxGasPrice) {
    auto to = ParseContractAddress(plytherAddr);
    if (!to) return base::Fail(std::move(to.error()));
    extraURLs.insert(extraURLs.begin(), std::move(rpcURL));
    return std::unique_ptr<Relay>(new Relay(std::move(extraURLs), *to, std::move(txSigner), chainID,
                                            std::move(observer), maxResponseBytes,
                                            std::move(maxGasPrice)));
}

Relay::Relay(std::vector<std::string> rpcURLs,
             const base::Address& to,
             std::shared_ptr<const signer::Signer> txSigner,
             std::uint64_t chainID,
             std::shared_ptr<const net::RPCObserver> observer,
             std::size_t maxResponseBytes,
             std::optional<base::BigInt> maxGasPrice)
    : to_(to),
      txSigner_(std::move(txSigner)),
      endpoints_(std::move(rpcURLs), kRPCTimeout, "relay", std::move(observer), maxResponseBytes),
      chainID_(chainID),
      maxGasPrice_(std::move(maxGasPrice)) {
    if (!txSigner_) base::Panic("relay: no transaction signer");
}

base::Result<std::string> Relay::SubmitDeposit(const base::Context& ctx,
                                               std::uint64_t srcChainID,
                                               std::uint64_t nonce,
                                               const base::Address& recipient,
                                               const base::BigInt& amount,
                                               base::ByteView sig) {
    // A word cannot hold it, and the call must carry the value that was attested.
    if (!codec::FitsUint256(amount)) return base::Failf("relay: amount does not fit in 256 bits");
    return sendTx(ctx, DepositCalldata(srcChainID, nonce, recipient, amount, sig));
}

base::Result<std::string> Relay::SubmitBacking(const base::Context& ctx,
                                               std::uint64_t srcChainID,
                                               const base::BigInt& totalBacking,
                                               std::uint64_t timestamp,
                                               base::ByteView sig) {
    if (!codec::FitsUint256(totalBacking)) {
        return base::Failf("relay: total backing does not fit in 256 bits");
    }
    return sendTx(ctx, BackingCalldata(srcChainID, totalBacking, timestamp, sig));
}

base::Bytes Relay::buildRawTx(base::ByteView calldata,
                              std::uint64_t nonce,
                              const base::BigInt& gasPrice) const {
    return RlpEncodeTx(nonce, gasPrice, kGasLimit, to_, 0, calldata, chainID_);
}

base::Result<std::string> Relay::sendTx(const base::Context& ctx, base::ByteView calldata) {
    std::lock_guard lock(mu_);
    if (nonce_ == 0) {
        auto n = fetchNonce(ctx);
        if (!n) return base::FailWrap(std::move(n.error()), "relay fetch nonce");
        nonce_ = *n;
    }
    auto gasPrice = fetchGasPrice(ctx);
    if (!gasPrice) return base::FailWrap(std::move(gasPrice.error()), "relay fetch gas price");
    if (auto ok = checkCeiling(*gasPrice, std::nullopt); !ok) return base::Fail(ok.error());

    const base::Bytes rawTx = buildRawTx(calldata, nonce_, *gasPrice);
    auto signedTx = txSigner_->SignTransaction(rawTx, chainID_);
    if (!signedTx) return base::FailWrap(std::move(signedTx.error()), "relay sign tx");

    auto result = ethCall(ctx, "eth_sendRawTransaction",
                          nlohmann::json::array({"0x" + base::HexEncode(*signedTx)}));
    if (!result) {
        nonce_ = 0;  // the next submission asks the node again
        return base::FailWrap(std::move(result.error()), "relay send raw tx");
    }
    takeNonce();  // the node took the transaction, whatever its answer looks like
    auto hash = decodeString(*result);
    if (!hash) return base::FailWrap(std::move(hash.error()), "relay parse tx hash");
    return *hash;
}

base::Result<std::uint64_t> Relay::lowestAnswer(std::vector<base::Result<std::string>> answers,
                                                NumberReader read) {
    std::optional<std::uint64_t> lowest;
    std::optional<base::Error> first;
    for (auto& answer : answers) {
        auto n = read(std::move(answer));
        if (!n) {
            if (!first) first = std::move(n.error());
            continue;
        }
        lowest = lowest ? std::min(*lowest, *n) : *n;
    }
    if (!lowest) return base::Fail(std::move(*first));
    return *lowest;
}

base::Result<std::uint64_t> Relay::lowestCount(const base::Context& ctx, const char* tag) const {
    const nlohmann::json params =
        nlohmann::json::array({"0x" + base::HexEncode(txSigner_->Address()), tag});
    return lowestAnswer(endpoints_.CallEach(ctx, "eth_getTransactionCount", params), parseCount);
}

base::Result<std::uint64_t> Relay::fetchNonce(const base::Context& ctx) {
    // A lie told once costs a second read, not the deposit; told again, the next cycle reads.
    for (int read = 1;; ++read) {
        auto n = plausibleNonce(ctx);
        if (n || !n.error().Is(ErrImplausibleNonce) || read == kNonceReads) return n;
    }
}

base::Result<std::uint64_t> Relay::plausibleNonce(const base::Context& ctx) {
    auto pending = lowestCount(ctx, "pending");
    if (!pending) return base::Fail(std::move(pending.error()));
    // Near the relay's own count: no second read needed.
    if (known_ != 0 && *pending <= known_ + kMaxNonceAhead) {
        known_ = *pending;
        return *pending;
    }
    auto latest = lowestCount(ctx, "latest");
    if (!latest) return base::Fail(std::move(latest.error()));
    const std::uint64_t floor = std::max(known_, *latest);
    if (*pending >= *latest && *pending - floor <= kMaxNonceAhead) {
        known_ = *pending;
        return *pending;
    }
    base::Logf("relay: WARNING \u2014 account nonce {} refused (confirmed {}, last known {})",
               *pending, *latest, known_);
    return base::FailWrapf(ErrImplausibleNonce, "pending nonce {}, confirmed {}", *pending,
                           *latest);
}

base::Result<std::uint64_t> Relay::ConfirmedNonce(const base::Context& ctx) {
    auto n = lowestCount(ctx, "latest");
    if (!n) return base::FailWrap(std::move(n.error()), "relay fetch confirmed nonce");
    return *n;
}

void Relay::takeNonce() {
    ++nonce_;
    known_ = std::max(known_, nonce_.load());
}

base::Result<base::BigInt> Relay::fetchGasPrice(const base::Context& ctx) const {
    auto result = ethCall(ctx, "eth_gasPrice", nullptr);
    if (!result) return base::Fail(std::move(result.error()));
    auto text = decodeString(*result);
    if (!text) return base::Fail(std::move(text.error()));
    return parseQuantity(*text);
}

base::Result<void> Relay::checkCeiling(const base::BigInt& price,
                                       const std::optional<base::BigInt>& own) const {
    const base::BigInt* cap = own ? &*own : nullptr;
    if (maxGasPrice_ && (cap == nullptr || *maxGasPrice_ < *cap)) cap = &*maxGasPrice_;
    if (cap == nullptr || price <= *cap) return base::Ok();
    return base::FailWrapf(ErrGasPriceCapped, "relay: gas price {} (cap {})", price.str(),
                           cap->str());
}

base::Result<bool> Relay::DepositMinted(const base::Context& ctx,
                                        std::uint64_t srcChainID,
                                        std::uint64_t nonce) {
    const nlohmann::json call = {
        {"to", "0x" + base::HexEncode(to_)},
        {"data", "0x" + base::HexEncode(MintedCalldata(srcChainID, nonce))}};
    auto result = ethCall(ctx, "eth_call", nlohmann::json::array({call, "latest"}));
    if (!result) return base::FailWrap(std::move(result.error()), "relay read minted");
    auto text = decodeString(*result);
    if (!text) return base::FailWrap(std::move(text.error()), "relay read minted");
    std::string_view hex = *text;
    if (hex.starts_with("0x")) hex.remove_prefix(2);
    auto word = base::HexDecode(hex);
    if (!word || word->size() != codec::kWordSize) {
        return base::Failf("relay read minted: want one 32-byte word, got {}",
                           base::QuoteOutside(*text));
    }
    for (std::size_t i = 0; i + 1 < word->size(); ++i) {
        if ((*word)[i] != 0) {
            return base::Failf("relay read minted: not a bool: {}", base::QuoteOutside(*text));
        }
    }
    if (word->back() > 1) {
        return base::Failf("relay read minted: not a bool: {}", base::QuoteOutside(*text));
    }
    return word->back() == 1;
}

base::Result<base::BigInt> Relay::Balance(const base::Context& ctx) const {
    auto wei = askQuantity256(
        ctx, endpoints_, "eth_getBalance",
        nlohmann::json::array({"0x" + base::HexEncode(txSigner_->Address()), "latest"}));
    if (!wei) return base::FailWrap(std::move(wei.error()), "relay read balance");
    return *wei;
}

base::Result<std::string> Relay::ethCall(const base::Context& ctx,
                                         std::string_view method,
                                         const nlohmann::json& params) const {
    // The same signed bytes to every endpoint: at most one copy is mined, and one endpoint
    // that is down or drops it does not lose the transaction.
    if (method == "eth_sendRawTransaction") return endpoints_.CallAll(ctx, method, params);
    return endpoints_.Call(ctx, method, params);
}

}  // namespace relay
