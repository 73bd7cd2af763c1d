#include "net/rpc_endpoints.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/log.h"
#include "net/jsonrpc.h"

namespace net {

base::Error JoinFailures(std::string_view prefix, std::vector<EndpointFailure> failures) {
    if (failures.empty()) base::Panic("net: JoinFailures without failures");
    std::string text(prefix);
    std::vector<base::Error> causes;
    causes.reserve(failures.size());
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (!text.empty()) text += i == 0 ? ": " : "; ";
        text += failures[i].Label + ": " + failures[i].Err.Message();
        causes.push_back(std::move(failures[i].Err));
    }
    return base::Join(std::move(text), std::move(causes));
}

RpcEndpoints::RpcEndpoints(std::vector<std::string> urls,
                           base::Duration timeout,
                           std::string area,
                           std::shared_ptr<const RPCObserver> observer,
                           std::size_t maxResponseBytes)
    : area_(std::move(area)), health_(urls.size()) {
    if (urls.empty()) base::Panic("net: RpcEndpoints without an endpoint");
    std::vector<std::string> labels = EndpointLabels(urls);
    endpoints_.reserve(urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        endpoints_.push_back(Endpoint{std::move(urls[i]), std::move(labels[i]),
                                      HttpClient(timeout, observer, maxResponseBytes)});
    }
}

base::Result<std::string> RpcEndpoints::callOne(const base::Context& ctx,
                                                std::size_t i,
                                                std::string_view method,
                                                const nlohmann::json& params) const {
    const auto start = std::chrono::steady_clock::now();
    auto got = JsonRpcCall(ctx, endpoints_[i].client, endpoints_[i].url, method, params);
    if (got) {
        if (health_.Succeeded(i, std::chrono::steady_clock::now() - start)) {
            base::Logf("{}: endpoint {} answers again", area_, endpoints_[i].label);
        }
    } else if (health_.Failed(i)) {
        base::Logf("{}: endpoint {} failed, the others stand in: {}", area_, endpoints_[i].label,
                   got.error());
    }
    return got;
}

base::Result<std::string> RpcEndpoints::Call(const base::Context& ctx,
                                             std::string_view method,
                                             const nlohmann::json& params) const {
    if (endpoints_.size() == 1)
        return JsonRpcCall(ctx, endpoints_[0].client, endpoints_[0].url, method, params);
    std::vector<EndpointFailure> failures;
    for (std::size_t i : health_.Order()) {
        auto got = callOne(ctx, i, method, params);
        if (got) return got;
        failures.push_back({endpoints_[i].label, std::move(got.error())});
        if (ctx.Canceled()) break;
    }
    return base::Fail(JoinFailures("", std::move(failures)));
}

base::Result<std::string> RpcEndpoints::CallAll(const base::Context& ctx,
                                                std::string_view method,
                                                const nlohmann::json& params) const {
    if (endpoints_.size() == 1)
        return JsonRpcCall(ctx, endpoints_[0].client, endpoints_[0].url, method, params);
    const std::vector<std::size_t> order = health_.Order();
    std::vector<std::optional<base::Result<std::string>>> got(endpoints_.size());
    AskAtOnce(order, [&](std::size_t i) {
        got[i] = JsonRpcCall(ctx, endpoints_[i].client, endpoints_[i].url, method, params);
    });
    std::vector<EndpointFailure> failures;
    for (std::size_t i : order) {
        if (*got[i]) return std::move(*got[i]);
        failures.push_back({endpoints_[i].label, std::move(got[i]->error())});
    }
    return base::Fail(JoinFailures("", std::move(failures)));
}

std::vector<base::Result<std::string>> RpcEndpoints::CallEach(const base::Context& ctx,
                                                              std::string_view method,
                                                              const nlohmann::json& params) const {
    std::vector<base::Result<std::string>> out;
    if (endpoints_.size() == 1) {
        out.push_back(JsonRpcCall(ctx, endpoints_[0].client, endpoints_[0].url, method, params));
        return out;
    }
    std::vector<std::size_t> all(endpoints_.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    std::vector<std::optional<base::Result<std::string>>> got(endpoints_.size());
    AskAtOnce(all, [&](std::size_t i) { got[i] = callOne(ctx, i, method, params); });
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (*got[i]) {
            out.push_back(std::move(*got[i]));
        } else {
            out.push_back(base::Fail(base::Wrap(std::move(got[i]->error()), endpoints_[i].label)));
        }
    }
    return out;
}

}  // namespace net
