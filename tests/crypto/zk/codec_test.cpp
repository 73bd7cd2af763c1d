#include "crypto/zk/codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crypto/paillier/params.h"
#include "crypto/zk/mod.h"
#include "crypto/zk/prm.h"
#include "crypto/zk/sch.h"
#include "crypto/zk/sigma_internal.h"
#include "support/hex.h"
#include "support/paillier_fixtures.h"

namespace crypto::zk {
namespace {

using bn::Int;

// A proof of two fields: an integer of at most 12 bits, then a point.
struct Read {
    Int I;
    Point P;
};

base::Result<Read> read(base::ByteView data) {
    ProofReader r(data, ProofKind::kEnc);
    Read out{r.Int("i", 12), r.Point("p")};
    if (auto ok = r.Finish(); !ok) return base::Fail(std::move(ok.error()));
    return out;
}

// The repeated proofs' fields: a count that must be 2, then a bit.
base::Result<bool> readCounted(base::ByteView data) {
    ProofReader r(data, ProofKind::kMod);
    r.Count("n", 2);
    const bool b = r.Bit("b");
    if (auto ok = r.Finish(); !ok) return base::Fail(std::move(ok.error()));
    return b;
}

std::string pointHex() {
    const auto enc = Point::Generator().Encode();
    return base::HexEncode(enc);
}

TEST(ProofCodec, WritesWhatItReadsBack) {
    for (const Int& v : {Int(), Int::FromI64(-1), Int::FromU64(0xabc), Int::FromI64(-0xfff)}) {
        SCOPED_TRACE(v.Hex());
        ProofWriter w(ProofKind::kEnc);
        w.Int(v);
        w.Point(Point::Generator());
        const base::Bytes enc = std::move(w).Finish();
        auto back = read(enc);
        ASSERT_TRUE(back.has_value()) << back.error().Message();
        EXPECT_EQ(back->I, v);
        EXPECT_EQ(back->P, Point::Generator());
    }
    ProofWriter w(ProofKind::kEnc);
    w.Int(Int::FromI64(-0x1234));
    EXPECT_EQ(base::HexEncode(std::move(w).Finish()),
              "0205"
              "01"
              "00000002"
              "1234");
    ProofWriter c(ProofKind::kMod);
    c.Count(2);
    c.Bit(true);
    const base::Bytes counted = std::move(c).Finish();
    EXPECT_EQ(base::HexEncode(counted),
              "0202"
              "00000002"
              "01");
    auto back = readCounted(counted);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_TRUE(*back);
}

struct DecodeCase {
    const char* name;
    std::string hex;
    const char* want;
};

TEST(ProofCodec, RefusesEveryOtherEncoding) {
    const std::string g = pointHex();
    std::string notOnCurve = "02" + std::string(64, '0');
    // clang-format off
    const DecodeCase cs[] = {
        {"empty",              "",                               "truncated header"},
        {"another kind",       "0206 00 00000000" + g,           "proof of kind 6, want 5"},
        {"truncated length",   "0205 00 0000",                   "i: truncated"},
        {"sign byte 2",        "0205 02 00000001 01" + g,        "i: sign byte not 0 or 1"},
        {"more bytes than 12 bits take", "0205 00 00000003 010000" + g, "i: too long"},
        {"13 bits",            "0205 00 00000002 1fff" + g,      "i: too long"},
        {"huge length",        "0205 00 ffffffff 01",            "i: too long"},
        {"truncated value",    "0205 00 00000002 01",            "i: truncated"},
        {"leading zero",       "0205 00 00000002 0001" + g,      "i: leading zero byte"},
        {"negative zero",      "0205 01 00000000" + g,           "i: negative zero"},
        {"truncated point",    "0205 00 00000000 02",            "p: truncated"},
        {"no curve point",     "0205 00 00000000" + notOnCurve,  "p: not a curve point"},
        {"trailing byte",      "0205 00 00000000" + g + "00",    "trailing bytes"},
    };
    const DecodeCase counted[] = {
        {"truncated count",    "0202 000000",                    "n: truncated"},
        {"one short",          "0202 00000001 01",               "n: 1, want 2"},
        {"one extra",          "0202 00000003 01",               "n: 3, want 2"},
        {"no bit",             "0202 00000002",                  "b: truncated"},
        {"bit 2",              "0202 00000002 02",               "b: not 0 or 1"},
        {"trailing byte",      "0202 00000002 00 00",            "trailing bytes"},
    };
    // clang-format on
    for (const auto& c : cs) {
        SCOPED_TRACE(c.name);
        auto r = read(support::SpacedHex(c.hex));
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().Is(ErrInvalidProof));
        EXPECT_EQ(r.error().Message(), std::string(c.want) + ": invalid proof encoding");
    }
    // clang-format off
    const DecodeCase versions[] = {
        {"version 1, before the wider ε", "0105 00 00000000" + g, "version 1, want 2"},
        {"version 3",                      "0305 00 00000000" + g, "version 3, want 2"},
    };
    // clang-format on
    for (const auto& c : versions) {
        SCOPED_TRACE(c.name);
        auto r = read(support::SpacedHex(c.hex));
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().Is(ErrProofVersion));
        EXPECT_TRUE(r.error().Is(ErrInvalidProof));
        EXPECT_EQ(r.error().Message(), std::string(c.want) + ": proof encoding of another version");
    }
    for (const auto& c : counted) {
        SCOPED_TRACE(c.name);
        auto r = readCounted(support::SpacedHex(c.hex));
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().Is(ErrInvalidProof));
        EXPECT_EQ(r.error().Message(), std::string(c.want) + ": invalid proof encoding");
    }
}

// Callers tell errors apart by identity: every proof's refusal is the one ErrProofRejected,
// every bad encoding the one ErrInvalidProof, whichever proof family made it.
TEST(ProofCodec, OneValuePerError) {
    EXPECT_FALSE(ErrProofRejected.Is(ErrInvalidProof));
    EXPECT_FALSE(ErrInvalidStatement.Is(ErrProofRejected));
    EXPECT_TRUE(sigma::Reject("z1 out of range").error().Is(ErrProofRejected));
    EXPECT_TRUE(sigma::Invalid("K not in Z*_N0^2").error().Is(ErrInvalidStatement));
    const ProofContext ctx{{}, 1, nullptr};
    const SchProof bad{Point::Generator(), paillier::CurveOrder()};
    auto r = VerifySch(ctx, Point::Generator(), bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrProofRejected));
    const base::Bytes fac = ProofWriter(ProofKind::kFac).Finish();
    auto d = DecodeSchProof(fac);
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().Is(ErrInvalidProof));
}

// Proofs with random values of the right shapes: the codec does not care whether they verify.
ModProof randomModProof() {
    const Int bound = Int::Pow2(paillier::kModulusBits);
    ModProof p{bn::RandomPublicBelow(bound), {}};
    for (int i = 0; i < paillier::kRepetitions; ++i) {
        p.Rounds.push_back(
            {bn::RandomPublicBelow(bound), i % 2 == 0, i % 3 == 0, bn::RandomPublicBelow(bound)});
    }
    return p;
}

TEST(ProofCodec, ProofsRoundTrip) {
    const ModProof mod = randomModProof();
    auto modBack = DecodeModProof(mod.Encode());
    ASSERT_TRUE(modBack.has_value());
    EXPECT_EQ(modBack->Encode(), mod.Encode());
    EXPECT_EQ(modBack->Rounds[3].X, mod.Rounds[3].X);
    EXPECT_EQ(modBack->Rounds[3].B, mod.Rounds[3].B);

    PrmProof prm;
    for (int i = 0; i < paillier::kRepetitions; ++i) {
        prm.Rounds.push_back({bn::RandomPublicBelow(Int::Pow2(3072)), Int::FromU64(i)});
    }
    auto prmBack = DecodePrmProof(prm.Encode());
    ASSERT_TRUE(prmBack.has_value());
    EXPECT_EQ(prmBack->Encode(), prm.Encode());

    const SchProof sch{Point::Generator(), paillier::CurveOrder() - Int::FromU64(1)};
    auto schBack = DecodeSchProof(sch.Encode());
    ASSERT_TRUE(schBack.has_value());
    EXPECT_EQ(schBack->A, sch.A);
    EXPECT_EQ(schBack->Z, sch.Z);
}

TEST(ProofCodec, RefusesAllButTheOneEncoding) {
    const SchProof sch{Point::Generator(), Int::FromU64(0x0102)};
    const base::Bytes good = sch.Encode();
    // 02 01 ‖ 33-byte point ‖ sign 00 ‖ length 00000002 ‖ 0102
    ASSERT_EQ(base::HexEncode(base::ByteView(good).subspan(35)),
              "00"
              "00000002"
              "0102");
    struct Case {
        const char* name;
        std::function<void(base::Bytes&)> mutate;
    };
    const Case cases[] = {
        {"empty", [](base::Bytes& b) { b.clear(); }},
        {"the version before", [](base::Bytes& b) { b[0] = 1; }},
        {"other kind", [](base::Bytes& b) { b[1] = static_cast<std::uint8_t>(ProofKind::kMod); }},
        {"point prefix", [](base::Bytes& b) { b[2] = 0x04; }},
        {"point off the curve",
         [](base::Bytes& b) { std::fill(b.begin() + 3, b.begin() + 35, 0); }},
        {"sign byte 2", [](base::Bytes& b) { b[35] = 2; }},
        {"leading zero byte",
         [](base::Bytes& b) {
             b[39] = 3;
             b.insert(b.begin() + 40, 0);
         }},
        {"negative zero",
         [](base::Bytes& b) {
             b.resize(40);
             b[35] = 1;
             b[39] = 0;
         }},
        {"integer too long",
         [](base::Bytes& b) {
             b[39] = 33;
             b.resize(40 + 33, 0xff);
         }},
        {"length past the end", [](base::Bytes& b) { b[39] = 3; }},
        {"huge length", [](base::Bytes& b) { b[36] = 0xff; }},
        {"trailing byte", [](base::Bytes& b) { b.push_back(0); }},
        {"truncated", [](base::Bytes& b) { b.pop_back(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::Bytes b = good;
        c.mutate(b);
        auto got = DecodeSchProof(b);
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().Is(ErrInvalidProof)) << got.error().Message();
    }
}

TEST(ProofCodec, RepeatedProofsHaveTheirFixedCountAndBits) {
    const base::Bytes good = randomModProof().Encode();
    // The count follows the header and w.
    const std::size_t w = 2 + 5 + (good[3] << 24 | good[4] << 16 | good[5] << 8 | good[6]);
    struct Case {
        const char* name;
        std::function<void(base::Bytes&)> mutate;
    };
    const Case cases[] = {
        {"one round short", [&](base::Bytes& b) { b[w + 3] -= 1; }},
        {"one round extra", [&](base::Bytes& b) { b[w + 3] += 1; }},
        {"bit 2",
         [&](base::Bytes& b) {
             const std::size_t x = w + 4 + 5 + (b[w + 6] << 16 | b[w + 7] << 8 | b[w + 8]);
             b[x] = 2;
         }},
        {"last round cut", [](base::Bytes& b) { b.erase(b.end() - 10, b.end()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::Bytes b = good;
        c.mutate(b);
        auto got = DecodeModProof(b);
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().Is(ErrInvalidProof)) << got.error().Message();
    }
    EXPECT_FALSE(DecodePrmProof(good).has_value());
}

}  // namespace
}  // namespace crypto::zk
