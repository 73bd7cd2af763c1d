#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The records of the chain and tenant manifests. Lists and maps are optional so that one
// absent from a file (written as null by the API) stays distinct from one given empty.
namespace tenant {

struct Finality {
    std::string Mode;
    std::int64_t Confirmations = 0;
};

struct Wrapper {
    std::string Symbol;
    std::string Contract;
    std::int64_t Decimals = 0;
};

struct AssetManifest {
    std::string Ticker;
    std::int64_t Decimals = 0;
    std::string RecipientEncoding;
    tenant::Wrapper Wrapper;
};

// One chain manifest file; its registry key is the file name without ".yaml".
struct ChainManifest {
    std::uint64_t ChainID = 0;
    std::string Name;
    std::string Class;
    std::string Tier;
    std::optional<std::vector<AssetManifest>> Assets;
    tenant::Finality Finality;
};

struct Branding {
    std::string LogoURL;
    std::string PrimaryColor;
    std::string Theme;
};

struct Features {
    bool Swap = false;
    bool Yield = false;
    bool Perps = false;
};

// One tenant manifest file.
struct Tenant {
    std::string ID;
    std::string Name;
    std::optional<std::vector<std::string>> Hostnames;
    std::uint64_t HomeChainID = 0;
    // Chain manifest keys, in display order.
    std::optional<std::vector<std::string>> SupportedChains;
    std::optional<std::map<std::string, std::string>> PlytherAddresses;
    tenant::Branding Branding;
    tenant::Features Features;
};

// The flattened asset row handed to the API; never read from a file.
struct TenantAsset {
    std::uint64_t ChainID = 0;
    std::string ChainName;
    std::string Ticker;
    std::int64_t Decimals = 0;
    std::string Wrapper;  // the asset's wrapper symbol
};

}  // namespace tenant
