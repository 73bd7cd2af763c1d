#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "tenant/manifest.h"

namespace tenant {

// The chain and tenant manifests, loaded once at start-up and read-only afterwards. Load
// holds the write lock for its whole run and the lookups the read lock, so any number of
// API requests may look up at once. Returned records are shared, never copied or changed.
class TenantRegistry {
public:
    explicit TenantRegistry(std::string chainDir) : chainDir_(std::move(chainDir)) {}
    TenantRegistry(const TenantRegistry&) = delete;
    TenantRegistry& operator=(const TenantRegistry&) = delete;

    // Reads every "*.yaml" of the chain directory, then of tenantDir (skipping schema.yaml
    // there), in lexical order. The first error ends the load; what was stored stays.
    [[nodiscard]] base::Result<void> Load(const std::string& tenantDir);

    // The tenant reached under hostname; a port after the first colon and the case are
    // ignored. Error: "no tenant for hostname %q".
    [[nodiscard]] base::Result<std::shared_ptr<const Tenant>> TenantForHostname(
        std::string_view hostname) const;

    // The tenant's chain manifests in supported_chains order.
    [[nodiscard]] base::Result<std::vector<std::shared_ptr<const ChainManifest>>> ChainsForTenant(
        const std::string& tenantID) const;

    // One row per asset, chain by chain in supported_chains order, each chain's in file
    // order; empty when the chains list none.
    [[nodiscard]] base::Result<std::vector<TenantAsset>> AssetsForTenant(
        const std::string& tenantID) const;

    // Every loaded tenant once, in no particular order.
    std::vector<std::shared_ptr<const Tenant>> AllTenants() const;

private:
    // Completeness of one tenant; the caller holds the lock.
    [[nodiscard]] base::Result<void> validateTenant(const Tenant& t) const;
    [[nodiscard]] base::Result<void> loadChains();
    [[nodiscard]] base::Result<void> loadTenants(const std::string& tenantDir);

    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const Tenant>> tenants_;
    std::unordered_map<std::string, std::shared_ptr<const Tenant>> byHost_;  // lower-cased
    std::unordered_map<std::string, std::shared_ptr<const ChainManifest>> chains_;
    const std::string chainDir_;
};

std::shared_ptr<TenantRegistry> NewTenantRegistry(std::string chainDir);

}  // namespace tenant
