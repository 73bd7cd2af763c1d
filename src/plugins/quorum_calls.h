#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace plugins {

// Calls to the endpoints of a quorum, each on a thread of its own, that a poll can stop
// waiting for once enough have answered: a call still running then keeps its endpoint busy
// until it returns, and a busy endpoint is not called again, so that an endpoint that hangs
// holds one thread at most. The destructor cancels the calls still running and waits for them.
// Safe from several threads.
class EndpointCalls {
public:
    using Clock = std::chrono::steady_clock;

    explicit EndpointCalls(std::size_t endpoints) : slots_(endpoints) {}
    ~EndpointCalls();
    EndpointCalls(const EndpointCalls&) = delete;
    EndpointCalls& operator=(const EndpointCalls&) = delete;

    template <class T>
    struct Outcome {
        // None when the call was not waited for, or not made as the endpoint was busy.
        std::optional<base::Result<T>> Got;
        bool Called = false;
        base::Duration Took{};
    };

    // Calls make(i)() for every i of which, all at once, under a context that ctx's
    // cancellation reaches; make runs on the caller's thread and its call must hold what it
    // uses by value (it may outlive this Ask). Returns, indexed by endpoint, once every call
    // has returned, or once the deadline has passed and enough of them have succeeded.
    template <class T>
    std::vector<Outcome<T>> Ask(
        const base::Context& ctx,
        std::span<const std::size_t> which,
        std::size_t enough,
        Clock::time_point deadline,
        const std::function<std::function<base::Result<T>(const base::Context&)>(std::size_t)>&
            make);

private:
    struct Slot {
        std::jthread thread;
        std::shared_ptr<base::Context> ctx;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Whether endpoint i is free for a call, joining its last one when that has returned.
    bool free(std::size_t i);

    std::mutex mu_;  // guards slots_ while calls start
    std::vector<Slot> slots_;
};

template <class T>
std::vector<EndpointCalls::Outcome<T>> EndpointCalls::Ask(
    const base::Context& ctx,
    std::span<const std::size_t> which,
    std::size_t enough,
    Clock::time_point deadline,
    const std::function<std::function<base::Result<T>(const base::Context&)>(std::size_t)>& make) {
    struct Round {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<Outcome<T>> out;
        std::size_t pending = 0;
        std::size_t succeeded = 0;
    };
    auto round = std::make_shared<Round>();
    round->out.resize(slots_.size());
    auto inner = std::make_shared<base::Context>();
    const std::uint64_t link = ctx.OnCancel([inner] { inner->Cancel(); });
    std::unique_lock starting(mu_);
    // Counted before any call starts: the calls count down under round->mu.
    std::vector<std::size_t> calling;
    for (std::size_t i : which) {
        if (!free(i)) continue;
        calling.push_back(i);
        round->out[i].Called = true;
    }
    round->pending = calling.size();
    for (std::size_t i : calling) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        slots_[i] = Slot{std::jthread([round, inner, done, i, call = make(i)] {
                             const auto start = Clock::now();
                             auto got = call(*inner);
                             {
                                 std::lock_guard lock(round->mu);
                                 if (got) ++round->succeeded;
                                 round->out[i].Got = std::move(got);
                                 round->out[i].Took = Clock::now() - start;
                                 --round->pending;
                                 // Before the caller can see the answer: a call it waited
                                 // for never keeps its endpoint busy for the next poll.
                                 done->store(true);
                             }
                             round->cv.notify_all();
                         }),
                         inner, done};
    }
    starting.unlock();
    std::vector<Outcome<T>> out(slots_.size());
    {
        std::unique_lock lock(round->mu);
        auto settled = [&] {
            return round->pending == 0 || (round->succeeded >= enough && Clock::now() >= deadline);
        };
        while (!settled()) {
            if (Clock::now() < deadline) {
                round->cv.wait_until(lock, deadline);
            } else {
                round->cv.wait(lock);
            }
        }
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i].Called = round->out[i].Called;
            if (!round->out[i].Got) continue;
            out[i].Got = std::move(round->out[i].Got);
            out[i].Took = round->out[i].Took;
        }
    }
    ctx.RemoveOnCancel(link);
    return out;
}

}  // namespace plugins
