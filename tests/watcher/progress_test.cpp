#include "watcher/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "watcher/fakes.h"

namespace watcher {
namespace {

using namespace std::chrono_literals;
using support::LogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct Poll {
    std::chrono::seconds at;
    std::uint64_t head, confirmed, pos;
};

struct ProgressCase {
    const char* name;
    std::vector<Poll> polls;
    std::vector<std::string> lines;
};

TEST(ProgressLog, AtMostOncePerPeriodWhileBehindAndNeverWhileKeepingUp) {
    const ProgressCase cases[] = {
        {"keeping up: never a line",
         {{0s, 106, 100, 100}, {70s, 107, 101, 101}, {200s, 120, 114, 114}},
         {}},
        {"behind: the first line a period after it began, then one per period",
         {{0s, 10006, 10000, 1000},
          {30s, 10006, 10000, 4000},  // inside the period
          {60s, 10006, 10000, 7000},  // 6000 in 60 s, 3000 left
          {90s, 10006, 10000, 8000},
          {121s, 10006, 10000, 9000}},  // 2000 in 61 s, 1000 left at 32.8/s
         {"watcher: catching up pos=7000 head=10006 rate=100.0/s eta=30s",
          "watcher: catching up pos=9000 head=10006 rate=32.8/s eta=31s"}},
        {"caught up ends it; a new catch-up starts its own period",
         {{0s, 5006, 5000, 0},
          {50s, 5006, 5000, 5000},
          {60s, 9006, 9000, 5000},
          {110s, 9006, 9000, 6000},
          {120s, 9006, 9000, 8000}},
         {"watcher: catching up pos=8000 head=9006 rate=50.0/s eta=20s"}},
        {"stuck behind: no rate, no estimate",
         {{0s, 506, 500, 10}, {60s, 506, 500, 10}},
         {"watcher: catching up pos=10 head=506 rate=0.0/s eta=unknown"}},
    };
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto t0 = std::chrono::steady_clock::time_point{} + 1h;
        std::chrono::seconds now{};
        ProgressLog p(std::chrono::minutes(1), [&] { return t0 + now; });
        for (const Poll& poll : c.polls) {
            now = poll.at;
            p.PollSucceeded(poll.head, poll.confirmed, poll.pos);
        }
        EXPECT_THAT(log.Lines(), ElementsAreArray(c.lines));
    }
}

// Writes each call down, for the list's order.
class Recorder final : public Observer {
public:
    Recorder(std::string name, std::vector<std::string>& calls) : name_(name), calls_(calls) {}
    void PollSucceeded(std::uint64_t, std::uint64_t, std::uint64_t pos) override {
        calls_.push_back(name_ + " poll " + std::to_string(pos));
    }
    void DepositFailed() override { calls_.push_back(name_ + " failed"); }

private:
    std::string name_;
    std::vector<std::string>& calls_;
};

TEST(ObserverList, TellsEachInOrder) {
    std::vector<std::string> calls;
    ObserverList list(
        {std::make_shared<Recorder>("a", calls), std::make_shared<Recorder>("b", calls)});
    list.PollSucceeded(3, 2, 2);
    list.DepositFailed();
    list.BackingRefused();  // neither overrides it
    EXPECT_THAT(calls, ElementsAre("a poll 2", "b poll 2", "a failed", "b failed"));
}

}  // namespace
}  // namespace watcher
