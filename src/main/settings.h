#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/duration.h"

namespace links {
class Link;
}
namespace threshold::cmp {
struct Share;
}

// The start-up settings that the flags fill beside the configuration.
namespace app {

// Wraps the co-signer link built from share; the result is the link the coordinator uses.
using LinkDecorator = std::function<std::shared_ptr<links::Link>(
    std::shared_ptr<links::Link> link, const threshold::cmp::Share& share)>;

// 500 gwei: well above what the destination asks in congestion, and at the relay's gas limit
// of 1,000,000 it bounds one transaction's fee at 0.5 of the native coin, so that a node that
// lies about its price cannot empty the sending wallet in a few transactions.
inline constexpr std::uint64_t kDefaultMaxGasPrice = 500'000'000'000;

// Threshold mode's co-signers: the flags of the TLS link and the coordinator.
struct CosignSettings {
    std::string Addr;    // -cosign-addr, the link's listener
    std::string TLSKey;  // -cosign-tls-key, this node's TLS private key (PEM)
    base::Duration RoundTimeout = std::chrono::seconds(10);
    base::Duration PresignTimeout = std::chrono::seconds(60);
    base::Duration BackingTolerance = std::chrono::seconds(60);
    base::Duration RelayGrace = std::chrono::seconds(30);
    std::uint64_t PoolSize = 2;
    base::Duration Exclusion = std::chrono::minutes(10);  // -cosign-exclusion
    // Empty in the service; a test binary's hostile co-signer sets it (tests/e2e/rogue).
    LinkDecorator DecorateLink;
};

// Start-up settings that never reach the watcher.
struct Settings {
    std::string Chain = "opnet";
    std::string TenantDir;
    std::string ChainDir;
    std::string APIAddr = ":8090";
    std::string StateDir;  // durable mode when set
    std::uint64_t RescanFrom = 0;
    bool Rescan = false;  // -rescan-from was given
    // Operator settings, registered after the flags above.
    std::string MetricsAddr;  // empty: no metrics listener
    base::Duration ReadyMaxPendingAge = std::chrono::minutes(10);
    bool ShowVersion = false;
    bool ShowStatus = false;         // -status: print what -state-dir says, then exit
    std::string LogFormat = "text";  // -log-format: text or json
    // Durable mode's delivery: when a transaction is replaced. The highest gas price in wei of
    // any destination transaction, in both modes (0: no ceiling).
    base::Duration TxTimeout = std::chrono::minutes(2);
    std::uint64_t MaxGasPrice = kDefaultMaxGasPrice;
    // Source requests of one poll in flight at once.
    std::uint64_t CatchupConcurrency = 1;
    // -max-poll-range; when it is not given, the chain's own default applies.
    std::uint64_t MaxPollRange = 0;
    bool MaxPollRangeGiven = false;
    // Open API connections at most; lowered at step 8 to what the descriptor limit leaves.
    std::uint64_t APIMaxConnections = 1024;
    // Destination blocks below the head before a receipt is final (durable mode).
    std::uint64_t VornConfirmationDepth = 6;
    // Threshold mode's co-signers, registered after every other flag.
    CosignSettings Cosign;
    // Threshold mode: how long too few co-signers may be up before /ready fails, and an
    // unreached listener goes without a warning; registered after the co-signers' flags.
    base::Duration ReadyCosignGrace = std::chrono::minutes(1);
};

// The most source requests one poll may keep in flight: each is a thread and a connection.
inline constexpr std::uint64_t kMaxCatchupConcurrency = 256;

}  // namespace app
