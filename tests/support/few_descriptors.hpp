// Searches run with few file descriptors to spare and more threads than a small machine has, so
// that several workers want a descriptor at once and some find none: the state in which a search
// must open again what it could not, or say that it cannot. The limit holds for the rest of the
// process, so these run in a child process of their own (`rerun_self`): oneTBB's workers do
// not survive a fork. POSIX only.
#pragma once

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "support/rerun_self.hpp"

namespace qmk::testing {

/// The variable that hands a child of these tests its folder.
inline constexpr const char* FEW_DESCRIPTORS_ENV = "QMK_TEST_FEW_DESCRIPTORS_DIR";

/// Lowers this process's limit of open descriptors so that `spare` more can be opened than the
/// lowest free number leaves now; false when it cannot be set.
inline bool leave_spare_descriptors(int spare) {
    const int lowest = ::dup(0);
    if (lowest < 0) return false;
    ::close(lowest);
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    lim.rlim_cur = static_cast<rlim_t>(lowest + spare);
    return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

/// Threads the searches of these tests run on, whatever the processors: enough that files
/// opened at once outnumber the descriptors left.
inline constexpr int SEARCH_THREADS = 8;

/// Runs `fn` on a oneTBB arena of `SEARCH_THREADS` threads (more than the processors of a small
/// machine: oneTBB then runs more workers than processors).
template <typename F>
auto on_search_threads(F&& fn) {
    oneapi::tbb::global_control most(oneapi::tbb::global_control::max_allowed_parallelism,
                                     SEARCH_THREADS);
    oneapi::tbb::task_arena arena(SEARCH_THREADS);
    return arena.execute(std::forward<F>(fn));
}

}  // namespace qmk::testing
