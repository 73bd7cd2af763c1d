#include <gtest/gtest.h>

#include <optional>
#include <variant>

#include "cosign/control.h"
#include "cosign/plan.h"
#include "cosign/pool.h"
#include "link/session_control.h"

namespace {

base::Hash32 digestWithStart(std::uint8_t first) {
    base::Hash32 d{};
    d[7] = first;  // the rotation reads the first eight bytes
    return d;
}

struct PlanCase {
    const char* name;
    std::uint8_t start;
    std::vector<int> up;
    int leader;
    std::vector<int> signers;
};

TEST(CosignPlan, RotatesFromTheDigestOverThePartiesUp) {
    // clang-format off
    const PlanCase cases[] = {
        {"all up, start 0",         0, {0, 1, 2}, 0, {0, 1}},
        {"all up, start 2 wraps",   2, {0, 1, 2}, 2, {0, 2}},
        {"start party down",        1, {0, 2},    2, {0, 2}},
        {"five, start 4",           4, {0, 1, 2, 3, 4}, 4, {0, 1, 4}},
        {"five, two down",          1, {0, 3, 4}, 3, {0, 3, 4}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = c.up.size() > 3 || c.up.back() > 2 ? 5 : 3;
        const int t = n == 5 ? 3 : 2;
        auto p = cosign::PlanFor(digestWithStart(c.start), n, t, c.up);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->Leader, c.leader);
        EXPECT_EQ(p->Signers, c.signers);
        // Every set a digest can fall on is one the pool prepares.
        const auto windows = cosign::WindowSets(c.up, t);
        EXPECT_NE(std::find(windows.begin(), windows.end(), p->Signers), windows.end());
    }
    EXPECT_FALSE(cosign::PlanFor(digestWithStart(0), 3, 2, {1}));
}

TEST(CosignPlan, SessionIDsTellAttemptsAndSetsApart) {
    const base::Bytes key{1, 2, 3};
    const base::Hash32 d = digestWithStart(1);
    const auto a = cosign::SigningSessionID(key, d, {0, 1}, 0);
    EXPECT_EQ(a, cosign::SigningSessionID(key, d, {0, 1}, 0));
    EXPECT_NE(a, cosign::SigningSessionID(key, d, {0, 1}, 1));
    EXPECT_NE(a, cosign::SigningSessionID(key, d, {0, 2}, 0));
    EXPECT_NE(a, cosign::SigningSessionID(base::Bytes{1, 2, 4}, d, {0, 1}, 0));
    EXPECT_NE(a, cosign::SigningSessionID(key, digestWithStart(2), {0, 1}, 0));
}

TEST(CosignControl, RoundTripsAndRefusesMalformedFrames) {
    const cosign::Control frames[] = {
        cosign::Propose{digestWithStart(3), 7, {0, 2, 4}, {9, 9}},
        cosign::Leave{},
        cosign::SignatureNotice{digestWithStart(1), base::Bytes(65, 5)},
        cosign::PresignOpen{{1, 2}, base::Bytes(16, 1)},
        cosign::BackingProposal{base::Bytes(128, 3)},
        cosign::Relayed{digestWithStart(4), 5, 6, "0xabc"},
        cosign::DigestDerived{digestWithStart(5)},
    };
    for (const auto& f : frames) {
        const base::Bytes enc = cosign::EncodeControl(f);
        auto dec = cosign::DecodeControl(enc);
        ASSERT_TRUE(dec) << dec.error().Message();
        EXPECT_EQ(cosign::EncodeControl(*dec), enc);
        base::Bytes longer = enc;
        longer.push_back(0);
        EXPECT_FALSE(cosign::DecodeControl(longer));
        if (enc.size() > 1) {
            EXPECT_FALSE(cosign::DecodeControl(base::ByteView(enc).first(enc.size() - 1)));
        }
    }
    // Signers out of order or repeated would let one index count twice.
    base::Bytes unsorted = cosign::EncodeControl(cosign::PresignOpen{{1, 2}, {}});
    std::swap(unsorted[3], unsorted[5]);
    EXPECT_FALSE(cosign::DecodeControl(unsorted));
    EXPECT_FALSE(cosign::DecodeControl(cosign::EncodeControl(cosign::PresignOpen{{1, 1}, {}})));
    EXPECT_FALSE(cosign::DecodeControl(base::Bytes{0x7f}));
}

TEST(CosignControl, LeavesAsTheLinkSessionControlAndReadsNoOther) {
    using links::SessionControl;
    EXPECT_EQ(cosign::EncodeControl(cosign::Leave{}),
              links::EncodeSessionControl(SessionControl::kLeave));
    EXPECT_FALSE(cosign::DecodeControl(links::EncodeSessionControl(SessionControl::kDone)));
    const cosign::Control others[] = {
        cosign::Propose{digestWithStart(3), 7, {0, 2}, {}},
        cosign::SignatureNotice{digestWithStart(1), {}},
        cosign::PresignOpen{{1, 2}, {}},
        cosign::BackingProposal{{}},
        cosign::Relayed{digestWithStart(4), 5, 6, ""},
        cosign::DigestDerived{digestWithStart(5)},
    };
    for (const auto& c : others)
        EXPECT_FALSE(links::DecodeSessionControl(cosign::EncodeControl(c)));
}

threshold::cmp::Presignature marked(int mark) {
    threshold::cmp::Presignature p;
    p.SessionID = base::Bytes{static_cast<std::uint8_t>(mark)};
    return p;
}

TEST(CosignPool, HandsEachPresignatureOutOnce) {
    cosign::PresignPool pool(2);
    const std::vector<int> set{0, 1};
    ASSERT_TRUE(pool.Put(set, {1}, marked(1)));
    ASSERT_TRUE(pool.Put(set, {2}, marked(2)));
    ASSERT_TRUE(pool.Put(set, {3}, marked(3)));  // over the limit: the oldest goes
    EXPECT_EQ(pool.Size(set), 2u);
    // A leader that reuses an id gets nothing replaced: the first part under it stays.
    EXPECT_FALSE(pool.Put(set, {3}, marked(9)));
    EXPECT_TRUE(pool.Holds(set, {3}));
    EXPECT_FALSE(pool.Holds(set, {1}));
    EXPECT_EQ(pool.Size(set), 2u);
    EXPECT_FALSE(pool.Take(set, {1}));
    auto byID = pool.Take(set, {3});
    ASSERT_TRUE(byID);
    EXPECT_EQ(byID->SessionID, base::Bytes{3});
    EXPECT_FALSE(pool.Take(set, {3}));
    EXPECT_FALSE(pool.Take({0, 2}, {2}));  // another set's parts are apart
    auto oldest = pool.TakeOldest(set);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->first, base::Bytes{2});
    EXPECT_FALSE(pool.TakeOldest(set));
}

// The driver learns of every part taken, by id (a member joining) as by age (a leader), and
// of nothing else.
TEST(CosignPool, TellsOfEveryPartTaken) {
    cosign::PresignPool pool(4);
    int told = 0;
    pool.OnTake([&] { ++told; });
    const std::vector<int> set{0, 2};
    ASSERT_TRUE(pool.Put(set, {1}, marked(1)));
    ASSERT_TRUE(pool.Put(set, {2}, marked(2)));
    EXPECT_EQ(told, 0);
    ASSERT_TRUE(pool.Take(set, {2}));
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(pool.Take(set, {2}));
    EXPECT_FALSE(pool.Take({0, 1}, {1}));
    EXPECT_EQ(told, 1);
    ASSERT_TRUE(pool.TakeOldest(set));
    EXPECT_EQ(told, 2);
    EXPECT_FALSE(pool.TakeOldest(set));
    EXPECT_EQ(told, 2);
}

}  // namespace
