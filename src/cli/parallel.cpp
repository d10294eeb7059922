#include "cli/parallel.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "platform/pages.hpp"
#include "platform/sysinfo.hpp"
#include "platform/thread.hpp"

namespace qmk::cli {
namespace {

// How long the start waits for the workers to join; one that has not joined by then runs
// when it comes, or never.
constexpr auto JOIN_WAIT = std::chrono::milliseconds(200);

// A limit on the user's threads that leaves this many to start binds nothing here (an ordinary
// user's own limit is most often tens of thousands): no pool asks for more.
constexpr uint64_t THREADS_PLENTY = 1024;

std::atomic<std::size_t> held_value{0};
std::atomic<bool> stuck{false};

// Hands out `threads` tasks from this thread, each waiting until all of them run at once, so
// that oneTBB starts its workers now; returns how many ran at once (the workers that came, and
// this thread). Only this thread hands out work here: a worker oneTBB cannot start is told on
// this thread, as an exception, and never inside a task.
std::size_t start_workers(std::size_t threads) {
    std::atomic<std::size_t> running{0};
    std::atomic<std::size_t> most{0};
    const auto until = std::chrono::steady_clock::now() + JOIN_WAIT;
    const auto task = [&] {
        const std::size_t now = running.fetch_add(1) + 1;
        std::size_t seen = most.load();
        while (seen < now && !most.compare_exchange_weak(seen, now)) {
        }
        while (most.load() < threads && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        running.fetch_sub(1);
    };
    oneapi::tbb::task_group group;
    for (std::size_t i = 0; i < threads; ++i) group.run(task);
    group.wait();
    return std::max<std::size_t>(most.load(), 1);
}

// The threads (the caller's included, at least 1) out of `wanted` that `left` bytes of address
// space leave room for, when each worker takes `per_worker` and half of `left` stays for the rest.
std::size_t workers_for_room(std::size_t wanted, uint64_t left, uint64_t per_worker) {
    if (wanted <= 1 || per_worker == 0) return 1;
    const uint64_t workers = left / 2 / per_worker;
    return static_cast<std::size_t>(std::min<uint64_t>(wanted - 1, workers)) + 1;
}

// The threads (the caller's included) out of `wanted` when the user may start `left` more:
// half of them, for the command's own pools and the user's other programs keep the rest.
std::size_t workers_for_threads(std::size_t wanted, uint64_t left) {
    if (wanted <= 1) return 1;
    return static_cast<std::size_t>(std::min<uint64_t>(wanted - 1, left / 2)) + 1;
}

// The cap, once set, holds until the process ends, its teardown included (it is never
// destroyed). Lifted when the command is over, it would let oneTBB start the workers that the
// command's loops asked for meanwhile: with none running (a cap of one thread) nothing takes
// such a request back once a loop is done, and the workers would start at exit, where the
// limit may leave no room for them.
// The new cap is made before the old one goes: oneTBB heeds the lowest cap there is, and with
// none for a moment it would take its default, and might start workers for it.
void hold_cap(std::size_t threads) {
    using oneapi::tbb::global_control;
    static auto* held = new std::unique_ptr<global_control>();
    auto next = std::make_unique<global_control>(global_control::max_allowed_parallelism, threads);
    *held = std::move(next);
    held_value.store(threads);
}

// What the limits leave oneTBB (threads, the caller's included), or nothing without a limit.
std::optional<std::size_t> cap_for_limits(bool parallel) {
    const std::optional<uint64_t> left = platform::memory_left();
    std::optional<uint64_t> threads = platform::threads_left();
    if (threads && *threads >= THREADS_PLENTY) threads.reset();
    if (!left && !threads) return std::nullopt;
    if (!parallel) return 1;
    auto cap = static_cast<std::size_t>(std::max(oneapi::tbb::info::default_concurrency(), 1));
    if (left) {
        const std::size_t stack = oneapi::tbb::global_control::active_value(
            oneapi::tbb::global_control::thread_stack_size);
        // Beside its stack, a worker takes the heap the C library's allocator makes for a thread.
        cap = workers_for_room(cap, *left, stack + platform::thread_heap_bytes());
    }
    if (threads) cap = workers_for_threads(cap, *threads);
    return cap;
}

}  // namespace

ParallelWorkers::ParallelWorkers(bool parallel) {
    const std::optional<std::size_t> cap = cap_for_limits(parallel);
    if (!cap) return;
    cap_ = *cap;
    hold_cap(cap_);
    if (cap_ <= 1) return;
    std::size_t came = 1;
    try {
        came = start_workers(cap_);
    } catch (const std::exception&) {
        // A worker the system refused (another program of the user took the room since it was
        // counted): oneTBB waits for it for good, so the process ends without its teardown.
        stuck.store(true);
    }
    if (came < cap_) {
        // Only the workers that started take work; oneTBB is asked for no other.
        cap_ = came;
        hold_cap(cap_);
    }
}

std::size_t worker_cap() { return held_value.load(); }

bool workers_stuck() { return stuck.load(); }

}  // namespace qmk::cli
