#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "net/rpc_observer.h"

namespace net {

// JSON-RPC over one or more endpoints of the same chain, each with an HTTP client of its own.
// With one endpoint both calls are exactly JsonRpcCall, errors included. Safe for concurrent
// use.
class RpcEndpoints {
public:
    // urls: at least one; timeout: each client's limit per request, body included; area: the
    // prefix of the lines that say when an endpoint starts failing and when it answers again.
    // Each client reports its requests to observer, when given, and takes answers of at most
    // maxResponseBytes.
    RpcEndpoints(std::vector<std::string> urls,
                 base::Duration timeout,
                 std::string area,
                 std::shared_ptr<const RPCObserver> observer = nullptr,
                 std::size_t maxResponseBytes = kDefaultMaxResponseBytes);

    // Failover: the endpoints in order of health until one answers without an error. When
    // every one fails: "<host>: <error>; <host>: <error>" (JoinFailures), every error's kind
    // kept.
    [[nodiscard]] base::Result<std::string> Call(const base::Context& ctx,
                                                 std::string_view method,
                                                 const nlohmann::json& params) const;
    // The same request to every endpoint at once; the answer of the healthiest endpoint that
    // answered without an error, or, when none did, the errors as Call writes them. Returns
    // once every endpoint has answered or failed. A refusal here (a node that already holds
    // the transaction) says nothing of an endpoint's health, so the order of reads stays.
    [[nodiscard]] base::Result<std::string> CallAll(const base::Context& ctx,
                                                    std::string_view method,
                                                    const nlohmann::json& params) const;
    // The same request to every endpoint at once; every endpoint's own answer, in the order
    // the endpoints were given, each error prefixed with its endpoint's label when there are
    // several. For values no single endpoint may decide alone.
    [[nodiscard]] std::vector<base::Result<std::string>> CallEach(
        const base::Context& ctx, std::string_view method, const nlohmann::json& params) const;

private:
    struct Endpoint {
        std::string url;
        std::string label;
        HttpClient client;
    };
    [[nodiscard]] base::Result<std::string> callOne(const base::Context& ctx,
                                                    std::size_t i,
                                                    std::string_view method,
                                                    const nlohmann::json& params) const;

    std::vector<Endpoint> endpoints_;
    std::string area_;
    mutable EndpointHealth health_;
};

// "<label>: <error>; <label>: <error>" over every failure, each error kept as a cause (the
// last one as Cause()), so that Is() finds a kind any endpoint answered (net::ErrNonceTooLow)
// or a cancellation underneath. failures must not be empty.
struct EndpointFailure {
    std::string Label;
    base::Error Err;
};
[[nodiscard]] base::Error JoinFailures(std::string_view prefix,
                                       std::vector<EndpointFailure> failures);

}  // namespace net
