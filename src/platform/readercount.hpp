// The count of a program runner's readers, shared by both backends of platform/process.hpp:
// how many of the threads reading a program's output streams are still reading, and when one
// of them last read something.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qmk::platform {

/// Counts the readers still reading, so the caller can wait for them with a deadline, and notes
/// when they last read something.
struct ReaderCount {
    using Clock = std::chrono::steady_clock;

    std::mutex mu;
    std::condition_variable cv;
    int open = 0;
    std::atomic<Clock::rep> last_data{0};

    void done() {
        std::lock_guard<std::mutex> lock(mu);
        --open;
        cv.notify_all();
    }
    void saw_data() { last_data = Clock::now().time_since_epoch().count(); }
    Clock::time_point last_data_at() const { return Clock::time_point(Clock::duration(last_data)); }
    /// True when every reader ended before `deadline`.
    bool wait_until(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_until(lock, deadline, [&] { return open == 0; });
    }
};

}  // namespace qmk::platform
