#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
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
    // Jobs of the node's own work that a peer's message starts (joining the session of a
    // deposit this node derived, checking a backing proposal), at most.
    static constexpr int kMaxJobs = 8;
    // Jobs one peer's invitations (the presignings it leads) hold at once. They are counted
    // apart from kMaxJobs, so that no peer's invitations starve the node's own work.
    static constexpr int kMaxPeerJobs = 2;
    // Backing proposals of one peer checked at once: apart from its invitations, so that a
    // leader's presigning never crowds out its backing proposal, and a flood of proposals
    // holds one thread only.
    static constexpr int kMaxPeerBackingJobs = 1;

    // Runs fn on a thread of its own unless kMaxJobs of these run already or Refuse was
    // called; false then.
    bool Spawn(std::function<void()> fn);
    // Runs fn, a job peer asked for, on a thread of its own unless kMaxPeerJobs of peer's run
    // already or Refuse was called; false then.
    bool SpawnFor(int peer, std::function<void()> fn);
    // The same for the check of a backing proposal of peer's, within kMaxPeerBackingJobs.
    bool SpawnBackingFor(int peer, std::function<void()> fn);
    // The jobs of peer's running now.
    int RunningFor(int peer);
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
    // Runs fn on a tracked thread; the job is counted already and ended after fn.
    bool start(std::function<void()> fn, std::function<void()> ended);
    // Runs fn unless peer holds limit jobs in held already.
    bool spawnCounted(std::map<int, int>& held, int peer, int limit, std::function<void()> fn);

    std::mutex mu_;
    std::condition_variable cv_;
    int jobs_ = 0;                    // Spawn's
    std::map<int, int> peerJobs_;     // SpawnFor's, per peer
    std::map<int, int> backingJobs_;  // SpawnBackingFor's, per peer
    int running_ = 0;                 // both
    bool refusing_ = false;
    std::mutex threadsMu_;
    std::vector<Tracked> threads_;
};

}  // namespace cosign
