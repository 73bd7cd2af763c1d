#include "link/sessions.h"

#include <gtest/gtest.h>

#include <thread>

#include "link/session_control.h"
#include "support/hang_limit.h"

namespace links {
namespace {

using namespace std::chrono_literals;

base::Bytes id(std::string_view s) {
    return base::Bytes(s.begin(), s.end());
}

Frame frame(int from, FrameKind kind, std::string_view session, base::Bytes body) {
    return Frame{.From = from, .Kind = kind, .Session = id(session), .Body = std::move(body)};
}

TEST(LinkSessionControl, DecodesOnlyItsOwnOneByteBodies) {
    struct Case {
        const char* name;
        base::Bytes body;
        std::optional<SessionControl> want;
    };
    // clang-format off
    const Case cases[] = {
        {"leave",                  {0x02},       SessionControl::kLeave},
        {"done",                   {0x08},       SessionControl::kDone},
        {"empty",                  {},           std::nullopt},
        {"a co-signer's proposal", {0x01},       std::nullopt},
        {"unknown type",           {0x7f},       std::nullopt},
        {"trailing byte",          {0x02, 0x00}, std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecodeSessionControl(c.body), c.want);
        if (c.want) {
            EXPECT_EQ(EncodeSessionControl(*c.want), c.body);
        }
    }
}

TEST(LinkSessions, TakesProtocolFramesAndSessionControlsButNothingElse) {
    Sessions s(support::kHangLimit);
    // Frames that arrive before the session opens wait for it.
    Frame early = frame(1, FrameKind::kProtocol, "k", {7});
    ASSERT_TRUE(s.Take(early));
    s.Open(id("k"), Sessions::Clock::now() + support::kHangLimit, support::kHangLimit);
    Frame leave = frame(1, FrameKind::kControl, "k", EncodeSessionControl(SessionControl::kLeave));
    ASSERT_TRUE(s.Take(leave));
    Frame other = frame(2, FrameKind::kControl, "k", {0x01, 0x02});
    EXPECT_FALSE(s.Take(other));
    EXPECT_EQ(other.Body, (base::Bytes{0x01, 0x02})) << "a frame not taken is the caller's";

    // What the party sent before it left is read first; then its receives fail.
    const auto& ctx = base::Context::Background();
    EXPECT_EQ(s.Receive(ctx, id("k"), 1).value(), base::Bytes{7});
    auto gone = s.Receive(ctx, id("k"), 1);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(threshold::cmp::ErrSessionAbandoned));
    EXPECT_TRUE(s.Left(id("k"), 1));
    EXPECT_FALSE(s.Left(id("k"), 2));
}

TEST(LinkSessions, BoundsEachSendersQueue) {
    Sessions s(support::kHangLimit);
    s.Open(id("k"), Sessions::Clock::now() + support::kHangLimit, 10ms);
    for (std::size_t i = 0; i < Sessions::kMaxQueued + 3; ++i) {
        Frame f = frame(1, FrameKind::kProtocol, "k", {static_cast<std::uint8_t>(i)});
        ASSERT_TRUE(s.Take(f));
    }
    Frame fair = frame(2, FrameKind::kProtocol, "k", {0xaa});
    ASSERT_TRUE(s.Take(fair));
    const auto& ctx = base::Context::Background();
    for (std::size_t i = 0; i < Sessions::kMaxQueued; ++i)
        EXPECT_EQ(s.Receive(ctx, id("k"), 1).value(), base::Bytes{static_cast<std::uint8_t>(i)});
    auto flood = s.Receive(ctx, id("k"), 1);
    ASSERT_FALSE(flood);
    EXPECT_TRUE(flood.error().Is(ErrRoundTimeout));
    EXPECT_EQ(s.Receive(ctx, id("k"), 2).value(), base::Bytes{0xaa}) << "one flood starves others";
}

TEST(LinkSessions, WaitsForEveryPeerToBeDone) {
    Sessions s(support::kHangLimit);
    s.Open(id("k"), Sessions::Clock::now() + support::kHangLimit, support::kHangLimit);
    const auto& ctx = base::Context::Background();
    Frame done1 = frame(1, FrameKind::kControl, "k", EncodeSessionControl(SessionControl::kDone));
    ASSERT_TRUE(s.Take(done1));
    // Party 2 never says it: the wait ends at its limit, not before.
    const auto start = Sessions::Clock::now();
    EXPECT_FALSE(s.WaitDone(ctx, id("k"), {1, 2}, start + 50ms));
    EXPECT_GE(Sessions::Clock::now() - start, 50ms);
    // A done in another session counts for nothing here.
    Frame elsewhere =
        frame(2, FrameKind::kControl, "j", EncodeSessionControl(SessionControl::kDone));
    ASSERT_TRUE(s.Take(elsewhere));
    std::thread late([&] {
        Frame done2 =
            frame(2, FrameKind::kControl, "k", EncodeSessionControl(SessionControl::kDone));
        (void)s.Take(done2);
    });
    EXPECT_TRUE(s.WaitDone(ctx, id("k"), {1, 2}, Sessions::Clock::now() + support::kHangLimit));
    late.join();
    // Being done is not leaving: what the party sent is still read.
    Frame msg = frame(1, FrameKind::kProtocol, "k", {5});
    ASSERT_TRUE(s.Take(msg));
    EXPECT_EQ(s.Receive(ctx, id("k"), 1).value(), base::Bytes{5});
}

}  // namespace
}  // namespace links
