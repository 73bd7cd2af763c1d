// Drives one plugin through a scripted node: the first byte picks the call (even: a deposit
// poll from the position in the second byte, odd: the backing), the rest is cut at NUL
// bytes into the node's answers in turn. Every event of a successful poll must lie in the
// polled range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/context.h"
#include "fake_node.h"
#include "plugins/plugin.h"

namespace fuzzing {

inline void DrivePlugin(const plugins::ChainPlugin& plugin,
                        const std::uint8_t* data,
                        std::size_t size,
                        bool positionsBounded) {
    if (size < 2) return;
    FakeNode::Get().Script(FakeNode::Split(data + 2, size - 2));
    const auto& ctx = base::Context::Background();
    if (data[0] % 2 == 1) {
        (void)plugin.QueryBacking(ctx);
        return;
    }
    std::uint64_t from = data[1];
    auto poll = plugin.PollDeposits(ctx, from);
    if (!poll) return;
    for (const auto& e : poll->Events) {
        if (!e.Amount) std::abort();
        if (positionsBounded && (e.BlockHeight <= from || e.BlockHeight > poll->NewPos)) {
            std::abort();
        }
    }
}

}  // namespace fuzzing
