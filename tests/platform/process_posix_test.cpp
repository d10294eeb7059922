// Running a program with no room left for the threads that carry its streams, and what becomes
// of a running program when the process that runs it ends.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/fsfixture.hpp"
#include "support/host.hpp"
#include "support/rerun_self.hpp"
#include "support/tempdir.hpp"

extern char** environ;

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

constexpr const char* END_ENV = "QMK_TEST_PROCESS_END_DIR";

// True once `pid` has ended: gone, or dead and not yet reaped.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool ended_within(pid_t pid, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ended(pid);
}

// This test program again, running `ProcessRunEndChild.RunsAProgramThatHangs` with `dir`, the
// three ending signals at their defaults as a terminal leaves them.
pid_t start_child(const std::string& dir) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=ProcessRunEndChild.RunsAProgramThatHangs";
    const std::string env = std::string(END_ENV) + "=" + dir;
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(env.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (::posix_spawn(&pid, self.c_str(), nullptr, &attr, argv, envp.data()) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
}

// A program does not outlive the process that runs it, however that ends: killed, it takes the
// program with it (the parent-death signal); ended by SIGTERM, SIGINT or SIGHUP, it first ends
// the program's whole process group.
TEST(ProcessRunEnd, NoProgramOutlivesTheProcessThatRunsIt) {
    const struct {
        int sig;
        bool whole_group;
    } cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}, {SIGKILL, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        testing::TempDir dir;
        const pid_t child = start_child(dir.path());
        ASSERT_GT(child, 0);
        // The program's id and its own child's, once it runs.
        pid_t program = 0;
        pid_t member = 0;
        for (int i = 0; i < 3000 && program == 0; ++i) {
            std::ifstream pids(dir / "pids");
            if (!(pids >> program >> member)) program = 0;
            if (program == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(child, c.sig);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
        ASSERT_TRUE(program > 0 && member > 0) << "the program never ran";
        EXPECT_TRUE(ended_within(program, std::chrono::seconds(10)));
        if (c.whole_group) {
            EXPECT_TRUE(ended_within(member, std::chrono::seconds(10)));
        }
        // What is left (the group's other member after SIGKILL; all of it when this failed).
        ::kill(-program, SIGKILL);
        ::kill(member, SIGKILL);
        // Reaped here where they were handed to this process.
        for (const pid_t p : {program, member}) ::waitpid(p, nullptr, WNOHANG);
    }
}

TEST(ProcessRunEndChild, RunsAProgramThatHangs) {
    const auto dir = testing::child_folder(END_ENV);
    if (!dir) GTEST_SKIP() << "run by ProcessRunEnd.NoProgramOutlivesTheProcessThatRunsIt";
    Command c;
    c.program = QMK_FAKE_TOOL_PATH;
    c.args = {"run", "pidfile", *dir + "/pids"};
    RunOptions o;
    o.limit = std::chrono::seconds(60);
    (void)run(c, o);
}

}  // namespace
}  // namespace qmk::platform
