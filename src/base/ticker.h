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
    // Drops the waiting tick when it fell due before `now`, as Take does; else nothing.
    void DropMissed(TimePoint now) {
        if (now > next_) Take(now);
    }

private:
    TimePoint start_;
    Duration period_;
    TimePoint next_;
};

// A periodic timer for one task. The period must be positive.
class Ticker {
public:
    enum class Event { kTick, kCanceled };
    // What becomes of a tick that fell due while the caller was busy: kept (one at most) and
    // returned at once by the next Wait, or dropped, so that the next Wait returns at the next
    // multiple of the period.
    enum class Missed { kKeepOne, kDrop };

    explicit Ticker(Duration period, Missed missed = Missed::kKeepOne);

    // Waits for the next tick or the cancellation of ctx, whichever comes first.
    Event Wait(const Context& ctx);

private:
    TickSchedule schedule_;
    Missed missed_;
};

}  // namespace base
