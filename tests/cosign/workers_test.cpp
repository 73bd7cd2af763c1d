#include "cosign/workers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace {

// Jobs that run until Release.
class Gate {
public:
    std::function<void()> Job() {
        return [this] {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return open_; });
        };
    }
    void Release() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A peer holds at most its own few jobs; another peer's, its backing checks and the node's own
// are counted apart, so none waits for the first peer's.
TEST(CosignWorkers, BoundsEachPeersJobsApartFromTheNodesOwn) {
    cosign::Workers w;
    Gate gate;
    for (int k = 0; k < cosign::Workers::kMaxPeerJobs; ++k)
        EXPECT_TRUE(w.SpawnFor(1, gate.Job()));
    EXPECT_FALSE(w.SpawnFor(1, gate.Job())) << "over party 1's quota";
    EXPECT_EQ(w.RunningFor(1), cosign::Workers::kMaxPeerJobs);
    EXPECT_TRUE(w.SpawnFor(2, gate.Job()));
    // A backing proposal's check has its own lane: party 1's invitations leave it free.
    EXPECT_TRUE(w.SpawnBackingFor(1, gate.Job()));
    EXPECT_FALSE(w.SpawnBackingFor(1, gate.Job())) << "one backing check of party 1's at once";
    for (int k = 0; k < cosign::Workers::kMaxJobs; ++k)
        EXPECT_TRUE(w.Spawn(gate.Job())) << "the node's own job " << k;
    EXPECT_FALSE(w.Spawn(gate.Job()));
    gate.Release();
    w.Stop();
    EXPECT_EQ(w.RunningFor(1), 0);
    EXPECT_FALSE(w.SpawnFor(1, [] {})) << "refused after Stop";
}

}  // namespace
