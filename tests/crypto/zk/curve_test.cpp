#include "crypto/zk/curve.h"

#include <gtest/gtest.h>

#include "crypto/paillier/params.h"

namespace crypto::zk {
namespace {

using bn::Int;
using bn::Secret;

TEST(Curve, GroupLawAndConstantTimePathsAgree) {
    const Int& q = paillier::CurveOrder();
    const Point g = Point::Generator();
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const Secret a = bn::RandomBelow(q);
        const Secret b = bn::RandomSymmetric(300);
        const Point ag = Point::BaseMul(a);
        EXPECT_EQ(g.Mul(a), ag);
        EXPECT_EQ(g.Mul(a.Reveal()), ag);
        EXPECT_EQ(ag.Mul(b), ag.Mul(b.Reveal()));
        EXPECT_EQ(Point::BaseMul(bn::Add(a, b)), ag + Point::BaseMul(b));
        EXPECT_TRUE((ag + g.Mul(-a.Reveal())).IsIdentity());
        auto back = Point::Parse(ag.Encode());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, ag);
    }
    EXPECT_TRUE(g.Mul(q).IsIdentity());
    EXPECT_TRUE(Point::BaseMul(Secret::FromPublic(q)).IsIdentity());
    EXPECT_TRUE(g.Mul(Secret()).IsIdentity());
    EXPECT_EQ(Point() + g, g);
    EXPECT_EQ(g.Mul(q + Int::FromU64(1)), g);
}

TEST(Curve, ScalarMulAddAgreesWithBnAndStepsAsideOutsideTheScalars) {
    const Int& q = paillier::CurveOrder();
    auto byBn = [&](const Secret& a, const Int& e, const Secret& x) {
        return bn::ModAdd(a, bn::Mul(e, x), q).Reveal();
    };
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const Secret a = bn::RandomBelow(q), x = bn::RandomBelow(q);
        const Int e = bn::RandomPublicBelow(q);
        auto z = ScalarMulAdd(a, e, x);
        ASSERT_TRUE(z.has_value());
        EXPECT_EQ(z->Reveal(), byBn(a, e, x));
    }
    const Secret one = Secret::FromPublic(Int::FromU64(1));
    const Int two = Int::FromU64(2);
    struct Case {
        const char* name;
        Secret a;
        Int e;
        Secret x;
    };
    const Case outside[] = {
        {"x is 0", one, two, Secret()},
        {"x is q", one, two, Secret::FromPublic(q)},
        {"e is 0", one, Int(), one},
        {"a is 0", Secret(), two, one},
        {"a + e·x is 0", Secret::FromPublic(q - two), two, one},
    };
    for (const Case& c : outside) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ScalarMulAdd(c.a, c.e, c.x).has_value());
    }
}

TEST(Curve, ParseRefusesWhatIsNoPoint) {
    auto enc = Point::Generator().Encode();
    base::Bytes good(enc.begin(), enc.end());
    base::Bytes uncompressed(65, 0);
    base::Bytes badPrefix = good;
    badPrefix[0] = 0x04;
    base::Bytes offCurve(33, 0);
    offCurve[0] = 0x02;  // x = 0: 7 is no square mod p
    base::Bytes xTooBig(33, 0xff);
    xTooBig[0] = 0x02;
    const base::Bytes cases[] = {{},
                                 base::Bytes{0},
                                 uncompressed,
                                 badPrefix,
                                 offCurve,
                                 xTooBig,
                                 base::Bytes(good.begin(), good.end() - 1)};
    for (const auto& c : cases) {
        SCOPED_TRACE(base::HexEncode(c));
        EXPECT_FALSE(Point::Parse(c).has_value());
    }
    EXPECT_TRUE(Point::Parse(good).has_value());
}

}  // namespace
}  // namespace crypto::zk
