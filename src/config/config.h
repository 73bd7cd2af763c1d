#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace config {

// The service configuration, filled from the command line and copied into the watcher.
struct Config {
    std::string SourceRPCURL;
    std::string VornRPCURL;
    std::string PlytherAddr;
    std::string SourceBridgeAddr;
    std::string SignerKeyPath;
    std::string TxKeyPath;
    base::Duration BlockPollInterval{};
    base::Duration BackingInterval{};
    std::uint64_t StartBlock = 0;
    std::uint64_t ConfirmationDepth = 0;
    bool Threshold = false;
    std::string KMSEndpoint;
    std::string KMSKeyPath;
    // The key-management bearer token's file.
    std::string KMSTokenPath;
    // How long start-up keeps asking the key-management service when it cannot be reached;
    // zero: one attempt.
    base::Duration StartupTimeout{};
    std::uint64_t VornChainIDOverride = 0;
    std::uint64_t MaxBackingChangePct = 0;
    // The most bytes an answer of a node or the KMS may hold; 0: no limit.
    std::uint64_t MaxResponseBytes = 0;
    // More endpoints of the source chain and of the destination chain, as given: URLs
    // separated by commas. Empty: the one endpoint of SourceRPCURL or VornRPCURL.
    std::string SourceRPCExtra;
    std::string VornRPCExtra;
    // How many source endpoints must report a deposit or a backing total alike before it is
    // signed; 1 makes the extra endpoints failover only.
    std::uint64_t SourceQuorum = 1;

    // The first missing required setting, in a fixed order, or nothing; then the endpoint
    // lists and the quorum.
    [[nodiscard]] base::Result<void> Validate() const;
    // SourceRPCURL followed by the entries of SourceRPCExtra; VornRPCURL and VornRPCExtra.
    std::vector<std::string> SourceEndpoints() const;
    std::vector<std::string> VornEndpoints() const;
};

// The entries of a comma-separated list, each without the spaces around it; an empty text
// gives none. An empty entry stays in the list (Validate refuses it).
std::vector<std::string> SplitList(std::string_view text);

// The destination chain's public JSON-RPC endpoint.
inline constexpr const char* kDefaultVornRPCURL = "https://api.vorn.network/ext/bc/C/rpc";

Config DefaultConfig();

}  // namespace config
