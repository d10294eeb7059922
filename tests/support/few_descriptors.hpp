// Searches run with few file descriptors to spare and more threads than a small machine has, so
// that several workers want a descriptor at once and some find none: the state in which a search
// must open again what it could not, or say that it cannot. The limit holds for the rest of the
// process, so these run in a child process of their own (`rerun_self`): oneTBB's workers do
// not survive a fork. POSIX only.
#pragma once

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "core/duplicates/dupes.hpp"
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

/// What a search found, and what it ran short of.
template <typename Found>
struct SearchAnswer {
    Found found;
    dupes::ShortOf short_of = dupes::ShortOf::Nothing;
};

/// Puts the limit of open descriptors back as it was when made: what runs at the process's exit
/// (a leak checker reading `/proc`) needs descriptors of its own.
class DescriptorLimitKept {
  public:
    DescriptorLimitKept() { kept_ = ::getrlimit(RLIMIT_NOFILE, &lim_) == 0; }
    ~DescriptorLimitKept() {
        if (kept_) ::setrlimit(RLIMIT_NOFILE, &lim_);
    }
    DescriptorLimitKept(const DescriptorLimitKept&) = delete;
    DescriptorLimitKept& operator=(const DescriptorLimitKept&) = delete;

  private:
    struct rlimit lim_ {};
    bool kept_ = false;
};

/// Runs `search` (giving a `SearchAnswer`) with `enough` descriptors to spare, where it must find
/// `whole` and run short of nothing, then with `too_few`, where it must say that descriptors ran
/// out. The limit is put back at the end.
template <typename Search, typename Found>
void expect_whole_or_short_of_descriptors(const Search& search, const Found& whole, int enough,
                                          int too_few) {
    const DescriptorLimitKept kept;
    {
        SCOPED_TRACE(std::to_string(enough) + " spare");
        ASSERT_TRUE(leave_spare_descriptors(enough));
        const auto got = search();
        EXPECT_EQ(got.short_of, dupes::ShortOf::Nothing);
        EXPECT_EQ(got.found, whole);
    }
    SCOPED_TRACE(std::to_string(too_few) + " spare");
    ASSERT_TRUE(leave_spare_descriptors(too_few));
    EXPECT_EQ(search().short_of, dupes::ShortOf::Descriptors);
}

}  // namespace qmk::testing
