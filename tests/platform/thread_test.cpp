// What a thread keeps for itself: made on its first use, one for each type, and destroyed when
// the thread ends, the last made first.
#include "platform/thread.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qmk::platform {
namespace {

std::string ended;  // what the objects of a thread that ended said as they were destroyed

struct First {
    int uses = 0;
    ~First() { ended += "first(" + std::to_string(uses) + ")"; }
};
struct Second {
    ~Second() { ended += "second "; }
};

TEST(ThreadOwned, OneForEachTypeGivenBackWhenTheThreadEnds) {
    ended.clear();
    std::thread([] {
        ++thread_owned<First>().uses;
        thread_owned<Second>();
        ++thread_owned<First>().uses;
    }).join();
    EXPECT_EQ(ended, "second first(2)");
    // Another thread starts with its own.
    ended.clear();
    std::thread([] { ++thread_owned<First>().uses; }).join();
    EXPECT_EQ(ended, "first(1)");
}

}  // namespace
}  // namespace qmk::platform
