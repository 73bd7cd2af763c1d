#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "base/duration.h"
#include "base/error.h"

namespace base {

// The error of work that stopped because its context was cancelled.
extern const Error ErrCanceled;

// One cancellation signal shared by every task of the process. Cancel() is idempotent and
// safe from any thread; waits wake at once when it is called. Not copyable: tasks share it
// by reference for the life of the process.
class Context {
public:
    using Clock = std::chrono::steady_clock;

    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // A context that is never cancelled, for work that must not be interrupted by shutdown.
    static const Context& Background();

    void Cancel();
    bool Canceled() const { return canceled_.load(std::memory_order_acquire); }

    // Waits until the deadline passes or the context is cancelled; true when cancelled.
    bool WaitUntil(Clock::time_point deadline) const;
    bool WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }
    // Waits for cancellation with no deadline.
    void Wait() const;

    // Runs fn once on cancellation, on the cancelling thread (at once, here, when already
    // cancelled). fn must be quick and must not call back into this context. The id removes
    // it again; removal waits for nothing, so fn may still run concurrently with removal's
    // caller only if Cancel() is running at that moment.
    std::uint64_t OnCancel(std::function<void()> fn) const;
    void RemoveOnCancel(std::uint64_t id) const;

private:
    std::atomic<bool> canceled_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable std::map<std::uint64_t, std::function<void()>> callbacks_;
    mutable std::uint64_t nextID_ = 1;
};

}  // namespace base
