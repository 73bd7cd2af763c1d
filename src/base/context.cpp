#include "base/context.h"

#include <vector>

namespace base {

const Error ErrCanceled = Error::Sentinel("context canceled");

const Context& Context::Background() {
    static const Context background;
    return background;
}

void Context::Cancel() {
    std::vector<std::function<void()>> run;
    {
        std::lock_guard lock(mu_);
        if (canceled_.exchange(true, std::memory_order_acq_rel)) return;
        for (auto& [id, fn] : callbacks_)
            run.push_back(std::move(fn));
        callbacks_.clear();
    }
    cv_.notify_all();
    for (auto& fn : run)
        fn();
}

bool Context::WaitUntil(Clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return Canceled(); });
}

void Context::Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return Canceled(); });
}

std::uint64_t Context::OnCancel(std::function<void()> fn) const {
    {
        std::lock_guard lock(mu_);
        if (!Canceled()) {
            std::uint64_t id = nextID_++;
            callbacks_.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void Context::RemoveOnCancel(std::uint64_t id) const {
    std::lock_guard lock(mu_);
    callbacks_.erase(id);
}

}  // namespace base
