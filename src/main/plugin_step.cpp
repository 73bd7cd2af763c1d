#include "main/plugin_step.h"

#include "base/log.h"
#include "net/endpoints.h"
#include "plugins/opnet.h"
#include "plugins/quorum.h"
#include "plugins/solana.h"
#include "plugins/ton.h"

namespace app {

void ValidatePollSettings(const Settings& settings) {
    if (settings.CatchupConcurrency < 1 || settings.CatchupConcurrency > kMaxCatchupConcurrency) {
        base::Fatalf("invalid config: config: catchup-concurrency must be from 1 to {}, got {}",
                     kMaxCatchupConcurrency, settings.CatchupConcurrency);
    }
}

namespace {

// One plugin over one endpoint, with an HTTP client of its own whose answers may hold at most
// maxBytes.
std::shared_ptr<const plugins::ChainPlugin> buildOne(
    const std::string& name,
    const std::string& url,
    const std::string& bridge,
    const plugins::PollOptions& options,
    std::shared_ptr<const net::RPCObserver> observer,
    std::size_t maxBytes) {
    if (name == "opnet") {
        return plugins::NewOPNETPlugin(url, bridge, options, std::move(observer), maxBytes);
    }
    if (name == "solana") {
        return plugins::NewSolanaPlugin(url, bridge, options, std::move(observer), maxBytes);
    }
    if (name == "ton") {
        return plugins::NewTONPlugin(url, bridge, options, std::move(observer), maxBytes);
    }
    return nullptr;
}

}  // namespace

std::shared_ptr<const plugins::ChainPlugin> BuildPlugin(
    const Settings& settings,
    const config::Config& cfg,
    std::shared_ptr<const net::RPCObserver> observer) {
    const std::string& name = settings.Chain;
    plugins::PollOptions options;
    options.Concurrency = static_cast<unsigned>(settings.CatchupConcurrency);
    if (settings.MaxPollRangeGiven) {
        options.MaxRange = settings.MaxPollRange;
    } else if (name == "opnet") {
        options.MaxRange = plugins::kOPNETDefaultMaxPollRange;
    }
    auto primary = buildOne(name, cfg.SourceRPCURL, cfg.SourceBridgeAddr, options, observer,
                            cfg.MaxResponseBytes);
    if (!primary || cfg.SourceRPCExtra.empty()) return primary;

    const std::vector<std::string> urls = cfg.SourceEndpoints();
    const std::vector<std::string> labels = net::EndpointLabels(urls);
    std::vector<plugins::QuorumEndpoint> endpoints{{labels[0], std::move(primary)}};
    for (std::size_t i = 1; i < urls.size(); ++i) {
        endpoints.push_back({labels[i], buildOne(name, urls[i], cfg.SourceBridgeAddr, options,
                                                 observer, cfg.MaxResponseBytes)});
    }
    base::Logf("source: {} endpoints {}, quorum {}{}", urls.size(), base::ListText(labels),
               cfg.SourceQuorum, cfg.SourceQuorum == 1 ? " (failover)" : "");
    // An endpoint silent for a whole poll interval is left out of that poll.
    return plugins::NewQuorumPlugin(std::move(endpoints), {cfg.SourceQuorum, cfg.ConfirmationDepth,
                                                           nullptr, cfg.BlockPollInterval});
}

}  // namespace app
