#pragma once

#include <chrono>

#include "base/context.h"
#include "base/duration.h"

namespace base {

// When the ticks of a periodic timer fall due: at start + k·period for k = 1, 2, ...
// At most one tick waits to be taken; a tick that falls due while one already waits is
// dropped. Pure bookkeeping, so the rules can be checked without a clock.
class TickSchedule {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    TickSchedule(TimePoint start, Duration period);

    // The instant the waiting tick fell, or will fall, due.
    TimePoint Next() const { return next_; }
    // Takes the waiting tick at `now` (>= Next()); the next one is the first multiple after now.
    void Take(TimePoint now);

private:
    TimePoint start_;
    Duration period_;
    TimePoint next_;
};

// A periodic timer for one task. The period must be positive.
class Ticker {
public:
    enum class Event { kTick, kCanceled };

    explicit Ticker(Duration period);

    // Waits for the next tick or the cancellation of ctx, whichever comes first. A tick that
    // fell due while the caller was busy is returned at once.
    Event Wait(const Context& ctx);

private:
    TickSchedule schedule_;
};

}  // namespace base
