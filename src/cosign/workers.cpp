#include "cosign/workers.h"

#include <system_error>
#include <utility>

namespace cosign {

bool Workers::Spawn(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        if (refusing_ || jobs_ >= kMaxJobs) return false;
        ++jobs_;
        ++running_;
    }
    return start(std::move(fn), [this] { --jobs_; });
}

bool Workers::SpawnFor(int peer, std::function<void()> fn) {
    return spawnCounted(peerJobs_, peer, kMaxPeerJobs, std::move(fn));
}

bool Workers::SpawnBackingFor(int peer, std::function<void()> fn) {
    return spawnCounted(backingJobs_, peer, kMaxPeerBackingJobs, std::move(fn));
}

bool Workers::spawnCounted(std::map<int, int>& held,
                           int peer,
                           int limit,
                           std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        int& count = held[peer];
        if (refusing_ || count >= limit) {
            if (count == 0) held.erase(peer);
            return false;
        }
        ++count;
        ++running_;
    }
    return start(std::move(fn), [&held, peer] {
        if (--held[peer] == 0) held.erase(peer);
    });
}

int Workers::RunningFor(int peer) {
    std::lock_guard lock(mu_);
    auto it = peerJobs_.find(peer);
    return it == peerJobs_.end() ? 0 : it->second;
}

bool Workers::start(std::function<void()> fn, std::function<void()> ended) {
    auto end = [this, ended] {
        std::lock_guard lock(mu_);
        ended();
        --running_;
        cv_.notify_all();
    };
    const bool started = Track([fn = std::move(fn), end] {
        fn();
        end();
    });
    if (!started) end();
    return started;
}

bool Workers::Track(std::function<void()> fn) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(threadsMu_);
    // Joins the threads that are done, so the list stays as long as the threads running.
    std::erase_if(threads_, [](Tracked& t) {
        if (!t.finished->load()) return false;
        t.thread.join();
        return true;
    });
    try {
        threads_.push_back({std::thread([fn = std::move(fn), finished] {
                                fn();
                                finished->store(true);
                            }),
                            finished});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void Workers::Refuse() {
    std::lock_guard lock(mu_);
    refusing_ = true;
}

void Workers::Stop() {
    {
        std::unique_lock lock(mu_);
        refusing_ = true;
        cv_.wait(lock, [&] { return running_ == 0; });
    }
    std::vector<Tracked> threads;
    {
        std::lock_guard lock(threadsMu_);
        threads.swap(threads_);
    }
    for (Tracked& t : threads) {
        if (t.thread.get_id() != std::this_thread::get_id())
            t.thread.join();
        else
            t.thread.detach();
    }
}

}  // namespace cosign
