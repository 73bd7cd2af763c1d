// Calls with several in flight at once whose results are taken in the order of a plain loop.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// One worker's call for the index it took. Each worker has a function of its own, so what it
// reuses from call to call (a request's parameters, say) needs no lock.
template <class T>
using FanOutWork = std::function<Result<T>(const Context& ctx, std::uint64_t index)>;

// Calls Work(ctx, i) for i = 0 .. count-1 with up to `concurrency` calls in flight at once, and
// hands each value to take() on the calling thread in ascending order of i: the caller sees
// what a loop over i would give, in the same order. newWorker() makes one work function per
// worker thread and runs on the calling thread.
//
// The first failure in index order ends the run and comes back as it is: the calls below it
// have all been taken by then, and those above it that are still in flight are cancelled
// (through a context of the run's own) and dropped, so the error is the one the loop would
// have stopped at. Cancelling ctx cancels every call in flight. With concurrency 1, or fewer
// than two calls, the loop itself runs on the calling thread with ctx and no thread is made.
// At most four results per worker wait to be taken, so memory does not grow with count.
template <class T>
[[nodiscard]] Result<void> FanOutInOrder(const Context& ctx,
                                         std::uint64_t count,
                                         unsigned concurrency,
                                         const std::function<FanOutWork<T>()>& newWorker,
                                         const std::function<void(T&&)>& take);

// The lowest index whose check failed, and its error.
struct CheckFailure {
    std::uint64_t Index = 0;
    Error Err;
};

// Checks that return nothing, side by side: check(i) for i = 0 .. count-1 on up to
// `concurrency` threads (a caller bounds it by UsableCores()), through FanOutInOrder. The
// outcome is the loop's whatever the schedule: nothing when every check passes, else the lowest
// failing index with its error, all checks below it having passed. Every thread has been joined
// when it returns, on every path; a system that gives fewer threads than asked (or none) leaves
// the checks to those it gave (or to the calling thread). check runs on several threads at
// once, so what it shares it only reads; it is not cancelled, so each check runs to its end.
[[nodiscard]] std::expected<void, CheckFailure> CheckEachInOrder(
    std::uint64_t count,
    unsigned concurrency,
    const std::function<Result<void>(std::uint64_t index)>& check);

namespace fanout_detail {

// What the workers and the taker share, under mu.
template <class T>
struct Run {
    explicit Run(std::uint64_t count, std::size_t window)
        : count(count), results(window), local(std::make_shared<Context>()) {}

    const std::uint64_t count;
    std::mutex mu;
    // Workers wait on slotFree for a result to be taken or the run to stop; the taker waits
    // on arrived for the result it needs next.
    std::condition_variable slotFree;
    std::condition_variable arrived;
    std::vector<std::optional<Result<T>>> results;  // index i in slot i % size
    std::uint64_t next = 0;                         // the next index to hand out
    std::uint64_t taken = 0;                        // results taken so far
    std::uint64_t failedAt = UINT64_MAX;            // lowest failed index so far
    bool stop = false;
    // Cancelled with ctx, or when the run stops at a failure. Shared with ctx's callback,
    // which may still be running while the run ends.
    std::shared_ptr<Context> local;

    // No index at or above the lowest failure is handed out: the run ends there anyway.
    bool Exhausted() const { return next >= std::min(count, failedAt); }

    void Work(FanOutWork<T> call) {
        std::unique_lock lock(mu);
        for (;;) {
            slotFree.wait(lock,
                          [&] { return stop || Exhausted() || next < taken + results.size(); });
            if (stop || Exhausted()) return;
            const std::uint64_t i = next++;
            lock.unlock();
            Result<T> r = call(*local, i);
            lock.lock();
            if (!r) failedAt = std::min(failedAt, i);
            results[i % results.size()].emplace(std::move(r));
            if (i == taken) arrived.notify_one();
        }
    }

    Result<T> AwaitTake(std::uint64_t i) {
        std::unique_lock lock(mu);
        auto& slot = results[i % results.size()];
        arrived.wait(lock, [&] { return slot.has_value(); });
        Result<T> r = std::move(*slot);
        slot.reset();
        taken = i + 1;
        lock.unlock();
        slotFree.notify_one();
        return r;
    }

    void Halt() {
        {
            std::lock_guard lock(mu);
            stop = true;
        }
        slotFree.notify_all();
    }
};

// The plain loop, on the calling thread.
template <class T>
Result<void> Loop(const Context& ctx,
                  std::uint64_t count,
                  FanOutWork<T> call,
                  const std::function<void(T&&)>& take) {
    for (std::uint64_t i = 0; i < count; ++i) {
        Result<T> r = call(ctx, i);
        if (!r) return Fail(std::move(r.error()));
        take(std::move(*r));
    }
    return Ok();
}

}  // namespace fanout_detail

template <class T>
Result<void> FanOutInOrder(const Context& ctx,
                           std::uint64_t count,
                           unsigned concurrency,
                           const std::function<FanOutWork<T>()>& newWorker,
                           const std::function<void(T&&)>& take) {
    const auto workers =
        static_cast<unsigned>(std::min<std::uint64_t>(std::max(concurrency, 1u), count));
    if (workers <= 1) return fanout_detail::Loop(ctx, count, newWorker(), take);

    fanout_detail::Run<T> run(count, std::size_t{4} * workers);
    const std::uint64_t cancelID = ctx.OnCancel([local = run.local] { local->Cancel(); });
    std::vector<std::thread> threads;
    threads.reserve(workers);
    // Ends the run on every path: stops the workers, cancels what is still in flight (nothing
    // once every result is taken) and waits for it.
    struct Join {
        fanout_detail::Run<T>& run;
        const Context& ctx;
        std::uint64_t cancelID;
        std::vector<std::thread>& threads;
        ~Join() {
            run.Halt();
            run.local->Cancel();
            for (auto& t : threads)
                t.join();
            ctx.RemoveOnCancel(cancelID);
        }
    } join{run, ctx, cancelID, threads};

    for (unsigned w = 0; w < workers; ++w) {
        try {
            threads.emplace_back(
                [&run, call = newWorker()]() mutable { run.Work(std::move(call)); });
        } catch (const std::system_error&) {
            break;  // the system gives no more threads: those running carry the run
        }
    }
    if (threads.empty()) return fanout_detail::Loop(ctx, count, newWorker(), take);
    for (std::uint64_t i = 0; i < count; ++i) {
        Result<T> r = run.AwaitTake(i);
        if (!r) return Fail(std::move(r.error()));
        take(std::move(*r));
    }
    return Ok();
}

inline std::expected<void, CheckFailure> CheckEachInOrder(
    std::uint64_t count,
    unsigned concurrency,
    const std::function<Result<void>(std::uint64_t index)>& check) {
    // Each index's error in a slot of its own, so no two threads write one; they are read
    // after the run has joined every thread.
    std::vector<std::optional<Error>> errors(count);
    const Error failed("check failed");
    auto run = FanOutInOrder<bool>(
        Context::Background(), count, concurrency,
        [&]() -> FanOutWork<bool> {
            return [&](const Context&, std::uint64_t i) -> Result<bool> {
                auto ok = check(i);
                if (ok) return true;
                errors[i].emplace(std::move(ok.error()));
                return Fail(failed);
            };
        },
        [](bool&&) {});
    if (run) return {};
    for (std::uint64_t i = 0; i < count; ++i) {
        if (errors[i]) return std::unexpected(CheckFailure{i, std::move(*errors[i])});
    }
    // Only a check's failure stops the run, and it left its error in its slot.
    std::fprintf(stderr, "fan out: a run failed with no check failing\n");
    std::abort();
}

}  // namespace base
