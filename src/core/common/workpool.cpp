/*
 * The job-type-independent side of the pool: starting and stopping the threads, sleeping and
 * waking idle workers, counting pending jobs and keeping the first exception a job let out.
 * pending_ is raised by job_added before a job is queued and lowered by job_finished after it
 * runs, so wait_idle can sleep on done_cv_ until it reaches zero. sleepers_ lets job_queued skip
 * the lock when no worker sleeps. Each thread runs loop, which calls the subclass's run_one and
 * any_queued.
 */
#include "core/common/workpool.hpp"

#include <chrono>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "platform/thread.hpp"

namespace qmk::workpool::detail {

Status Workers::start_threads(std::size_t n, bool as_many) {
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        try {
            // Named here, so that a worker allocates nothing before its first job.
            std::string name = options_.name + "-" + std::to_string(i);
            threads_.emplace_back(
                [this, i, name = std::move(name)] { loop(static_cast<unsigned>(i), name); });
        } catch (const std::bad_alloc&) {
            // With as_many, a refused thread ends the starting without an error, and threads_
            // holds only those that started, which is what thread_count reports.
            if (as_many) return {};
            stop_threads();
            throw;
        } catch (const std::system_error& e) {
            if (as_many) return {};
            stop_threads();
            return Error::io("cannot start the " + options_.name + " threads: " + e.what())
                .with_errno(e.code().value());
        } catch (const std::exception& e) {
            stop_threads();
            return Error::io("cannot start the " + options_.name + " threads: " + e.what());
        }
    }
    return {};
}

void Workers::stop_threads() {
    {
        std::lock_guard<std::mutex> lk(sleep_m_);
        // quit_ is set under sleep_m_, which loop also holds from its quit check to its wait, so
        // no worker can miss this wake-up.
        quit_.store(true);
        sleep_cv_.notify_all();
    }
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

void Workers::job_added() { pending_.fetch_add(1); }

void Workers::job_queued() {
    if (sleepers_.load() > 0) {
        std::lock_guard<std::mutex> lk(sleep_m_);
        sleep_cv_.notify_one();
    }
}

void Workers::job_finished() {
    // fetch_sub returns the old value, so 1 means this was the last pending job. The notify
    // happens under done_m_ so that wait_idle's predicate check cannot slip between the count and
    // the signal.
    if (pending_.fetch_sub(1) == 1) {
        std::lock_guard<std::mutex> lk(done_m_);
        done_cv_.notify_all();
    }
}

void Workers::job_threw(std::exception_ptr e) noexcept {
    std::lock_guard<std::mutex> lk(thrown_m_);
    if (!thrown_) thrown_ = std::move(e);
}

void Workers::wait_idle() {
    // No thread of its own: this one runs the jobs, those they push too, as worker 0.
    if (threads_.empty())
        while (run_one(0)) {
        }
    {
        std::unique_lock<std::mutex> lk(done_m_);
        done_cv_.wait(lk, [&] { return pending_.load() == 0; });
    }
    std::exception_ptr e;
    {
        std::lock_guard<std::mutex> lk(thrown_m_);
        e = std::exchange(thrown_, nullptr);
    }
    if (e) std::rethrow_exception(e);
}

void Workers::loop(unsigned w, const std::string& name) {
    platform::set_current_thread_name(name);
    if (options_.low_priority) platform::lower_current_thread_priority();
    for (;;) {
        if (run_one(w)) continue;
        std::unique_lock<std::mutex> lk(sleep_m_);
        if (quit_.load()) return;
        sleepers_.fetch_add(1);
        // The time-out only guards against a missed signal.
        sleep_cv_.wait_for(lk, std::chrono::milliseconds(5),
                           [&] { return quit_.load() || any_queued(); });
        sleepers_.fetch_sub(1);
    }
}

}  // namespace qmk::workpool::detail
