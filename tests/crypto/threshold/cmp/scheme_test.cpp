#include "crypto/threshold/cmp/scheme.h"

#include <gtest/gtest.h>

#include "crypto/threshold/cmp/cmp_fixtures.h"
#include "crypto/threshold/registry.h"
#include "signer/signer.h"
#include "support/memory_router.h"

namespace {

namespace cmp = threshold::cmp;

TEST(CmpScheme, RegisteredUnderTwoAsCMP) {
    auto s = threshold::GetScheme(threshold::SchemeCMP);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->ID(), threshold::SchemeCMP);
    EXPECT_EQ((*s)->Name(), "CMP");
}

// The scheme signs only with its co-signers (cosign/), never through the registry's signer.
TEST(CmpScheme, WithoutTransportNoSignerIsBuilt) {
    const cmp::Dealt& d = cmptest::Dealing(2, 2);
    auto s = signer::NewThresholdSigner(threshold::SchemeCMP, d.Shares[0], d.GroupKey);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(cmp::ErrNoTransport));
    EXPECT_EQ(s.error().Message(), "signer: create signer: cmp: no transport to the other parties");
}

}  // namespace
