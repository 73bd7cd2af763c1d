#include "crypto/threshold/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crypto/threshold/interfaces.h"

namespace {

using threshold::SchemeID;

TEST(SchemeID, NamesEveryValue) {
    struct Case {
        int id;
        const char* want;
    };
    // clang-format off
    const Case cases[] = {
        {0, "Unknown"}, {1, "FROST"}, {2, "CMP"}, {3, "BLS"}, {4, "Ringtail"},
        {5, "Unknown"}, {9, "Unknown"}, {255, "Unknown"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(threshold::String(static_cast<SchemeID>(c.id)), c.want);
    }
}

// A scheme that only answers ID() and Name(); the registry asks nothing else.
class NamedScheme final : public threshold::Scheme {
public:
    NamedScheme(SchemeID id, std::string name) : id_(id), name_(std::move(name)) {}
    SchemeID ID() const override { return id_; }
    std::string Name() const override { return name_; }
    int KeyShareSize() const override { return 0; }
    int PublicKeySize() const override { return 0; }
    int SignatureShareSize() const override { return 0; }
    int SignatureSize() const override { return 0; }
    base::Result<std::shared_ptr<const threshold::Aggregator>> NewAggregator(
        std::shared_ptr<const threshold::PublicKey>) const override {
        return base::Failf("unused");
    }
    base::Result<std::unique_ptr<threshold::DKG>> NewDKG(
        const threshold::DKGConfig&) const override {
        return base::Failf("unused");
    }
    base::Result<std::shared_ptr<const threshold::Signer>> NewSigner(
        std::shared_ptr<const threshold::KeyShare>) const override {
        return base::Failf("unused");
    }
    base::Result<std::unique_ptr<threshold::TrustedDealer>> NewTrustedDealer(
        const threshold::DealerConfig&) const override {
        return base::Failf("unused");
    }
    base::Result<std::shared_ptr<const threshold::Verifier>> NewVerifier(
        std::shared_ptr<const threshold::PublicKey>) const override {
        return base::Failf("unused");
    }
    base::Result<std::shared_ptr<const threshold::KeyShare>> ParseKeyShare(
        base::ByteView) const override {
        return base::Failf("unused");
    }
    base::Result<std::shared_ptr<const threshold::PublicKey>> ParsePublicKey(
        base::ByteView) const override {
        return base::Failf("unused");
    }
    base::Result<std::shared_ptr<const threshold::Signature>> ParseSignature(
        base::ByteView) const override {
        return base::Failf("unused");
    }
    base::Result<std::shared_ptr<const threshold::SignatureShare>> ParseSignatureShare(
        base::ByteView) const override {
        return base::Failf("unused");
    }

private:
    SchemeID id_;
    std::string name_;
};

TEST(Registry, LooksUpRegisteredSchemesOnly) {
    threshold::RegisterScheme(std::make_shared<NamedScheme>(threshold::SchemeRingtail, "first"));

    auto got = threshold::GetScheme(threshold::SchemeRingtail);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ((*got)->Name(), "first");

    for (SchemeID id : {threshold::SchemeUnknown, threshold::SchemeCMP, SchemeID{9}}) {
        SCOPED_TRACE(static_cast<int>(id));
        auto missing = threshold::GetScheme(id);
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error().Message(), "threshold: scheme not registered");
        EXPECT_TRUE(missing.error().Is(threshold::ErrSchemeNotFound));
    }
}

TEST(Registry, LookupsRunBesideARegistration) {
    constexpr SchemeID kLate{5};
    std::atomic<int> found{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            // No bound on the tries: a reader that gave up early would fail whenever the
            // registering thread is not scheduled soon enough.
            for (;;) {
                auto s = threshold::GetScheme(kLate);
                if (s.has_value()) {
                    if ((*s)->Name() == "late") found.fetch_add(1);
                    return;
                }
            }
        });
    }
    threshold::RegisterScheme(std::make_shared<NamedScheme>(kLate, "late"));
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(found.load(), 4);
}

TEST(RegistryDeathTest, SecondSchemeUnderOneIdentifierAborts) {
    threshold::RegisterScheme(std::make_shared<NamedScheme>(threshold::SchemeFROST, "first"));
    EXPECT_DEATH(
        threshold::RegisterScheme(std::make_shared<NamedScheme>(threshold::SchemeFROST, "second")),
        "threshold: scheme FROST already registered");
    auto got = threshold::GetScheme(threshold::SchemeFROST);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)->Name(), "first");
}

}  // namespace
