#include "core/common/crew.hpp"

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

#include "core/common/workpool.hpp"
#include "platform/pages.hpp"
#include "platform/sysinfo.hpp"
#include "platform/thread.hpp"

namespace qmk::crew {
namespace {

// What a thread of a crew takes beside its stack: the buffers of its work (a read buffer of
// 1 MiB, a listing buffer) and the allocator's caches.
constexpr uint64_t PER_THREAD = uint64_t{4} << 20;

// The threads the caller lets its parallel work have: those of the oneTBB arena it runs in and
// oneTBB's cap on the process (which the command line sets under limits, and a benchmark to the
// threads it measures). Reading them starts no thread of oneTBB's.
std::size_t callers_threads() {
    const auto arena =
        static_cast<std::size_t>(std::max(tbb::this_task_arena::max_concurrency(), 1));
    const std::size_t cap =
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    return std::max<std::size_t>(std::min(arena, cap), 1);
}

}  // namespace

struct Crew::Pool {
    // A job of the pool: a runner of `for_ranges`, or a job started on its own.
    struct Job {
        std::function<void()> run;
    };
    explicit Pool(std::string name)
        : workers([](Job&& job, unsigned) { job.run(); }, workpool::Options{std::move(name)}) {}
    workpool::Pool<Job> workers;
};

std::size_t threads_for(std::size_t most) {
    if (most == 0) most = std::max(1u, platform::processor_count());
    uint64_t n = std::min(most, callers_threads()) - 1;
    if (const auto left = platform::memory_left())
        n = std::min<uint64_t>(n, *left / 2 / (platform::thread_stack_bytes() + PER_THREAD));
    if (const auto threads = platform::threads_left()) n = std::min<uint64_t>(n, *threads / 2);
    return static_cast<std::size_t>(n);
}

Crew::Crew(std::string name, std::size_t most) : name_(std::move(name)), most_(most) {}

// The threads are joined with the pool; a job still running ends first.
Crew::~Crew() = default;

bool Crew::ready(std::size_t wanted) {
    // The threads there are do: enough of them, or as many as the limits allowed, or fewer
    // because the system refused one (it is not asked again).
    if (tried_ && (!pool_ || threads() >= wanted || threads() < asked_ || asked_ == allowed_))
        return threads() > 0;
    tried_ = true;
    pool_.reset();  // a crew that grows starts again with more
    allowed_ = threads_for(most_);
    asked_ = std::min(wanted, allowed_);
    if (asked_ == 0) return false;
    if (const auto left = platform::memory_left()) {
        // The allocator maps twice a heap's room while it makes one.
        const uint64_t heap = 2 * uint64_t{platform::thread_heap_bytes()};
        const uint64_t heaps = heap == 0 ? asked_ : *left / 8 / heap;
        platform::limit_thread_heaps(1 +
                                     static_cast<std::size_t>(std::min<uint64_t>(heaps, asked_)));
    }
    pool_ = std::make_unique<Pool>(name_);
    (void)pool_->workers.start_up_to(asked_);
    return threads() > 0;
}

std::size_t Crew::threads() const { return pool_ ? pool_->workers.threads() : 0; }

void Crew::for_ranges(std::size_t n, std::size_t grain,
                      const std::function<void(std::size_t, std::size_t)>& body) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    const std::size_t ranges = (n - 1) / grain + 1;
    if (ranges == 1 || !ready(ranges - 1)) {
        for (std::size_t from = 0; from < n; from += grain) body(from, std::min(n, from + grain));
        return;
    }
    // Each runner takes the next indices not yet taken, so that the ranges start in their order
    // whichever thread is free first: a grain of them while much is left, then less, a runner's
    // share of what is left, so that they end together instead of one waiting for another's
    // last range. One that throws stops them all at their next range.
    const std::size_t helpers = std::min(ranges - 1, threads());
    const std::size_t shares = helpers + 1;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> thrown{false};
    const auto runner = [&] {
        while (!thrown.load(std::memory_order_relaxed)) {
            std::size_t from = next.load(std::memory_order_relaxed);
            std::size_t to = 0;
            do {
                if (from >= n) return;
                to = from + std::min(grain, (n - from + shares - 1) / shares);
            } while (!next.compare_exchange_weak(from, to, std::memory_order_relaxed));
            try {
                body(from, to);
            } catch (...) {
                thrown.store(true, std::memory_order_relaxed);
                throw;
            }
        }
    };
    std::exception_ptr first;
    try {
        for (std::size_t t = 0; t < helpers; ++t)
            pool_->workers.push(static_cast<unsigned>(t), Pool::Job{runner});
        runner();  // the asking thread is one of the crew
    } catch (...) {
        thrown.store(true, std::memory_order_relaxed);
        first = std::current_exception();
    }
    // The runners handed out use this frame: they end before it does.
    try {
        pool_->workers.wait();
    } catch (...) {
        if (!first) first = std::current_exception();
    }
    if (first) std::rethrow_exception(first);
}

void Crew::start(std::function<void()> job) {
    if (ready(1)) {
        pool_->workers.push(0, Pool::Job{std::move(job)});
        return;
    }
    waiting_ = std::move(job);
}

void Crew::finish() {
    if (waiting_) {
        const std::function<void()> job = std::exchange(waiting_, nullptr);
        job();
        return;
    }
    if (pool_) pool_->workers.wait();
}

}  // namespace qmk::crew
