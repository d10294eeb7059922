// Running a program with no room left for the threads that carry its streams.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

#include "platform/process.hpp"
#include "support/fsfixture.hpp"
#include "support/host.hpp"

namespace qmk::platform {
namespace {

// Under a limit on the address space (as `ulimit -v` sets it) that leaves no room for a thread's
// stack, the program is stopped and the run fails with an error the caller can handle; the
// process goes on.
TEST(ProcessRunLimits, StreamThreadsThatCannotStartFailTheRun) {
    if (testing::SANITIZED)
        GTEST_SKIP() << "the sanitizers' shadow memory needs the whole address space";
    const int code = testing::in_child([] {
        // Stacks larger than any that a thread of this process left behind for reuse.
        pthread_attr_t attr;
        if (::pthread_attr_init(&attr) != 0 ||
            ::pthread_attr_setstacksize(&attr, std::size_t{256} << 20) != 0 ||
            ::pthread_setattr_default_np(&attr) != 0)
            return 90;
        std::ifstream statm("/proc/self/statm");
        uint64_t pages = 0;
        if (!(statm >> pages)) return 91;
        struct rlimit lim {};
        lim.rlim_cur = lim.rlim_max =
            pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + (uint64_t{16} << 20);
        if (::setrlimit(RLIMIT_AS, &lim) != 0) return 92;
        Command c;
        c.program = QMK_FAKE_TOOL_PATH;
        c.args = {"run", "exit", "0"};
        return run(c, {}) ? 10 : 0;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qmk::platform
