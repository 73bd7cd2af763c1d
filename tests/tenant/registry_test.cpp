#include "tenant/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace tenant {
namespace {

namespace fs = std::filesystem;

using Files = std::vector<std::pair<std::string, std::string>>;

// Writes the files into dir of tree, making dir even when there are none.
void write(const support::TempDir& tree, const std::string& dir, const Files& files) {
    fs::create_directories(tree.Path(dir));
    for (const auto& [name, text] : files)
        tree.Write(dir + "/" + name, text);
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

constexpr const char* kEthereum = "chain_id: 1\nname: Ethereum\n";
constexpr const char* kAcme =
    "id: acme\nhostnames: [bridge.acme.io]\nsupported_chains: [ethereum]\n";

TEST(TenantRegistryLoad, ReportsTheFirstFault) {
    struct Case {
        const char* name;
        Files chains;
        Files tenants;
        const char* want;  // {chains} and {tenants} stand for the two directories
    };
    // clang-format off
    const Case cases[] = {
        {"chain key is the file name, not the name inside",
         {{"ethereum.yaml", kEthereum}},
         {{"a.yaml", "id: acme\nhostnames: [x]\nsupported_chains: [ethereum, Ethereum]"}},
         "tenant acme: references unknown chain manifest \"Ethereum\""},
        {"empty tenant file", {{"ethereum.yaml", kEthereum}}, {{"a.yaml", ""}},
         "tenant : id is required"},
        {"hostnames checked before chains", {},
         {{"a.yaml", "id: acme\nsupported_chains: [nowhere]"}},
         "tenant acme: at least one hostname is required"},
        {"empty hostnames list", {}, {{"a.yaml", "id: acme\nhostnames: []"}},
         "tenant acme: at least one hostname is required"},
        {"no supported chains", {}, {{"a.yaml", "id: acme\nhostnames: [x]"}},
         "tenant acme: at least one supported chain is required"},
        {"chain directory missing", {}, {{"a.yaml", kAcme}},
         "tenant acme: references unknown chain manifest \"ethereum\""},
        {"schema.yaml is skipped among tenants", {{"ethereum.yaml", kEthereum}},
         {{"schema.yaml", kAcme}},
         "no tenant manifests found in {tenants}"},
        {"other suffixes are not manifests", {{"ethereum.yaml", kEthereum}},
         {{"a.yml", kAcme}, {"b.YAML", kAcme}, {"c.yaml.bak", kAcme}},
         "no tenant manifests found in {tenants}"},
        {"chain of the wrong type", {{"ethereum.yaml", "chain_id: one"}}, {{"a.yaml", kAcme}},
         "parse chain {chains}/ethereum.yaml: line 1: chain_id: want an unsigned integer, got \"one\""},
        {"tenant that does not parse", {{"ethereum.yaml", kEthereum}},
         {{"a.yaml", kAcme}, {"b.yaml", "id: [b"}},
         "parse tenant {tenants}/b.yaml: line 1, column 1: end of sequence flow not found"},
        {"dot-files are manifests too", {{"ethereum.yaml", kEthereum}},
         {{".hidden.yaml", "id: hidden"}},
         "tenant hidden: at least one hostname is required"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir tree("plyth-tenant");
        if (!c.chains.empty()) write(tree, "chains", c.chains);
        write(tree, "tenants", c.tenants);
        auto reg = NewTenantRegistry(tree.Path("chains"));
        auto loaded = reg->Load(tree.Path("tenants"));
        ASSERT_FALSE(loaded);
        std::string want = replaceAll(c.want, "{chains}", tree.Path("chains"));
        EXPECT_EQ(loaded.error().Message(), replaceAll(want, "{tenants}", tree.Path("tenants")));
    }
}

TEST(TenantRegistryLoad, ReportsUnreadableAndMissingDirectories) {
    support::TempDir tree("plyth-tenant");
    write(tree, "chains", {{"ethereum.yaml", kEthereum}});
    fs::create_directories(tree.Path("tenants") + "/dir.yaml");
    auto reg = NewTenantRegistry(tree.Path("chains"));
    auto loaded = reg->Load(tree.Path("tenants"));
    ASSERT_FALSE(loaded);
    std::string path = tree.Path("tenants") + "/dir.yaml";
    EXPECT_EQ(loaded.error().Message(),
              "read tenant " + path + ": read " + path + ": not a regular file");

    auto missing = NewTenantRegistry(tree.Path("chains"))->Load(tree.Path("nowhere"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "no tenant manifests found in " + tree.Path("nowhere"));

    auto badPattern = NewTenantRegistry(tree.Path("chains["))->Load(tree.Path("tenants"));
    ASSERT_FALSE(badPattern);
    EXPECT_EQ(badPattern.error().Message(), "glob chains: syntax error in pattern");
}

TEST(TenantRegistryLoad, LoadsSchemaAmongChains) {
    support::TempDir tree("plyth-tenant");
    write(tree, "chains", {{"schema.yaml", "name: Schema"}});
    write(tree, "tenants", {{"a.yaml", "id: a\nhostnames: [a]\nsupported_chains: [schema]"}});
    auto reg = NewTenantRegistry(tree.Path("chains"));
    ASSERT_TRUE(reg->Load(tree.Path("tenants")));
    auto chains = reg->ChainsForTenant("a");
    ASSERT_TRUE(chains);
    ASSERT_EQ(chains->size(), 1u);
    EXPECT_EQ((*chains)[0]->Name, "Schema");
}

TEST(TenantRegistryLoad, TakesAnEmptyDirectoryAsTheWorkingOne) {
    support::TempDir tree("plyth-tenant");
    write(tree, "chains", {{"ethereum.yaml", kEthereum}});
    write(tree, "tenants", {{"a.yaml", kAcme}});
    const fs::path before = fs::current_path();
    fs::current_path(tree.Path("chains"));
    auto loaded = NewTenantRegistry("")->Load(tree.Path("tenants"));
    fs::current_path(before);
    EXPECT_TRUE(loaded) << loaded.error().Message();
}

class LoadedRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        write(tree_, "chains",
              {{"ethereum.yaml",
                "chain_id: 1\nname: Ethereum\nassets:\n  - {ticker: ETH, decimals: 18, "
                "wrapper: {symbol: pETH}}\n  - {ticker: USDC, decimals: 6, wrapper: "
                "{symbol: pUSDC}}\n"},
               {"opnet.yaml",
                "chain_id: 4200\nname: OP_NET\nassets:\n  - {ticker: BTC, decimals: 8, "
                "wrapper: {symbol: pBTC}}\n"},
               {"bare.yaml", "chain_id: 7\nname: Bare\n"},
               {"empty.yaml", "chain_id: 8\nname: Empty\nassets: []\n"}});
        write(tree_, "tenants",
              {{"a.yaml",
                "id: acme\nhostnames: [Bridge.Acme.IO, shared.example, 'api.acme.io:8443', "
                "BÜCHER.Acme.IO]\n"
                "supported_chains: [opnet, ethereum]\n"},
               {"b.yaml",
                "id: beta\nhostnames: [beta.example, shared.example]\n"
                "supported_chains: [bare, empty, bare]\n"}});
        ASSERT_TRUE(reg_->Load(tree_.Path("tenants")));
    }
    support::TempDir tree_{"plyth-tenant"};
    std::shared_ptr<TenantRegistry> reg_ = NewTenantRegistry(tree_.Path("chains"));
};

TEST_F(LoadedRegistry, FindsTenantsByHostname) {
    struct Case {
        const char* host;
        const char* wantID;  // empty: not found, with wantErr
        const char* wantErr;
    };
    // clang-format off
    const Case cases[] = {
        {"bridge.acme.io",        "acme", ""},
        {"BRIDGE.acme.io",        "acme", ""},
        {"Bridge.Acme.IO:8080",   "acme", ""},
        {"bridge.acme.io:",       "acme", ""},
        {"shared.example",        "beta", ""},  // the later file wins the host
        {"bücher.acme.io",        "acme", ""},
        {"BÜCHER.ACME.IO:8080",   "acme", ""},
        {"b\xfc" "cher.acme.io",  "",     "no tenant for hostname \"b\xef\xbf\xbd" "cher.acme.io\""},
        {"api.acme.io:8443",      "",     "no tenant for hostname \"api.acme.io\""},
        {"[::1]:8090",            "",     "no tenant for hostname \"[\""},
        {"",                      "",     "no tenant for hostname \"\""},
        {"Unknown.Example:80",    "",     "no tenant for hostname \"unknown.example\""},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto t = reg_->TenantForHostname(c.host);
        if (*c.wantID) {
            ASSERT_TRUE(t) << t.error().Message();
            EXPECT_EQ((*t)->ID, c.wantID);
        } else {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().Message(), c.wantErr);
        }
    }
}

TEST_F(LoadedRegistry, ListsChainsAndAssetsInSupportedChainsOrder) {
    auto chains = reg_->ChainsForTenant("acme");
    ASSERT_TRUE(chains);
    ASSERT_EQ(chains->size(), 2u);
    EXPECT_EQ((*chains)[0]->Name, "OP_NET");
    EXPECT_EQ((*chains)[1]->Name, "Ethereum");

    auto assets = reg_->AssetsForTenant("acme");
    ASSERT_TRUE(assets);
    std::vector<std::string> rows;
    for (const TenantAsset& a : *assets) {
        rows.push_back(
            fmt::format("{} {} {} {} {}", a.ChainID, a.ChainName, a.Ticker, a.Decimals, a.Wrapper));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"4200 OP_NET BTC 8 pBTC", "1 Ethereum ETH 18 pETH",
                                              "1 Ethereum USDC 6 pUSDC"}));
}

TEST_F(LoadedRegistry, GivesNoAssetsForChainsWithout) {
    auto chains = reg_->ChainsForTenant("beta");
    ASSERT_TRUE(chains);
    ASSERT_EQ(chains->size(), 3u);  // a chain listed twice comes twice
    EXPECT_EQ((*chains)[2], (*chains)[0]);
    auto assets = reg_->AssetsForTenant("beta");
    ASSERT_TRUE(assets);
    EXPECT_TRUE(assets->empty());
}

TEST_F(LoadedRegistry, RefusesUnknownTenants) {
    auto chains = reg_->ChainsForTenant("nope");
    ASSERT_FALSE(chains);
    EXPECT_EQ(chains.error().Message(), "unknown tenant \"nope\"");
    auto assets = reg_->AssetsForTenant("nope");
    ASSERT_FALSE(assets);
    EXPECT_EQ(assets.error().Message(), "unknown tenant \"nope\"");
}

TEST_F(LoadedRegistry, ListsAllTenantsOnce) {
    std::vector<std::string> ids;
    for (const auto& t : reg_->AllTenants())
        ids.push_back(t->ID);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"acme", "beta"}));
}

}  // namespace
}  // namespace tenant
