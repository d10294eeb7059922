#include "core/common/workpool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>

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

}  // namespace
}  // namespace qmk::workpool
