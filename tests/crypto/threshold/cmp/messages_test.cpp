/*
 * Pins the round messages' encodings to bytes written by hand and checks that the decoders accept
 * those bytes and nothing shorter or longer. formCases pairs each encoded message with its
 * expected hex and with a decoder wrapped by reencode, which hides the message type so that one
 * loop can handle them all. The second test feeds the same kind of wrapped decoders messages with
 * a wrong count or header and compares the full error text.
 */
#include "crypto/threshold/cmp/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/hex.h"

// The round messages' byte forms, written out field by field from the form messages.h states:
// parties of different builds must read each other's messages.
namespace {

namespace cmp = threshold::cmp;
namespace zk = crypto::zk;
namespace bn = crypto::bn;

// The secp256k1 generator in compressed form: 02 for an even y, then the 32 bytes of x. That makes
// 33 bytes, hence the length 00000021 in front of it below.
const std::string kG = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// byte is the two hex digits of one byte, so rep("11", 32) gives 64 digits, or 32 bytes.
std::string rep(const char* byte, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += byte;
    return out;
}

// The cases give neighbouring hashes different fill bytes, so that fields written in the wrong
// order change the result.
cmp::Hash filled(std::uint8_t b) {
    cmp::Hash h;
    h.fill(b);
    return h;
}

// Wraps a decoder into a function that decodes and encodes again. M is deduced from the decoder
// passed in, and a decoding error is handed on unchanged, so callers can still test its kind and
// text.
template <typename M>
std::function<base::Result<base::Bytes>(base::ByteView)> reencode(
    base::Result<M> (*decode)(base::ByteView)) {
    return [decode](base::ByteView b) -> base::Result<base::Bytes> {
        auto m = decode(b);
        if (!m) return base::Fail(std::move(m.error()));
        return m->Encode();
    };
}

struct FormCase {
    const char* name;
    base::Bytes encoded;
    std::string wantHex;
    std::function<base::Result<base::Bytes>(base::ByteView)> again;
};

// A message starts with the version and the round, then its fields. Byte strings and integers
// carry a four-byte big-endian length, so 0x100 becomes 00000002 0100, and the integer zero has no
// bytes at all: 00000000. List counts and party indexes take two bytes, as in 0001 0002 for one
// signed part of party 2.
std::vector<FormCase> formCases() {
    const zk::Point g = zk::Point::Generator();
    cmp::KeygenShareMessage share;
    // The share has its full 32 bytes, while the proofs are single bytes: these cases test the
    // form of a message, not whether its proofs hold.
    share.Share = base::SecretBytes::CopyOf(base::Bytes(32, 0x55));
    share.SchProof = {6};
    share.ModProof = {7};
    share.PrmProof = {8};
    share.FacProof = {9};
    share.Echo = filled(0x66);
    // Some members are left empty on purpose of the form: the empty list Received becomes the
    // two-byte count 0000, while the empty byte string MulStar becomes the four-byte length
    // 00000000.
    cmp::IdentifyMessage identify{.H = bn::Int::FromU64(1),
                                  .HHat = bn::Int::FromU64(2),
                                  .Sent = {{bn::Int::FromU64(3),
                                            bn::Int::FromU64(4),
                                            bn::Int::FromU64(5),
                                            bn::Int::FromU64(6),
                                            {7},
                                            {}}},
                                  .Received = {},
                                  .Mul = {8},
                                  .MulStar = {},
                                  .DecDelta = {9},
                                  .DecChi = {10},
                                  .PartSig = {11}};
    return {
        {"presigning round 1",
         cmp::Round1Message{bn::Int::FromU64(0x100), bn::Int::FromU64(5), {0xbb}, {0xaa}}.Encode(),
         "02 01  00000002 0100  00000001 05  00000001 bb  00000001 aa",
         reencode(cmp::DecodeRound1)},
        {"presigning's echo of round 3",
         cmp::PresignEchoMessage{{cmp::SignedPart{2, {1}, {3}}}}.Encode(),
         "02 07  0001  0002 00000001 01  00000001 03", reencode(cmp::DecodePresignEcho)},
        {"signing", cmp::SignMessage{bn::Int::FromU64(0), filled(0x11)}.Encode(),
         "02 04  00000000  00000020 " + rep("11", 32), reencode(cmp::DecodeSign)},
        {"identification, one link sent", identify.Encode(),
         "02 05  00000001 01  00000001 02"
         "  0001  00000001 03  00000001 04  00000001 05  00000001 06  00000001 07  00000000"
         "  0000  00000001 08  00000000  00000001 09  00000001 0a  00000001 0b",
         reencode(cmp::DecodeIdentify)},
        {"ceremony round 1", cmp::KeygenCommitMessage{filled(0x11), filled(0x22), {0x99}}.Encode(),
         "02 11  00000020 " + rep("11", 32) + "  00000020 " + rep("22", 32) + "  00000001 99",
         reencode(cmp::DecodeKeygenCommit)},
        {"ceremony round 2",
         cmp::KeygenDecommitMessage{
             {g, g}, g, filled(0x33), {1, 2}, {3}, {cmp::SignedPart{1, {0x44}, {0x45}}}}
             .Encode(),
         "02 12  0002  00000021 " + kG + "  00000021 " + kG + "  00000021 " + kG + "  00000020 " +
             rep("33", 32) + "  00000002 0102  00000001 03  0001  0001 00000001 44  00000001 45",
         reencode(cmp::DecodeKeygenDecommit)},
        {"ceremony round 3", share.Encode(),
         "02 13  00000020 " + rep("55", 32) +
             "  00000001 06  00000001 07  00000001 08  00000001 09  00000020 " + rep("66", 32),
         reencode(cmp::DecodeKeygenShare)},
        {"ceremony round 4", cmp::KeygenConfirmMessage{filled(0x77)}.Encode(),
         "02 14  00000020 " + rep("77", 32), reencode(cmp::DecodeKeygenConfirm)},
    };
}

TEST(CmpMessages, EncodeToTheirByteFormsAndReadBackAllOfThemOnly) {
    for (const auto& c : formCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.encoded, support::SpacedHex(c.wantHex));
        auto again = c.again(c.encoded);
        ASSERT_TRUE(again) << again.error().Message();
        // Comparing the second encoding with the first shows that decoding lost or changed no
        // field that is encoded.
        EXPECT_EQ(*again, c.encoded);
        // A complete message followed by one more byte must be refused, even though all its fields
        // can be read.
        base::Bytes longer = c.encoded;
        longer.push_back(0);
        auto trailing = c.again(longer);
        ASSERT_FALSE(trailing);
        EXPECT_TRUE(trailing.error().Is(cmp::ErrInvalidMessage));
        // Every proper prefix is tried, from no bytes at all to one byte short, so a cut inside a
        // length, inside a value or between two fields must each give an error.
        for (std::size_t n = 0; n < c.encoded.size(); ++n) {
            auto cut = c.again(base::ByteView(c.encoded).first(n));
            ASSERT_FALSE(cut) << n;
            EXPECT_TRUE(cut.error().Is(cmp::ErrInvalidMessage)) << n;
        }
    }
}

TEST(CmpMessages, RefuseCountsAndHeadersOutOfBounds) {
    const zk::Point g = zk::Point::Generator();
    // Has one coefficient commitment, where the accepted form above has two. Encode does not
    // refuse it, which is what lets the test build the bytes for the decoder.
    const cmp::KeygenDecommitMessage one{{g}, g, filled(0x33), {1}, {2}, {}};
    // 256 still fits a two-byte count, as 0100, so it is the decoder's own limit that must refuse
    // it. The parts are left empty to keep the input small.
    const cmp::KeygenDecommitMessage manyEchoes{
        {g, g}, g, filled(0x33), {1}, {2}, std::vector<cmp::SignedPart>(256, {1, {}, {}})};
    base::Bytes firstVersion =
        cmp::Round1Message{bn::Int::FromU64(1), bn::Int::FromU64(2), {3}, {4}}.Encode();
    // Only the version byte changes; the rest stays a well-formed round 1 message, so the version
    // alone must cause the refusal.
    firstVersion[0] = 1;
    base::Bytes signingAsCeremony = cmp::SignMessage{bn::Int::FromU64(1), filled(0x11)}.Encode();
    base::Bytes ceremonyAsSigning = cmp::KeygenConfirmMessage{filled(0x11)}.Encode();
    // want is the whole message, including the text of the underlying error at its end. Ceremony
    // decoders print the round in hex and the others in decimal, so the ceremony's 0x14 appears as
    // 20 when DecodeSign refuses it.
    struct Case {
        const char* name;
        std::function<base::Result<base::Bytes>(base::ByteView)> decode;
        base::Bytes in;
        std::string want;
    };
    // clang-format off
    const Case cases[] = {
        {"one commitment",  reencode(cmp::DecodeKeygenDecommit), one.Encode(),
         "commitment count: 1 entries: cmp: invalid message encoding"},
        {"256 echoes",      reencode(cmp::DecodeKeygenDecommit), manyEchoes.Encode(),
         "echo: 256 entries: cmp: invalid message encoding"},
        {"signing's round", reencode(cmp::DecodeKeygenConfirm), signingAsCeremony,
         "version 2 round 0x4, want 2 0x14: cmp: invalid message encoding"},
        {"ceremony's round", reencode(cmp::DecodeSign), ceremonyAsSigning,
         "version 2 round 20, want 2 4: cmp: invalid message encoding"},
        {"the first version", reencode(cmp::DecodeRound1), firstVersion,
         "version 1 round 1, want 2 1: cmp: invalid message encoding"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = c.decode(c.in);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Is(cmp::ErrInvalidMessage));
        EXPECT_EQ(got.error().Message(), c.want);
    }
}

}  // namespace
