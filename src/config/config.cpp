#include "config/config.h"

#include <chrono>

#include "config/keys.h"
#include "net/http_client.h"

namespace config {

using namespace std::chrono_literals;

Config DefaultConfig() {
    Config c;
    c.VornRPCURL = kDefaultVornRPCURL;
    c.BlockPollInterval = 5s;
    c.BackingInterval = 12h;
    c.StartBlock = 0;
    c.ConfirmationDepth = 6;
    c.Threshold = false;
    c.VornChainIDOverride = 96369;
    c.MaxBackingChangePct = 100;
    c.MaxResponseBytes = net::kDefaultMaxResponseBytes;
    c.SourceQuorum = 1;
    c.KMSTokenPath = kKMSTokenPath;
    c.StartupTimeout = 2min;
    return c;
}

std::vector<std::string> SplitList(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    for (;;) {
        std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        out.emplace_back(item);
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
    }
}

namespace {

// urls[0] is the primary endpoint, checked by the required settings; entries count from 1.
// The same node twice would count as two of the endpoints that must agree.
base::Result<void> checkEndpoints(const std::vector<std::string>& urls, std::string_view flag) {
    for (std::size_t i = 1; i < urls.size(); ++i) {
        if (urls[i].empty()) return base::Failf("config: {} entry {} is empty", flag, i);
        for (std::size_t j = 0; j < i; ++j) {
            if (urls[j] == urls[i]) {
                return base::Failf("config: {} entry {} repeats an endpoint given before it", flag,
                                   i);
            }
        }
    }
    return base::Ok();
}

}  // namespace

std::vector<std::string> Config::SourceEndpoints() const {
    std::vector<std::string> out = SplitList(SourceRPCExtra);
    out.insert(out.begin(), SourceRPCURL);
    return out;
}

std::vector<std::string> Config::VornEndpoints() const {
    std::vector<std::string> out = SplitList(VornRPCExtra);
    out.insert(out.begin(), VornRPCURL);
    return out;
}

base::Result<void> Config::Validate() const {
    if (SourceRPCURL.empty()) return base::Failf("config: source-rpc is required");
    if (VornRPCURL.empty()) return base::Failf("config: vorn-rpc is required");
    if (PlytherAddr.empty()) return base::Failf("config: plyther-addr is required");
    if (SourceBridgeAddr.empty()) return base::Failf("config: source-addr is required");
    if (Threshold) {
        if (KMSEndpoint.empty()) {
            return base::Failf("config: --kms-endpoint is required in threshold mode");
        }
        if (KMSKeyPath.empty()) {
            return base::Failf("config: --kms-key-path is required in threshold mode");
        }
        if (TxKeyPath.empty()) {
            return base::Failf(
                "config: --tx-key-path is required in threshold mode (hot wallet for tx "
                "submission)");
        }
    } else if (SignerKeyPath.empty()) {
        return base::Failf(
            "config: signer-key-path is required (or use --threshold with --kms-endpoint)");
    }
    if (ConfirmationDepth == 0) return base::Failf("config: confirmation-depth must be > 0");
    const std::vector<std::string> sources = SourceEndpoints();
    if (auto r = checkEndpoints(sources, "source-rpc-extra"); !r) return r;
    if (auto r = checkEndpoints(VornEndpoints(), "vorn-rpc-extra"); !r) return r;
    if (SourceQuorum < 1 || SourceQuorum > sources.size()) {
        return base::Failf(
            "config: source-quorum must be between 1 and {} (the number of source endpoints: "
            "source-rpc and {} from source-rpc-extra), got {}",
            sources.size(), sources.size() - 1, SourceQuorum);
    }
    return base::Ok();
}

}  // namespace config
