#include "core/common/crew.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/host.hpp"
#ifndef _WIN32
#include "support/address_room.hpp"
#endif

namespace qmk::crew {
namespace {

// Every index of [0, n) falls in exactly one range, and no range is longer than the grain.
TEST(Crew, RangesCoverEveryIndexOnce) {
    const struct {
        size_t n;
        size_t grain;
    } cases[] = {{0, 1}, {1, 1}, {7, 3}, {1000, 1}, {1000, 256}, {5, 0}};
    Crew crew("test");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " by " + std::to_string(c.grain));
        std::vector<std::atomic<int>> seen(c.n);
        std::atomic<bool> too_long{false};
        crew.for_ranges(c.n, c.grain, [&](size_t from, size_t to) {
            if (to - from > std::max<size_t>(c.grain, 1)) too_long = true;
            for (size_t i = from; i < to; ++i) seen[i].fetch_add(1);
        });
        EXPECT_FALSE(too_long);
        for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
    }
}

// With threads beside the asking one, the ranges shrink towards the end, down to single
// indices: no thread is left with a whole grain's work while the others wait for it.
TEST(Crew, RangesShrinkTowardsTheEnd) {
    if (threads_for() == 0) GTEST_SKIP() << "one processor: the asking thread works alone";
    Crew crew("test");
    std::mutex lock;
    std::vector<std::pair<size_t, size_t>> ranges;
    crew.for_ranges(1000, 100, [&](size_t from, size_t to) {
        std::lock_guard hold(lock);
        ranges.emplace_back(from, to - from);
    });
    std::sort(ranges.begin(), ranges.end());
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front().second, 100u);
    EXPECT_EQ(ranges.back().second, 1u);
    for (size_t k = 1; k < ranges.size(); ++k)
        EXPECT_LE(ranges[k].second, ranges[k - 1].second) << "range at " << ranges[k].first;
}

// A crew starts no more threads than its work has ranges for beside the asking thread, and
// more when later work has more ranges, up to what the limits allow.
TEST(Crew, StartsTheThreadsItsWorkCanUse) {
    Crew crew("test");
    const auto work = [&](size_t ranges) { crew.for_ranges(ranges, 1, [](size_t, size_t) {}); };
    const struct {
        size_t ranges;
        size_t threads;
    } steps[] = {{1, 0}, {2, 1}, {3, 2}, {100, 99}, {2, 99}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.ranges);
        work(step.ranges);
        EXPECT_EQ(crew.threads(), std::min(step.threads, threads_for()));
    }
}

// A crew keeps to the threads its caller gives parallel work: the oneTBB arena it runs in and
// oneTBB's cap on the process (a benchmark measures the delete engine on so many threads; a
// test makes a removal run on one).
TEST(Crew, KeepsToTheCallersArenaAndCap) {
    const auto threads_of_work = [] {
        Crew crew("test");
        crew.for_ranges(100, 1, [](size_t, size_t) {});
        return crew.threads();
    };
    tbb::task_arena one(1);
    EXPECT_EQ(one.execute(threads_of_work), 0u);
    tbb::task_arena three(3);
    EXPECT_EQ(three.execute(threads_of_work), std::min<size_t>(2, threads_for()));
    const tbb::global_control cap(tbb::global_control::max_allowed_parallelism, 2);
    EXPECT_EQ(threads_of_work(), std::min<size_t>(1, threads_for()));
}

// A range that throws is thrown to the caller once the ranges under way are over, and the
// ranges not begun by then never begin; the crew does the next work as before.
TEST(Crew, ARangeThatThrowsStopsTheRestAndIsThrownToTheCaller) {
    Crew crew("test");
    std::atomic<size_t> ran{0};
    const auto throw_at_3 = [&](size_t from, size_t) {
        ran.fetch_add(1);
        if (from == 3) throw std::runtime_error("range 3");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    EXPECT_THROW(crew.for_ranges(1000, 1, throw_at_3), std::runtime_error);
    EXPECT_LT(ran.load(), 1000u);
    std::atomic<size_t> all{0};
    crew.for_ranges(100, 1, [&](size_t, size_t) { all.fetch_add(1); });
    EXPECT_EQ(all.load(), 100u);
}

// A job started runs while the caller goes on; `finish` waits for it and throws what it let out.
TEST(Crew, AJobStartedIsWaitedForAndItsExceptionThrown) {
    Crew side("test", 2);
    std::atomic<bool> done{false};
    side.start([&] { done = true; });
    side.finish();
    EXPECT_TRUE(done);
    Crew failing("test", 2);
    failing.start([] { throw std::runtime_error("job"); });
    EXPECT_THROW(failing.finish(), std::runtime_error);
}

#ifndef _WIN32
// A limit on the address space that leaves too little room for a thread's stack and buffers:
// the crew starts no thread, and the calling thread runs every range, in their order.
TEST(CrewPosix, UnderATightLimitTheCallerWorksAlone) {
    if (testing::SANITIZED)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        // What this process maps now, and 16 MiB more.
        testing::limit_address_space_to_mapped_and(16ull << 20);
        const std::thread::id self = std::this_thread::get_id();
        Crew crew("test");
        std::vector<size_t> order;
        bool elsewhere = false;
        crew.for_ranges(50, 1, [&](size_t from, size_t) {
            if (std::this_thread::get_id() != self) elsewhere = true;
            order.push_back(from);
        });
        bool in_order = order.size() == 50;
        for (size_t i = 0; in_order && i < order.size(); ++i) in_order = order[i] == i;
        std::fprintf(stderr, "%zu %d %d\n", crew.threads(), in_order ? 1 : 0, elsewhere ? 1 : 0);
        std::exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "^0 1 0\n$");
}
#endif

}  // namespace
}  // namespace qmk::crew
