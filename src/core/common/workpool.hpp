// A work-stealing pool of its own threads, for work that needs exactly N workers of its own:
// named threads ("<name>-<worker>"), a lowered priority on request, blocking reads that must not
// tie up a shared pool; and the crews of the library's file work (core/common/crew.hpp). Other
// parallel work (hashing, link counting, search) runs on oneTBB's global pool instead.
//
// Each worker keeps a deque of jobs: it runs its newest job first (depth first, so a job that
// pushes more jobs keeps few pending) and, when its own deque is empty, steals the oldest job of
// another worker. `start(n)` starts exactly n threads, and every one of them takes jobs as long
// as any are queued, so jobs pushed all to one worker still spread over the n. `start_up_to(n)`
// starts as many of the n as the system allows (a limit on the address space leaves room for
// few stacks, a limit on the user's threads for few threads); where it allows none, the thread
// that waits is the pool's one worker and runs every job inside `wait`. `wait` returns once
// every job pushed, from outside or by other jobs, has run.
//
// A job is any movable value; the function given to the pool runs it with the number of the
// worker that took it (0 .. n-1), which indexes the caller's per-worker state. A job should
// not throw; one that does (memory ran out where it did not expect it) ends as done, and `wait`
// throws the first such exception on the waiting thread once every job has run. A worker
// allocates nothing outside its jobs, so running out of memory never ends the program. Idle
// workers sleep on a condition variable, with a short time-out that only guards against a
// missed signal.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace qmk::workpool {

struct Options {
    std::string name = "pool";  // threads are named "<name>-<worker>"
    bool low_priority = false;  // nice +10 (below normal on Windows) on the pool's threads
};

namespace detail {

// The part that does not depend on the job type: the threads, the sleeping and waking of
// idle workers, and the count of jobs not yet finished.
class Workers {
  public:
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

  protected:
    explicit Workers(Options options) : options_(std::move(options)) {}
    virtual ~Workers() = default;

    /// Starts `n` threads; with `as_many`, those the system allows, none at all included.
    Status start_threads(std::size_t n, bool as_many);
    /// Stops and joins the threads; the job type's pool calls it before its queues go.
    void stop_threads();
    void job_added();
    /// Wakes a sleeping worker for a job just queued.
    void job_queued();
    void job_finished();
    /// Keeps the first exception a job let out, for `wait_idle` to throw.
    void job_threw(std::exception_ptr e) noexcept;
    /// Waits until no job is pending, then throws what a job let out, if one did.
    void wait_idle();
    std::size_t thread_count() const { return threads_.size(); }

    /// Runs one job of worker `w`'s own deque or one stolen; false when none was queued.
    virtual bool run_one(unsigned w) = 0;
    virtual bool any_queued() const = 0;

  private:
    void loop(unsigned w, const std::string& name);

    Options options_;
    std::mutex thrown_m_;
    std::exception_ptr thrown_;
    std::vector<std::thread> threads_;
    std::atomic<uint64_t> pending_{0};
    std::atomic<bool> quit_{false};
    std::atomic<unsigned> sleepers_{0};
    std::mutex sleep_m_;
    std::condition_variable sleep_cv_;
    std::mutex done_m_;
    std::condition_variable done_cv_;
};

}  // namespace detail

template <typename Job>
class Pool : private detail::Workers {
  public:
    using Fn = std::function<void(Job&&, unsigned worker)>;

    Pool(Fn fn, Options options) : Workers(std::move(options)), fn_(std::move(fn)) {}
    ~Pool() override { stop_threads(); }

    /// Starts exactly `n` workers (at least one); an Io error naming the pool when the system
    /// refuses a thread (those already started are stopped again).
    Status start(std::size_t n) {
        make_queues(n);
        return start_threads(n, false);
    }

    /// Starts up to `n` workers, as many as the system allows: the first thread it refuses
    /// (for want of memory or of threads) ends the starting, and `size()` says how many work.
    /// Where it refuses the first, the calling thread is the one worker: it runs the jobs in
    /// `wait`. Never fails; it returns a Status so that it can stand where `start` does.
    Status start_up_to(std::size_t n) {
        make_queues(n);
        return start_threads(n, true);
    }

    /// Queues `job` on worker `worker` (taken modulo the worker count): a job pushes its
    /// follow-up work to its own worker, outside code to any. Call after `start`.
    void push(unsigned worker, Job&& job) {
        job_added();
        Queue& q = *queues_[worker % queues_.size()];
        try {
            std::lock_guard<std::mutex> lk(q.m);
            q.jobs.push_back(std::move(job));
            q.size.fetch_add(1);
        } catch (...) {
            job_finished();
            throw;
        }
        job_queued();
    }

    /// Returns when every job pushed so far, and every job they pushed, has run; throws the
    /// first exception a job let out.
    void wait() { wait_idle(); }

    /// The number of workers, numbered 0 .. size()-1: the threads started, or 1 where the
    /// waiting thread stands in for all of them.
    std::size_t size() const { return std::max<std::size_t>(thread_count(), 1); }

    /// The threads started: 0 where the waiting thread stands in for them all.
    std::size_t threads() const { return thread_count(); }

  private:
    void make_queues(std::size_t& n) {
        if (n == 0) n = 1;
        queues_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) queues_.push_back(std::make_unique<Queue>());
    }

    struct Queue {
        std::mutex m;
        std::deque<Job> jobs;
        std::atomic<std::size_t> size{0};
    };

    bool pop(Queue& q, bool newest, Job& out) {
        if (q.size.load() == 0) return false;
        std::lock_guard<std::mutex> lk(q.m);
        if (q.jobs.empty()) return false;
        if (newest) {
            out = std::move(q.jobs.back());
            q.jobs.pop_back();
        } else {
            out = std::move(q.jobs.front());
            q.jobs.pop_front();
        }
        q.size.fetch_sub(1);
        return true;
    }

    bool run_one(unsigned w) override {
        const std::size_t n = queues_.size();
        Job job;
        bool got = pop(*queues_[w], true, job);
        for (std::size_t k = 1; !got && k < n; ++k) got = pop(*queues_[(w + k) % n], false, job);
        if (!got) return false;
        try {
            fn_(std::move(job), w);
        } catch (...) {
            job_threw(std::current_exception());
        }
        job_finished();
        return true;
    }

    bool any_queued() const override {
        for (const auto& q : queues_)
            if (q->size.load() > 0) return true;
        return false;
    }

    Fn fn_;
    std::vector<std::unique_ptr<Queue>> queues_;
};

}  // namespace qmk::workpool
