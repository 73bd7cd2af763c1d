#include "tenant/manifest_yaml.h"

#include <gtest/gtest.h>

#include <limits>

namespace tenant {
namespace {

TEST(DecodeChainManifest, ReadsEveryField) {
    auto c = DecodeChainManifest(R"(
chain_id: 18446744073709551615
name: Ethereum
class: evm
tier: 1
unknown_key: {nested: [1, 2]}
finality: {mode: probabilistic, confirmations: -3}
assets:
  - ticker: ETH
    decimals: 0x12
    recipient_encoding: hex20
    wrapper: {symbol: pETH, contract: "0xabc", decimals: 18}
  - ticker: USDC
)");
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->ChainID, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(c->Name, "Ethereum");
    EXPECT_EQ(c->Class, "evm");
    EXPECT_EQ(c->Tier, "1");
    EXPECT_EQ(c->Finality.Mode, "probabilistic");
    EXPECT_EQ(c->Finality.Confirmations, -3);
    ASSERT_TRUE(c->Assets);
    ASSERT_EQ(c->Assets->size(), 2u);
    const AssetManifest& eth = (*c->Assets)[0];
    EXPECT_EQ(eth.Ticker, "ETH");
    EXPECT_EQ(eth.Decimals, 18);
    EXPECT_EQ(eth.RecipientEncoding, "hex20");
    EXPECT_EQ(eth.Wrapper.Symbol, "pETH");
    EXPECT_EQ(eth.Wrapper.Contract, "0xabc");
    EXPECT_EQ(eth.Wrapper.Decimals, 18);
    EXPECT_EQ((*c->Assets)[1].Ticker, "USDC");
    EXPECT_EQ((*c->Assets)[1].Wrapper.Symbol, "");
}

TEST(DecodeTenant, KeepsAbsentAndEmptyListsApart) {
    struct Case {
        const char* name;
        const char* yaml;
        bool hostsPresent, chainsPresent, addrsPresent;
    };
    // clang-format off
    const Case cases[] = {
        {"keys missing",      "id: a",                                              false, false, false},
        {"keys null",         "id: a\nhostnames:\nsupported_chains: ~\nplyther_addresses: null",
                                                                                    false, false, false},
        {"keys empty",        "id: a\nhostnames: []\nsupported_chains: []\nplyther_addresses: {}",
                                                                                    true,  true,  true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = DecodeTenant(c.yaml);
        ASSERT_TRUE(t) << t.error().Message();
        EXPECT_EQ(t->Hostnames.has_value(), c.hostsPresent);
        EXPECT_EQ(t->SupportedChains.has_value(), c.chainsPresent);
        EXPECT_EQ(t->PlytherAddresses.has_value(), c.addrsPresent);
        if (c.hostsPresent) {
            EXPECT_TRUE(t->Hostnames->empty());
            EXPECT_TRUE(t->PlytherAddresses->empty());
        }
    }
}

TEST(DecodeTenant, ReadsEveryField) {
    auto t = DecodeTenant(R"(id: acme
name: Acme & Co
hostnames: [Bridge.Acme.io, "acme.local:8080"]
home_chain_id: 96369
supported_chains: [ethereum, opnet]
plyther_addresses: {vorn: "0x01", alt: 0x02}
branding: {logo_url: "https://acme.io/l.png", primary_color: "#ff0000", theme: dark}
features: {swap: yes, yield: false, perps: True}
---
id: second-document-ignored
)");
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->ID, "acme");
    EXPECT_EQ(t->Name, "Acme & Co");
    EXPECT_EQ(*t->Hostnames, (std::vector<std::string>{"Bridge.Acme.io", "acme.local:8080"}));
    EXPECT_EQ(t->HomeChainID, 96369u);
    EXPECT_EQ(*t->SupportedChains, (std::vector<std::string>{"ethereum", "opnet"}));
    EXPECT_EQ(*t->PlytherAddresses,
              (std::map<std::string, std::string>{{"alt", "0x02"}, {"vorn", "0x01"}}));
    EXPECT_EQ(t->Branding.LogoURL, "https://acme.io/l.png");
    EXPECT_EQ(t->Branding.PrimaryColor, "#ff0000");
    EXPECT_EQ(t->Branding.Theme, "dark");
    EXPECT_TRUE(t->Features.Swap);
    EXPECT_FALSE(t->Features.Yield);
    EXPECT_TRUE(t->Features.Perps);
}

TEST(DecodeTenant, EmptyDocumentsAreEmptyRecords) {
    for (const char* yaml : {"", "# only a comment\n", "~", "---\n"}) {
        SCOPED_TRACE(yaml);
        auto t = DecodeTenant(yaml);
        ASSERT_TRUE(t) << t.error().Message();
        EXPECT_EQ(t->ID, "");
        EXPECT_FALSE(t->Hostnames);
    }
}

TEST(DecodeTenant, RejectsValuesOfTheWrongType) {
    struct Case {
        const char* name;
        const char* yaml;
        const char* want;
    };
    // clang-format off
    const Case cases[] = {
        {"text given a mapping", "id: {a: 1}",             "line 1: id: want text, got a mapping"},
        {"list given a scalar",  "hostnames: a.io",        "line 1: hostnames: want a list, got \"a.io\""},
        {"list item a list",     "hostnames:\n  - [a]",    "line 2: hostnames[0]: want text, got a list"},
        {"number given text",    "home_chain_id: abc",     "line 1: home_chain_id: want an unsigned integer, got \"abc\""},
        {"number quoted",        "home_chain_id: \"5\"",   "line 1: home_chain_id: want an unsigned integer, got \"5\""},
        {"number negative",      "home_chain_id: -1",      "line 1: home_chain_id: want an unsigned integer, got \"-1\""},
        {"number too large",     "home_chain_id: 18446744073709551616",
                                                           "line 1: home_chain_id: want an unsigned integer, got \"18446744073709551616\""},
        {"boolean given number", "features:\n  swap: 1",   "line 2: features.swap: want a boolean, got \"1\""},
        {"record given a list",  "branding: [a]",          "line 1: branding: want a mapping, got a list"},
        {"map given a list",     "plyther_addresses: [a]", "line 1: plyther_addresses: want a mapping, got a list"},
        {"document a list",      "- a\n- b",               "line 1: document: want a mapping, got a list"},
        {"key given twice",      "id: a\nid: b",           "line 2: id: key given twice"},
        {"syntax error",         "id: [a",                 "line 1, column 1: end of sequence flow not found"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = DecodeTenant(c.yaml);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().Message(), c.want);
    }
}

TEST(DecodeChainManifest, RejectsIntegersOutOfRange) {
    auto c = DecodeChainManifest("assets:\n  - decimals: 9223372036854775808");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(),
              "line 2: assets[0].decimals: want a 64-bit integer, got \"9223372036854775808\"");
    auto low = DecodeChainManifest("finality: {confirmations: -9223372036854775808}");
    ASSERT_TRUE(low) << low.error().Message();
    EXPECT_EQ(low->Finality.Confirmations, std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace tenant
