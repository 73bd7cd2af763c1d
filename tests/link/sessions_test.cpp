#include "link/sessions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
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

// One peer floods what it may; the sessions hold at most its quota, another peer's frames and
// sessions are untouched, and nobody is blamed.
struct FloodCase {
    const char* name;
    std::function<void(Sessions&)> flood;  // from party 2; "open" and "open-k" are open already
    bool dropsSome;
};

base::Bytes junk(std::size_t size) {
    return base::Bytes(size, 0x5a);
}

void deliverEach(Sessions& s, int count, std::string_view prefix, std::size_t size, int frames) {
    for (int k = 0; k < count; ++k) {
        for (int f = 0; f < frames; ++f)
            s.Deliver(2, id(std::string(prefix) + std::to_string(k)), junk(size));
    }
}

TEST(LinkSessions, HoldsAtMostEachSendersQuota) {
    constexpr std::size_t kBig = kMaxFrameBody;
    // clang-format off
    const FloodCase cases[] = {
        {"many unopened sessions",      [](Sessions& s) { deliverEach(s, 300, "u", 1, 1); },      true},
        {"leaves for unopened sessions",
         [](Sessions& s) {
             for (int k = 0; k < 300; ++k)
                 s.PeerLeft(2, id("l" + std::to_string(k)));
         },                                                                                       true},
        {"largest frames, unopened",    [](Sessions& s) { deliverEach(s, 20, "b", kBig, 1); },    true},
        {"many frames in one session",  [](Sessions& s) { deliverEach(s, 1, "f", 1024, 100); },   true},
        {"more than a round, open",     [](Sessions& s) { deliverEach(s, 1, "open", kBig, 50); }, true},
        {"largest frames, every open session",
         [](Sessions& s) { deliverEach(s, 10, "open-", kBig, Sessions::kMaxQueued); },            true},
        {"what a round needs",          [](Sessions& s) { deliverEach(s, 4, "r", 1 << 20, 1); },  false},
    };
    // clang-format on
    const auto& ctx = base::Context::Background();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sessions s(support::kHangLimit);
        const auto until = Sessions::Clock::now() + support::kHangLimit;
        s.Open(id("open"), until, support::kHangLimit);
        for (int k = 0; k < 10; ++k)
            s.Open(id("open-" + std::to_string(k)), until, support::kHangLimit);
        c.flood(s);
        const Sessions::Held h = s.HeldBy(2);
        EXPECT_LE(h.WaitingSessions, Sessions::kMaxWaitingSessions);
        EXPECT_LE(h.WaitingBytes, Sessions::kMaxWaitingBytes);
        EXPECT_LE(h.Bytes, Sessions::kMaxHeldBytes);
        EXPECT_EQ(h.Dropped > 0, c.dropsSome) << h.Dropped << " dropped";

        // Party 1's frames, for a session not yet open and for an open one, all arrive.
        s.Deliver(1, id("late"), {1});
        s.Deliver(1, id("open"), {2});
        s.Open(id("late"), until, support::kHangLimit);
        EXPECT_EQ(s.Receive(ctx, id("late"), 1).value(), base::Bytes{1});
        EXPECT_EQ(s.Receive(ctx, id("open"), 1).value(), base::Bytes{2});
        EXPECT_EQ(s.HeldBy(1).Dropped, 0u);
        EXPECT_TRUE(s.Faulty(id("late")).empty());
        EXPECT_TRUE(s.Faulty(id("open")).empty());
    }
}

// What a sender held is its own again once its sessions are read, closed or dropped: a busy
// honest peer never runs into a quota its old sessions used up.
TEST(LinkSessions, GivesBackASendersQuotaWithItsSessions) {
    Sessions s(support::kHangLimit);
    const auto until = Sessions::Clock::now() + support::kHangLimit;
    deliverEach(s, static_cast<int>(Sessions::kMaxWaitingSessions), "w", 1000, 2);
    EXPECT_EQ(s.HeldBy(2).WaitingSessions, Sessions::kMaxWaitingSessions);
    s.Deliver(2, id("over"), {1});
    EXPECT_EQ(s.HeldBy(2).Dropped, 1u);

    // Opened, the frames count as queued, no longer as waiting; read, they count for nothing.
    s.Open(id("w0"), until, support::kHangLimit);
    const Sessions::Held opened = s.HeldBy(2);
    EXPECT_EQ(opened.WaitingSessions, Sessions::kMaxWaitingSessions - 1);
    EXPECT_EQ(opened.Frames, 2 * Sessions::kMaxWaitingSessions);
    EXPECT_EQ(opened.Bytes - opened.WaitingBytes, 2 * (1000 + Sessions::kFrameOverhead));
    const auto& ctx = base::Context::Background();
    ASSERT_TRUE(s.Receive(ctx, id("w0"), 2));
    ASSERT_TRUE(s.Receive(ctx, id("w0"), 2));
    EXPECT_EQ(s.HeldBy(2).Bytes, s.HeldBy(2).WaitingBytes);

    for (std::size_t k = 0; k < Sessions::kMaxWaitingSessions; ++k) {
        const base::Bytes sid = id("w" + std::to_string(k));
        if (k % 2 == 1) s.Open(sid, until, support::kHangLimit);
        s.Close(sid);
    }
    const Sessions::Held h = s.HeldBy(2);
    EXPECT_EQ(h.WaitingSessions, 0u);
    EXPECT_EQ(h.WaitingBytes, 0u);
    EXPECT_EQ(h.Frames, 0u);
    EXPECT_EQ(h.Bytes, 0u);
    s.Deliver(2, id("again"), {1});
    EXPECT_EQ(s.HeldBy(2).Frames, 1u);

    // Unopened sessions past their retention go, and their quota with them.
    Sessions brief(0ms);
    deliverEach(brief, static_cast<int>(Sessions::kMaxWaitingSessions), "w", 1, 1);
    brief.Deliver(2, id("next"), {1});
    EXPECT_EQ(brief.HeldBy(2).WaitingSessions, 1u);
    EXPECT_EQ(brief.HeldBy(2).Dropped, 0u);
}

// A session's first message waited for apart from its receives: how an invitation that never
// starts ends within a round.
TEST(LinkSessions, AwaitsAPartysFirstMessage) {
    Sessions s(support::kHangLimit);
    const auto& ctx = base::Context::Background();
    const auto until = Sessions::Clock::now() + support::kHangLimit;
    s.Open(id("k"), until, support::kHangLimit);
    EXPECT_FALSE(s.Await(ctx, id("k"), 1, Sessions::Clock::now() + 20ms)) << "nothing came";
    EXPECT_FALSE(s.Await(ctx, id("closed"), 1, until));
    s.Deliver(1, id("k"), {3});
    EXPECT_TRUE(s.Await(ctx, id("k"), 1, until));
    EXPECT_EQ(s.Receive(ctx, id("k"), 1).value(), base::Bytes{3}) << "await takes nothing";
    s.PeerLeft(2, id("k"));
    EXPECT_FALSE(s.Await(ctx, id("k"), 2, until));
}

}  // namespace
}  // namespace links
