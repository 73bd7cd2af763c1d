#include "main/api_step.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>

#include "api/api.h"
#include "api/server.h"
#include "base/log.h"
#include "main/services.h"
#include "tenant/registry.h"

namespace app {
namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(5);
// Descriptors kept from the API for everything else: the source, destination and
// key-management clients with their pooled connections, the state's files, the logs, the
// event loops. Generous, since running out makes the watcher's polls fail.
constexpr std::uint64_t kReservedDescriptors = 128;

std::uint64_t descriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return lim.rlim_cur;
}

std::string hostsText(const tenant::Tenant& t) {
    std::vector<std::string> hosts;
    for (const std::string& h : t.Hostnames ? *t.Hostnames : std::vector<std::string>{})
        hosts.push_back(base::OutsideText(h));
    return base::ListText(hosts);
}

}  // namespace

std::size_t APIConnectionLimit(std::uint64_t configured, std::uint64_t fdLimit) {
    std::uint64_t budget =
        fdLimit > 2 * kReservedDescriptors ? fdLimit - kReservedDescriptors : fdLimit / 2;
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min(configured, budget)));
}

void StartAPI(const Settings& settings, Services& s) {
    if (settings.TenantDir.empty() || settings.ChainDir.empty()) return;

    auto registry = tenant::NewTenantRegistry(settings.ChainDir);
    if (auto loaded = registry->Load(settings.TenantDir); !loaded) {
        base::Fatalf("load tenant manifests: {}", loaded.error());
    }
    for (const auto& t : registry->AllTenants()) {
        base::Logf("tenant: id={} home={} hosts={} chains={}", base::OutsideText(t->ID),
                   t->HomeChainID, hostsText(*t),
                   t->SupportedChains ? t->SupportedChains->size() : 0);
    }

    api::ServerOptions opts;
    const std::uint64_t fdLimit = descriptorLimit();
    opts.MaxConnections = APIConnectionLimit(settings.APIMaxConnections, fdLimit);
    if (opts.MaxConnections < settings.APIMaxConnections) {
        base::Logf(
            "api: at most {} connections: the descriptor limit is {} (raise it with "
            "ulimit -n or LimitNOFILE)",
            opts.MaxConnections, fdLimit);
    }

    s.api = api::NewAPI(registry);
    s.apiServer = std::make_unique<api::Server>(
        settings.APIAddr,
        [handler = s.api](api::Response& w, const api::Request& r) { handler->ServeHTTP(w, r); },
        opts);

    std::thread([server = s.apiServer.get(), addr = settings.APIAddr] {
        // Claimed only once it is true; a bind failure surfaces as the fatal line below.
        auto served = server->Listen();
        if (served) {
            base::Logf("api: listening on {}", addr);
            served = server->Serve();
        }
        if (!served && !served.error().Is(api::ErrServerClosed)) {
            base::Fatalf("api server: {}", served.error());
        }
    }).detach();

    std::thread([server = s.apiServer.get(), &ctx = s.ctx] {
        ctx.Wait();
        if (auto stopped = server->Shutdown(kShutdownLimit); !stopped) {
            base::Logf("{}", stopped.error());
        }
    }).detach();
}

}  // namespace app
