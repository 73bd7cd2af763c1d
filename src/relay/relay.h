#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bigint.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"
#include "net/rpc_endpoints.h"
#include "relay/delivery.h"
#include "signer/signer.h"

namespace relay {

// The time limit of each JSON-RPC call to the destination chain, body included.
inline constexpr base::Duration kRPCTimeout = std::chrono::seconds(30);
// The gas every transaction of the relay may use.
inline constexpr std::uint64_t kGasLimit = 1000000;

// A node's quantity of at most 256 bits: "0x" and 1 to 64 hex digits without a leading zero
// ("0x0" for zero). Error: "want a 256-bit quantity, got <quoted text>".
[[nodiscard]] base::Result<base::BigInt> ParseQuantity256(std::string_view text);

// How far the account's pending nonce may lie above the higher of its confirmed nonce and the
// relay's own count: transactions in flight that this relay did not number (a run before a
// restart, another sender of the account). A nonce farther ahead leaves a gap that is never
// mined.
inline constexpr std::uint64_t kMaxNonceAhead = 1024;

// A pending nonce refused: below the confirmed one or more than kMaxNonceAhead above it.
extern const base::Error ErrImplausibleNonce;

// The 20 bytes of a contract address written in hex, with or without a lower-case "0x".
// Error: "plyther-addr must be 20 bytes of hex (with or without "0x"), got <quoted text>".
[[nodiscard]] base::Result<base::Address> ParseContractAddress(std::string_view text);

// Submits attestations to the destination bridge contract as legacy EIP-155 transactions
// and returns the transaction hash the node reports; it does not wait for mining. Holds the
// sending account's nonce: fetched ("pending") while it is 0, counted up after each accepted
// send, forgotten after a failed one. Safe from several threads: submissions are serialised
// from the nonce read to its update, network calls and signing included.
namespace detail {
struct RelayAccess;
}

class Relay {
public:
    [[nodiscard]] base::Result<std::string> SubmitDeposit(const base::Context& ctx,
                                                          std::uint64_t srcChainID,
                                                          std::uint64_t nonce,
                                                          const base::Address& recipient,
                                                          const base::BigInt& amount,
                                                          base::ByteView sig);
    [[nodiscard]] base::Result<std::string> SubmitBacking(const base::Context& ctx,
                                                          std::uint64_t srcChainID,
                                                          const base::BigInt& totalBacking,
                                                          std::uint64_t timestamp,
                                                          base::ByteView sig);

    // The nonce the next transaction will carry, as the relay counts it; 0 while it has not
    // been fetched (or was forgotten after a failed send). Safe from any thread, never waits.
    std::uint64_t NextNonce() const { return nonce_.load(std::memory_order_relaxed); }
    // Durable delivery: build and sign first, record, then send. A fresh build takes the
    // next nonce (fetching it while unknown) and counts it up; a failed send of any kind
    // forgets it, so the next fresh build asks the node again. Errors of the fetches, of
    // signing, "relay: amount does not fit in 256 bits" and ErrGasPriceCapped.
    [[nodiscard]] base::Result<BuiltTx> BuildDeposit(const base::Context& ctx,
                                                     std::uint64_t srcChainID,
                                                     std::uint64_t nonce,
                                                     const base::Address& recipient,
                                                     const base::BigInt& amount,
                                                     base::ByteView sig,
                                                     const TxPricing& pricing);
    [[nodiscard]] base::Result<BuiltTx> BuildBacking(const base::Context& ctx,
                                                     std::uint64_t srcChainID,
                                                     const base::BigInt& totalBacking,
                                                     std::uint64_t timestamp,
                                                     base::ByteView sig,
                                                     const TxPricing& pricing);
    // eth_sendRawTransaction of a built transaction, the node's answer sorted.
    SendResult Send(const base::Context& ctx, const BuiltTx& tx);
    // eth_getTransactionReceipt: none while the transaction is not mined, and none (with a
    // WARNING line) when the receipt names another transaction. ErrReceiptStatus for a status
    // other than 0 or 1.
    [[nodiscard]] base::Result<std::optional<ReceiptOutcome>> Receipt(const base::Context& ctx,
                                                                      const std::string& hash);
    // The node's eth_gasPrice in wei, for TxPricing::NodeGasPrice and the wallet's watch, read
    // as strictly as the balance; "relay fetch gas price: ..." on a failure. Any thread; takes
    // no lock.
    [[nodiscard]] base::Result<base::BigInt> GasPrice(const base::Context& ctx) const;
    // Receipt with the block it names; a receipt without a block number and hash is an error.
    [[nodiscard]] base::Result<std::optional<BlockReceipt>> ReceiptInBlock(const base::Context& ctx,
                                                                           const std::string& hash);
    // eth_getTransactionByHash: none while the endpoint does not know the transaction. An error
    // when the answer is no object, names another hash, or holds a recipient that is not 20
    // bytes or call data of more than kMaxChainTxInput bytes (none of it quoted).
    [[nodiscard]] base::Result<std::optional<ChainTx>> TransactionByHash(const base::Context& ctx,
                                                                         const std::string& hash);
    // The destination's newest block (eth_blockNumber): the lowest answer of the endpoints,
    // so that no single one can make a block look deeper than it is.
    [[nodiscard]] base::Result<std::uint64_t> HeadBlock(const base::Context& ctx);
    // Forgets the nonce, so that the next fresh build asks the node ("pending"). The last
    // nonce known stays, to measure the next answer against.
    void ResyncNonce();
    // The account's confirmed nonce (eth_getTransactionCount "latest"): the lowest answer of
    // the endpoints, so that no single one can claim a nonce taken that is not.
    [[nodiscard]] base::Result<std::uint64_t> ConfirmedNonce(const base::Context& ctx);
    // The contract's own record of a deposit: eth_call of its view minted(uint256,uint256) at
    // the newest block. An error when the call fails or answers anything but one word (a
    // contract without that view), never a guess.
    [[nodiscard]] base::Result<bool> DepositMinted(const base::Context& ctx,
                                                   std::uint64_t srcChainID,
                                                   std::uint64_t nonce);
    // The sending account's balance in wei: eth_getBalance at "latest". Errors of the call and
    // of ParseQuantity256, prefixed "relay read balance".
    [[nodiscard]] base::Result<base::BigInt> Balance(const base::Context& ctx) const;
    base::Address Account() const { return txSigner_->Address(); }

private:
    friend struct detail::RelayAccess;

    // The EIP-155 signing form of a call of the contract with calldata.
    base::Bytes buildRawTx(base::ByteView calldata,
                           std::uint64_t nonce,
                           const base::BigInt& gasPrice) const;

    friend base::Result<std::unique_ptr<Relay>> NewRelay(
        std::string rpcURL,
        std::string plytherAddr,
        std::shared_ptr<const signer::Signer> txSigner,
        std::uint64_t chainID,
        std::vector<std::string> extraURLs,
        std::shared_ptr<const net::RPCObserver> observer,
        std::size_t maxResponseBytes,
        std::optional<base::BigInt> maxGasPrice);
    Relay(std::vector<std::string> rpcURLs,
          const base::Address& to,
          std::shared_ptr<const signer::Signer> txSigner,
          std::uint64_t chainID,
          std::shared_ptr<const net::RPCObserver> observer,
          std::size_t maxResponseBytes,
          std::optional<base::BigInt> maxGasPrice);

    [[nodiscard]] base::Result<std::string> sendTx(const base::Context& ctx,
                                                   base::ByteView calldata);
    [[nodiscard]] base::Result<BuiltTx> buildTx(const base::Context& ctx,
                                                base::ByteView calldata,
                                                const TxPricing& pricing);
    // The pending nonce under mu_: the lowest answer of the endpoints, refused with
    // ErrImplausibleNonce (and a WARNING line) when it lies below the confirmed nonce or more
    // than kMaxNonceAhead above the higher of it and the last nonce known; read twice at most.
    [[nodiscard]] base::Result<std::uint64_t> fetchNonce(const base::Context& ctx);
    [[nodiscard]] base::Result<std::uint64_t> plausibleNonce(const base::Context& ctx);
    // The lowest transaction count ("pending" or "latest") among the endpoints that answered.
    // The lowest of the endpoints' answers that read as numbers, or the first failure when none
    // does: no single endpoint can make a count or a head look higher than it is.
    using NumberReader = base::Result<std::uint64_t> (*)(base::Result<std::string>);
    [[nodiscard]] static base::Result<std::uint64_t> lowestAnswer(
        std::vector<base::Result<std::string>> answers, NumberReader read);
    [[nodiscard]] base::Result<std::uint64_t> lowestCount(const base::Context& ctx,
                                                          const char* tag) const;
    // Counts the nonce up after a transaction took it.
    void takeNonce();
    [[nodiscard]] base::Result<base::BigInt> fetchGasPrice(const base::Context& ctx) const;
    // ErrGasPriceCapped when price is above the relay's ceiling or the call's own.
    [[nodiscard]] base::Result<void> checkCeiling(const base::BigInt& price,
                                                  const std::optional<base::BigInt>& own) const;
    [[nodiscard]] base::Result<std::string> ethCall(const base::Context& ctx,
                                                    std::string_view method,
                                                    const nlohmann::json& params) const;

    const base::Address to_;  // the contract address, decoded once at construction
    const std::shared_ptr<const signer::Signer> txSigner_;
    // Reads fail over between the endpoints; a signed transaction goes to all of them.
    const net::RpcEndpoints endpoints_;
    const std::uint64_t chainID_;
    const std::optional<base::BigInt> maxGasPrice_;  // none: no ceiling

    std::mutex mu_;  // held over the whole of sendTx
    // Next nonce of the sending account; 0 means not fetched yet. Written under mu_ only; atomic
    // so that NextNonce reads it without the lock.
    std::atomic<std::uint64_t> nonce_ = 0;
    // Under mu_: the last pending nonce accepted or counted up to; 0 before the first.
    std::uint64_t known_ = 0;
};

// A relay to the JSON-RPC endpoint rpcURL for the contract at plytherAddr, sending from
// txSigner's account and signing every transaction for chainID; its HTTP client has the
// 30 s limit, takes answers of at most maxResponseBytes and reports its requests to observer,
// when given. extraURLs: more endpoints of the same chain, each with a client of its own.
// maxGasPrice: the ceiling of every transaction it signs, in wei (none: no ceiling); above it
// nothing is signed and the build or submission fails with ErrGasPriceCapped. Fails only when
// plytherAddr is not a 20-byte address (ParseContractAddress).
[[nodiscard]] base::Result<std::unique_ptr<Relay>> NewRelay(
    std::string rpcURL,
    std::string plytherAddr,
    std::shared_ptr<const signer::Signer> txSigner,
    std::uint64_t chainID,
    std::vector<std::string> extraURLs = {},
    std::shared_ptr<const net::RPCObserver> observer = nullptr,
    std::size_t maxResponseBytes = net::kDefaultMaxResponseBytes,
    std::optional<base::BigInt> maxGasPrice = std::nullopt);

}  // namespace relay
