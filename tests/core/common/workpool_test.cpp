#include "core/common/workpool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "support/host.hpp"
#ifndef _WIN32
#include "support/address_room.hpp"
#endif

namespace qmk::workpool {
namespace {

// Every job pushed to one worker, each waiting until n different workers hold a job at once:
// passes only when the pool really runs n workers side by side.
TEST(Workpool, RunsExactlyTheWorkersAskedFor) {
    constexpr unsigned N = 4;
    std::mutex m;
    std::condition_variable cv;
    std::set<unsigned> inside;
    bool all_met = false;
    Pool<int> pool(
        [&](int&&, unsigned worker) {
            std::unique_lock lk(m);
            inside.insert(worker);
            if (inside.size() == N) all_met = true;
            cv.notify_all();
            cv.wait_for(lk, std::chrono::seconds(20), [&] { return all_met; });
        },
        Options{"test", false});
    ASSERT_TRUE(pool.start(N));
    EXPECT_EQ(pool.size(), N);
    for (int i = 0; i < static_cast<int>(N); ++i) pool.push(0, int{i});
    pool.wait();
    EXPECT_TRUE(all_met);
    EXPECT_EQ(inside, (std::set<unsigned>{0, 1, 2, 3}));
}

// Jobs that push jobs (a binary tree of depth 12): `wait` returns only once all have run.
TEST(Workpool, WaitCoversTheJobsThatJobsPush) {
    std::atomic<int> ran{0};
    std::atomic<bool> bad_worker{false};
    Pool<int>* self = nullptr;
    Pool<int> pool(
        [&](int&& depth, unsigned worker) {
            ran.fetch_add(1);
            if (worker >= 3) bad_worker = true;
            if (depth == 0) return;
            self->push(worker, depth - 1);
            self->push(worker, depth - 1);
        },
        Options{"test", false});
    self = &pool;
    ASSERT_TRUE(pool.start(3));
    pool.push(0, 12);
    pool.wait();
    EXPECT_EQ(ran.load(), (1 << 13) - 1);
    EXPECT_FALSE(bad_worker.load());
}

// A job that lets memory running out escape ends as done: the other jobs still run, and `wait`
// hands the exception to the waiting thread, once (the program goes on).
TEST(Workpool, AJobThatThrowsEndsAndWaitThrowsIt) {
    std::atomic<int> ran{0};
    Pool<int> pool(
        [&](int&& v, unsigned) {
            ++ran;
            if (v == 3) throw std::bad_alloc();
        },
        Options{"test", false});
    ASSERT_TRUE(pool.start(2));
    for (int i = 0; i < 8; ++i) pool.push(0, int{i});
    EXPECT_THROW(pool.wait(), std::bad_alloc);
    EXPECT_EQ(ran.load(), 8);
    pool.push(1, 0);
    EXPECT_NO_THROW(pool.wait());
    EXPECT_EQ(ran.load(), 9);
}

#ifndef _WIN32
// A limit on the address space that leaves no room for a thread's stack: not one thread starts; the
// waiting thread is the one worker and runs every job, those the jobs push too, inside `wait` (the
// walk once failed here for want of a thread).
TEST(WorkpoolPosix, WhereNoThreadStartsTheWaitingThreadRunsTheJobs) {
    if (testing::SANITIZED)
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        std::atomic<int> ran{0};
        std::atomic<bool> elsewhere{false};
        const std::thread::id self = std::this_thread::get_id();
        Pool<int>* pool_of_jobs = nullptr;
        Pool<int> pool(
            [&](int&& depth, unsigned worker) {
                ran.fetch_add(1);
                if (worker != 0 || std::this_thread::get_id() != self) elsewhere = true;
                if (depth > 0) {
                    pool_of_jobs->push(worker, depth - 1);
                    pool_of_jobs->push(worker, depth - 1);
                }
            },
            Options{"test", false});
        pool_of_jobs = &pool;
        // What this process maps now, and 2 MiB more: no room for an 8 MiB stack.
        testing::limit_address_space_to_mapped_and(2ull << 20);
        if (auto started = pool.start_up_to(4); !started) {
            std::fprintf(stderr, "%s\n", started.error().message.c_str());
            std::exit(1);
        }
        pool.push(3, 6);
        pool.wait();
        std::fprintf(stderr, "%zu %d %d\n", pool.size(), ran.load(), elsewhere.load() ? 1 : 0);
        std::exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "^1 127 0\n$");
}

#endif

}  // namespace
}  // namespace qmk::workpool
