#include "base/cores.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace base {
namespace {

TEST(UsableCores, CountsTheAffinityMaskNotTheMachine) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    EXPECT_EQ(UsableCores(), static_cast<unsigned>(CPU_COUNT(&mask)));
    // A thread pinned to one of those cores sees one, however many the machine has.
    int first = 0;
    while (!CPU_ISSET(first, &mask))
        ++first;
    unsigned pinned = 0;
    std::thread t([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = UsableCores();
    });
    t.join();
    EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace base
