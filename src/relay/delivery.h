#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bigint.h"
#include "base/bytes.h"
#include "base/error.h"

// The records of durable delivery, shared by the relay and the loops that record each
// transaction before it is sent.
namespace relay {

// A gas price above the configured highest one: nothing was signed or sent.
extern const base::Error ErrGasPriceCapped;
// A receipt whose status is neither 1 nor 0: it decides nothing, and the transaction stays
// under watch as if it had none.
extern const base::Error ErrReceiptStatus;

// The contract call a transaction carries.
enum class Call { kMintDeposit, kUpdateBacking };

// A signed transaction that has not been sent yet; Hash is computed here, Keccak-256 of
// Signed, so that it can be recorded before the node sees the transaction.
struct BuiltTx {
    base::Bytes Signed;
    std::string Hash;  // "0x" and 64 lower-case hex digits
    std::uint64_t Nonce = 0;
    base::BigInt GasPrice;
    Call Carries = Call::kMintDeposit;
};

// How a transaction is priced and numbered. Fresh: the relay's next nonce and the node's gas
// price. Replacing: the nonce given and the higher of MinGasPrice and the node's gas price.
struct TxPricing {
    std::optional<std::uint64_t> ReplaceNonce;
    base::BigInt MinGasPrice = 0;
    std::optional<base::BigInt> MaxGasPrice;  // none: no cap
    // The node's gas price as read once for a cycle's transactions; none: read at the build.
    std::optional<base::BigInt> NodeGasPrice = std::nullopt;
};

// What the node made of a sent transaction.
enum class SendAnswer {
    kAccepted,     // in its pool, "already known" included
    kNonceTooLow,  // the nonce is taken by a mined transaction
    kUnderpriced,  // a transaction with this nonce waits in the pool at a price this does not beat
    kRefused,      // refused for another reason: the transaction is not in the pool
    kUnknown,      // no answer (time limit, connection lost): it may or may not have arrived
};
struct SendResult {
    SendAnswer Answer = SendAnswer::kAccepted;
    std::optional<base::Error> Why;  // with every answer but kAccepted
};

// The node's word on a mined transaction: receipt status 1 or 0.
enum class ReceiptOutcome { kSucceeded, kFailed };

// The block a receipt places its transaction in.
struct MinedIn {
    std::uint64_t Number = 0;
    std::string Hash;  // "0x" and 64 hex digits, as the node wrote it
    bool operator==(const MinedIn&) const = default;
};

// Call data a transaction read from the destination may carry at most: a deposit's mint call is
// under 300 bytes, and a peer names the transactions read.
inline constexpr std::size_t kMaxChainTxInput = 4096;

// A transaction as the destination holds it (eth_getTransactionByHash), mined or pending.
struct ChainTx {
    std::string Hash;         // "0x" and 64 lower-case hex digits, as asked for
    bool ToContract = false;  // its recipient is the contract the relay sends to
    base::Bytes Input;        // at most kMaxChainTxInput bytes
};

// A receipt with its block; none when the sender cannot tell the block.
struct BlockReceipt {
    ReceiptOutcome Outcome = ReceiptOutcome::kSucceeded;
    std::optional<MinedIn> Block;
};

}  // namespace relay
