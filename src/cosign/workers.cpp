#include "cosign/workers.h"

#include <system_error>

namespace cosign {

bool Workers::Spawn(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        if (refusing_ || jobs_ >= kMaxJobs) return false;
        ++jobs_;
    }
    const bool started = Track([this, fn = std::move(fn)] {
        fn();
        jobEnded();
    });
    if (!started) jobEnded();
    return started;
}

void Workers::jobEnded() {
    std::lock_guard lock(mu_);
    --jobs_;
    cv_.notify_all();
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
        cv_.wait(lock, [&] { return jobs_ == 0; });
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
