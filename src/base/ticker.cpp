#include "base/ticker.h"

#include "base/log.h"

namespace base {

TickSchedule::TickSchedule(TimePoint start, Duration period)
    : start_(start), period_(period), next_(start + period) {
    // Start-up refuses such periods; reaching here is a programming error.
    if (period.count() <= 0) Panic("ticker: non-positive period");
}

void TickSchedule::Take(TimePoint now) {
    auto elapsed = std::chrono::duration_cast<Duration>(now - start_);
    auto k = elapsed.count() / period_.count() + 1;
    next_ = start_ + period_ * k;
}

Ticker::Ticker(Duration period, Missed missed)
    : schedule_(std::chrono::steady_clock::now(), period), missed_(missed) {}

Ticker::Event Ticker::Wait(const Context& ctx) {
    if (missed_ == Missed::kDrop) schedule_.DropMissed(std::chrono::steady_clock::now());
    if (ctx.WaitUntil(schedule_.Next())) return Event::kCanceled;
    schedule_.Take(std::chrono::steady_clock::now());
    return Event::kTick;
}

}  // namespace base
