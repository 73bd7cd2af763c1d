#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The co-signing layer's own threads. Each runs one job; Stop joins them all, none is
// detached, so a thread's own state (its OpenSSL and big-number caches) is gone before the
// coordinator is. Thread-safe.
namespace cosign {

class Workers {
public:
    // Jobs a peer's message can start (joining sessions, checking backing proposals), at most.
    static constexpr int kMaxJobs = 8;

    // Runs fn on a thread of its own unless kMaxJobs of these run already or Refuse was
    // called; false then.
    bool Spawn(std::function<void()> fn);
    // Runs fn on a thread that Stop joins; false when no thread could be had.
    bool Track(std::function<void()> fn);
    // From now on Spawn starts nothing.
    void Refuse();
    // Refuses new jobs, waits for the Spawn jobs running, then joins every thread.
    void Stop();

private:
    struct Tracked {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    void jobEnded();

    std::mutex mu_;
    std::condition_variable cv_;
    int jobs_ = 0;
    bool refusing_ = false;
    std::mutex threadsMu_;
    std::vector<Tracked> threads_;
};

}  // namespace cosign
