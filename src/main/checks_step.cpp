#include "main/checks_step.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/numbers.h"
#include "base/text.h"
#include "main/checks.h"
#include "main/startup_retry.h"
#include "metrics/service.h"
#include "net/jsonrpc.h"
#include "relay/relay.h"

namespace app {
namespace {

// A destination that answers at all answers these two at once; one that hangs should not
// hold start-up for the relay's 30 s.
constexpr auto kCheckTimeout = std::chrono::seconds(10);

bool hasHTTPScheme(std::string_view url) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (url.size() >= scheme.size() && base::EqualFold(url.substr(0, scheme.size()), scheme)) {
            return true;
        }
    }
    return false;
}

base::Result<void> checkScheme(std::string_view flag, std::string_view url) {
    if (hasHTTPScheme(url)) return base::Ok();
    return base::Failf("config: {} must begin with http:// or https://, got {}", flag,
                       base::Quote(base::RedactURL(url)));
}

// The JSON text answer of one call as a string, or why there is none.
base::Result<std::string> askString(const base::Context& ctx,
                                    const net::HttpClient& client,
                                    const std::string& url,
                                    std::string_view method,
                                    const nlohmann::json& params) {
    auto raw = net::JsonRpcCall(ctx, client, url, method, params);
    if (!raw) return base::Fail(std::move(raw.error()));
    auto doc = nlohmann::json::parse(*raw, nullptr, false);
    if (!doc.is_string()) return base::Failf("answer {} is not a JSON string", *raw);
    return doc.get<std::string>();
}

DestinationFinding skipped(std::string_view method, const base::Error& why) {
    return {DestinationFinding::Verdict::kNoAnswer,
            fmt::format("WARNING: start-up checks skipped: the destination gave no usable answer "
                        "to {}: {}",
                        method, why),
            why};
}

bool unanswered(const DestinationFinding& f) {
    return f.Outcome == DestinationFinding::Verdict::kNoAnswer && f.Cause.Is(net::ErrNoAnswer);
}

// The destination's endpoints in turn, -vorn-rpc first: the first that answers gives the
// finding, so that a dead endpoint beside a live one holds nothing up; the first one's when
// none answers.
DestinationFinding askEndpoints(const net::HttpClient& client, const config::Config& cfg) {
    DestinationFinding first = AskDestination(base::Context::Background(), client, cfg);
    if (!unanswered(first)) return first;
    config::Config one = cfg;
    for (const std::string& url : config::SplitList(cfg.VornRPCExtra)) {
        one.VornRPCURL = url;
        DestinationFinding f = AskDestination(base::Context::Background(), client, one);
        if (!unanswered(f)) return f;
    }
    return first;
}

}  // namespace

base::Result<void> CheckURLSchemes(const config::Config& cfg) {
    if (auto r = checkScheme("source-rpc", cfg.SourceRPCURL); !r) return r;
    if (auto r = checkScheme("vorn-rpc", cfg.VornRPCURL); !r) return r;
    if (cfg.Threshold) return checkScheme("kms-endpoint", cfg.KMSEndpoint);
    return base::Ok();
}

std::optional<std::string> KeyFileWarning(std::string_view what, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
    return fmt::format(
        "WARNING: {} key file {} is readable by group or others (mode {:04o}); chmod 600 it", what,
        path, st.st_mode & 07777);
}

DestinationFinding AskDestination(const base::Context& ctx,
                                  const net::HttpClient& client,
                                  const config::Config& cfg) {
    using Verdict = DestinationFinding::Verdict;
    const std::string& url = cfg.VornRPCURL;
    auto idText = askString(ctx, client, url, "eth_chainId", nlohmann::json::array());
    if (!idText) return skipped("eth_chainId", idText.error());
    auto id = base::ParseUint64Prefixed(*idText);
    if (!id) return skipped("eth_chainId", id.error());
    if (*id != cfg.VornChainIDOverride) {
        return {Verdict::kDisagrees,
                fmt::format("destination check: the destination's chain id is {}, -vorn-chain-id "
                            "is {}",
                            *id, cfg.VornChainIDOverride),
                {}};
    }

    // BuildRelay has refused an address that does not parse.
    auto to = relay::ParseContractAddress(cfg.PlytherAddr);
    if (!to) return skipped("eth_getCode", to.error());
    const std::string addr = "0x" + base::HexEncode(*to);
    auto code = askString(ctx, client, url, "eth_getCode", nlohmann::json::array({addr, "latest"}));
    if (!code) return skipped("eth_getCode", code.error());
    if (*code == "0x" || code->empty()) {
        return {Verdict::kDisagrees,
                fmt::format("destination check: no contract code at -plyther-addr {} on the "
                            "destination (chain id {})",
                            addr, *id),
                {}};
    }
    return {Verdict::kAgrees, {}, {}};
}

void ValidateURLs(const config::Config& cfg) {
    if (auto r = CheckURLSchemes(cfg); !r) base::Fatalf("invalid config: {}", r.error());
}

void WarnOpenKeyFile(std::string_view what, const std::string& path) {
    if (auto line = KeyFileWarning(what, path)) base::Logf("{}", *line);
}

void CheckDestination(const config::Config& cfg, metrics::ServiceMetrics* m) {
    const net::HttpClient client(kCheckTimeout,
                                 m != nullptr ? m->RPC(metrics::Role::kDestination) : nullptr,
                                 cfg.MaxResponseBytes);
    // A node that is still booting refuses connections: asked again within the start-up
    // limit. An answer of any kind, a wrong one included, is the finding.
    auto found = RetryAtStartup<DestinationFinding>(
        "destination check", cfg.StartupTimeout, net::ErrNoAnswer,
        [&]() -> base::Result<DestinationFinding> {
            DestinationFinding f = askEndpoints(client, cfg);
            if (unanswered(f)) return base::Fail(std::move(f.Cause));
            return f;
        });
    if (!found) {
        base::Logf("WARNING: start-up checks skipped: the destination gave no answer: {}",
                   found.error());
        return;
    }
    const DestinationFinding& f = *found;
    switch (f.Outcome) {
        case DestinationFinding::Verdict::kAgrees:
            return;
        case DestinationFinding::Verdict::kDisagrees:
            base::Fatalf("{}", f.Line);
        case DestinationFinding::Verdict::kNoAnswer:
            base::Logf("{}", f.Line);
            return;
    }
}

}  // namespace app
