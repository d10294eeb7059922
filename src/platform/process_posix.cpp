// POSIX backend of the program runner.
//
// The program is started with vfork and execve in a process group of its own, its pipes
// close-on-exec on our side (standard input is /dev/null when there is nothing to feed it),
// SIGPIPE and the signal mask back at their defaults in the child. Its end is awaited on a
// pidfd, so a wait of `POLL_INTERVAL` ends the moment the program does; `waitid` with WNOWAIT
// reads its status while leaving it unreaped, so its process id (and with it its process group
// id) cannot be handed to another process before the run is over.
//
// No program outlives this process. It gets SIGKILL when the thread that started it ends (the
// parent-death signal, which posix_spawn cannot ask for, hence vfork), and so when this process
// ends in any way, killed or crashed included. SIGTERM, SIGINT and SIGHUP, where the caller left
// them at their default action, first kill the process group of every run going on and then end
// this process as they would have.
//
// Stopping: the group is frozen with SIGSTOP, then /proc is read again and
// again for processes of the group, descendants of anything already frozen,
// processes handed to this process since the program started (orphans of its
// descendants) and orphans holding one of the run's pipes, each frozen as found, until a pass finds
// nothing new; then all of them are killed. A frozen process cannot fork, so nothing escapes
// between the passes. The process makes itself a child subreaper once, so that the killed
// descendants of the program are handed to it (not to an init that may never reap them) and reaped
// here.
//
// The writer and the readers wait in poll() on their pipe and a wake-up event:
// after a stop they drain what is left without blocking and end, so joining
// them never waits on a process that was not found.
//
// Descriptors: a run holds five at its start (its end of each pipe and the
// program's, closed once it runs) and then four or five (two pipes, two wake
// events, a pidfd where the kernel has them), so a process under a low limit
// (`ulimit -n 8`) still starts one program. One that cannot make them is told
// so (EMFILE) and starts nothing, or has the program stopped.
//
// After the program's end the readers go on until its pipes close. When
// something it started keeps them open, that is stopped once the pipes have
// been quiet for `QUIET_AFTER_EXIT`, or at once when nothing of the program's
// group is left (a holder in a session of its own), so a tool that leaves a
// background process behind costs a moment, not its whole time limit.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/posixutil.hpp"
#include "platform/process.hpp"
#include "platform/readercount.hpp"

extern char** environ;

namespace qmk::platform {
namespace {

using posix::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr size_t IO_CHUNK = 65536;

// How long the output pipes may stay quiet after the program's end while something it started
// still holds them open.
constexpr std::chrono::milliseconds QUIET_AFTER_EXIT{300};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return error_from_errno(errno, "pipe");
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The programs of the runs now going on, which are this process's own children.
std::mutex g_running_mu;
std::set<pid_t> g_running;

bool is_running_program(pid_t pid) {
    std::lock_guard<std::mutex> lock(g_running_mu);
    return g_running.count(pid) != 0;
}

void set_running(pid_t pid, bool running) {
    std::lock_guard<std::mutex> lock(g_running_mu);
    if (running) {
        g_running.insert(pid);
    } else {
        g_running.erase(pid);
    }
}

void make_subreaper() {
    static std::once_flag once;
    std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

// The process groups of the programs now running, where a signal handler may read them: a slot
// holds a group's id from the start until just before the program is reaped (its id cannot be
// another's meanwhile), 0 when free. A run that finds no free slot goes on without one.
constexpr size_t GROUP_SLOTS = 256;
std::array<std::atomic<pid_t>, GROUP_SLOTS> g_groups{};

void hold_group(pid_t group) {
    for (auto& slot : g_groups) {
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, group)) return;
    }
}

void release_group(pid_t group) {
    for (auto& slot : g_groups) {
        pid_t held = group;
        if (slot.compare_exchange_strong(held, 0)) return;
    }
}

// A signal that ends this process ends the groups of its programs first; then it takes its
// default course (the handler is reset as it runs, and the signal is not blocked in it).
void end_groups_then_self(int sig) {
    for (auto& slot : g_groups) {
        const pid_t group = slot.load();
        if (group > 0) ::kill(-group, SIGKILL);
    }
    ::raise(sig);
}

// Once, for the signals that end a process from outside (a terminal's interrupt and hang-up,
// a plain kill): only where they still have their default action, so that a caller's own
// handling stays as it is.
void end_groups_on_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction now {};
            if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_DFL ||
                (now.sa_flags & SA_SIGINFO) != 0)
                continue;
            struct sigaction sa {};
            sa.sa_handler = end_groups_then_self;
            sa.sa_flags = SA_RESETHAND | SA_NODEFER;
            sigemptyset(&sa.sa_mask);
            ::sigaction(sig, &sa, nullptr);
        }
    });
}

// ---------------------------------------------------------------------------
// The stream threads

// Tells stream threads to finish: an eventfd, written once, never read.
class Wake {
  public:
    static Result<Wake> make() {
        UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!fd.valid()) return error_from_errno(errno, "eventfd");
        return Wake(std::move(fd));
    }
    int fd() const { return fd_.get(); }
    void wake() {
        if (!woken_) {
            woken_ = true;
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
        }
    }

  private:
    explicit Wake(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
    bool woken_ = false;
};

void read_stream(UniqueFd fd, int wake_fd, const OutputSink& sink, std::string& into,
                 ReaderCount& count) {
    set_nonblocking(fd.get());
    std::vector<char> buf(IO_CHUNK);
    bool woken = false;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n > 0) {
            count.saw_data();
            const std::string_view piece(buf.data(), static_cast<size_t>(n));
            if (sink) {
                sink(piece);
            } else {
                into.append(piece);
            }
            continue;
        }
        if (n == 0) break;  // end of the stream
        if (errno == EINTR) continue;
        if (errno != EAGAIN || woken) break;  // a read failure ends the reading
        pollfd p[2] = {{fd.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
        // Once woken, drain what is buffered and stop at the first empty read.
        if ((p[1].revents & POLLIN) != 0) woken = true;
    }
    fd.reset();
    count.done();
}

void write_input(UniqueFd fd, int wake_fd, std::string_view input) {
    // A program that closes its input early must not end this process with
    // SIGPIPE: the signal is blocked on this thread and a pending one taken back.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    set_nonblocking(fd.get());
    size_t done = 0;
    while (done < input.size()) {
        const size_t want = std::min(input.size() - done, IO_CHUNK);
        const ssize_t n = ::write(fd.get(), input.data() + done, want);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p[2] = {{fd.get(), POLLOUT, 0}, {wake_fd, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
            if ((p[1].revents & POLLIN) != 0) break;  // the run is over
            continue;
        }
        if (n < 0 && errno == EPIPE) {
            const timespec zero{0, 0};
            ::sigtimedwait(&pipe_set, nullptr, &zero);
        }
        break;  // a write failure is ignored: the program stopped reading
    }
    fd.reset();  // the program sees the end of its input
}

// A stream thread, or nothing when the system refuses it or has no memory for it (what `f`
// holds, a pipe's end among it, is closed then).
template <typename F>
std::optional<std::thread> start_thread(F&& f) {
    try {
        return std::thread(std::forward<F>(f));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

using StreamThreads = std::array<std::optional<std::thread>, 3>;

// ---------------------------------------------------------------------------
// Stopping a program with everything it started

struct ProcInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    char state = '?';
    unsigned long long start = 0;  // start time, clock ticks after boot
};

std::optional<ProcInfo> read_proc_stat(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    char buf[512];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    // The command name may hold anything, ")" included: the fields follow the last ")".
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr) return std::nullopt;
    ProcInfo info;
    info.pid = pid;
    int ppid = 0;
    int pgrp = 0;
    // Fields 3 to 5, then 22 (the start time); the ones between are skipped.
    if (std::sscanf(close + 1,
                    " %c %d %d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &info.state, &ppid, &pgrp, &info.start) != 4) {
        return std::nullopt;
    }
    info.ppid = ppid;
    info.pgrp = pgrp;
    return info;
}

bool holds_pipe(pid_t pid, const std::set<ino_t>& inodes) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    DIR* d = ::opendir(path);
    if (d == nullptr) return false;
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISFIFO(st.st_mode) &&
            inodes.count(st.st_ino) != 0) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

std::vector<ProcInfo> list_processes() {
    std::vector<ProcInfo> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (const dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0) continue;
        if (auto info = read_proc_stat(static_cast<pid_t>(pid))) out.push_back(*info);
    }
    ::closedir(d);
    return out;
}

// Freezes and kills the program's group, its descendants and every process
// holding one of `inodes`; returns the processes killed (the program included).
std::set<pid_t> kill_everything(pid_t tool, const std::set<ino_t>& inodes) {
    const pid_t self = ::getpid();
    std::set<pid_t> found{tool};
    ::kill(-tool, SIGSTOP);
    ::kill(tool, SIGSTOP);
    const auto tool_info = read_proc_stat(tool);
    // Each pass freezes what it finds; a bounded number of passes keeps a
    // process that forks without end from holding the stop up for ever.
    for (int pass = 0; pass < 64; ++pass) {
        const std::vector<ProcInfo> procs = list_processes();
        bool added = false;
        for (bool grew = true; grew;) {
            grew = false;
            for (const ProcInfo& p : procs) {
                if (p.pid == self || found.count(p.pid) != 0) continue;
                // Handed to this process when its parent died: started after the
                // program and not a program of another run, so it came from this one.
                const bool adopted = p.ppid == self && tool_info && p.start >= tool_info->start &&
                                     !is_running_program(p.pid);
                if (p.pgrp == tool || found.count(p.ppid) != 0 || adopted) {
                    ::kill(p.pid, SIGSTOP);
                    found.insert(p.pid);
                    grew = added = true;
                }
            }
        }
        // A descendant whose parent died before the stop was handed to this
        // process (its subreaper role) or to init: only those can still hold a
        // pipe of the run without being found above.
        for (const ProcInfo& p : procs) {
            if (p.pid == self || found.count(p.pid) != 0 || p.state == 'Z') continue;
            if ((p.ppid == self || p.ppid == 1) && holds_pipe(p.pid, inodes)) {
                ::kill(p.pid, SIGSTOP);
                found.insert(p.pid);
                added = true;
            }
        }
        if (!added) break;
    }
    ::kill(-tool, SIGKILL);
    for (const pid_t pid : found) ::kill(pid, SIGKILL);
    return found;
}

// Reaps the killed processes that were handed to this process (its subreaper
// role); waits a little for those whose parents are still being killed.
void reap_descendants(const std::set<pid_t>& pids, pid_t tool) {
    const pid_t self = ::getpid();
    std::set<pid_t> left(pids);
    left.erase(tool);
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!left.empty() && Clock::now() < deadline) {
        for (auto it = left.begin(); it != left.end();) {
            const pid_t r = ::waitpid(*it, nullptr, WNOHANG);
            if (r == *it) {
                it = left.erase(it);
                continue;
            }
            const auto info = read_proc_stat(*it);
            // Gone, or a dead process that another process is left to reap.
            if (!info ||
                (info->state == 'Z' && info->ppid != self && pids.count(info->ppid) == 0)) {
                it = left.erase(it);
                continue;
            }
            ++it;
        }
        if (!left.empty()) ::usleep(1000);
    }
}

// True while a process of the group `group` other than its ended leader is alive.
bool group_has_members(pid_t group) {
    for (const ProcInfo& p : list_processes()) {
        if (p.pgrp == group && p.pid != group && p.state != 'Z') return true;
    }
    return false;
}

// True when a process other than this one holds one of `inodes` (a pipe of the run).
bool pipe_held_elsewhere(const std::set<ino_t>& inodes) {
    const pid_t self = ::getpid();
    for (const ProcInfo& p : list_processes()) {
        if (p.pid != self && p.state != 'Z' && holds_pipe(p.pid, inodes)) return true;
    }
    return false;
}

// After the program's end: true when both readers reach the end of their streams; false when
// something the program left behind still holds them and is to be stopped: the streams have
// been quiet for `QUIET_AFTER_EXIT`, or nothing of the program's group is left to finish them,
// or the limit has come. A holder must be seen on two checks in a row: a program another
// thread is starting holds every open pipe for the moment between its fork and its exec, and
// readers kept waiting for the processor end late without anyone holding their pipes.
bool readers_finish(ReaderCount& readers, pid_t group, const std::set<ino_t>& inodes,
                    Clock::time_point ended_at, std::optional<Clock::time_point> deadline) {
    bool held_before = false;
    for (;;) {
        const auto quiet_at = std::max(ended_at, readers.last_data_at()) + QUIET_AFTER_EXIT;
        auto until = std::min(quiet_at, Clock::now() + POLL_INTERVAL);
        if (deadline) until = std::min(until, *deadline);
        if (readers.wait_until(until)) return true;
        const auto now = Clock::now();
        if (deadline && now >= *deadline) return false;
        const bool quiet = now >= std::max(ended_at, readers.last_data_at()) + QUIET_AFTER_EXIT;
        if (!quiet && group_has_members(group)) {
            held_before = false;
            continue;
        }
        const bool held = pipe_held_elsewhere(inodes);
        if (held && held_before) return false;
        held_before = held;
    }
}

// ---------------------------------------------------------------------------
// Waiting for the program

class ExitWatch {
  public:
    explicit ExitWatch(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
        pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
    }
    // True when the program has ended; its status is read but it stays unreaped.
    Result<bool> ended() {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) return false;
            return error_from_errno(errno, "waitid");
        }
        if (info.si_pid == 0) return false;
        status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        return true;
    }
    // Waits at most `d` for the end (returns early when it comes).
    void wait_for(std::chrono::nanoseconds d) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
        if (pidfd_.valid()) {
            pollfd p{pidfd_.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::max<int64_t>(ms, 0)));
            return;
        }
        // Without pidfd: short sleeps first, so a quick program costs little.
        const int64_t step = std::min<int64_t>(std::max<int64_t>(ms, 0), fallback_ms_);
        ::usleep(static_cast<useconds_t>(step * 1000));
        fallback_ms_ = std::min<int64_t>(fallback_ms_ * 2, POLL_INTERVAL.count());
    }
    void reap() {
        release_group(pid_);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    int status() const { return status_; }

  private:
    pid_t pid_;
    UniqueFd pidfd_;
    int status_ = -1;
    int64_t fallback_ms_ = 1;
};

ino_t inode_of(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// What the child does between its start and the program: all made before the start, so that the
// child allocates nothing (it shares this process's memory until the program runs).
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    const char* cwd = nullptr;  // nullptr keeps ours
    std::array<int, 3> fds{};   // the program's standard input, output and error
    pid_t parent = 0;
    volatile int* failure = nullptr;  // the errno of the step that failed, for the parent
};

[[noreturn]] void child_failed(const ChildPlan& p, int err) {
    *p.failure = err;
    ::_exit(127);
}

// The child's way to the program: killed with the thread that started it (so never an orphan,
// however this process ends), a process group of its own, the pipes as its standard streams,
// every caught signal and SIGPIPE back at their defaults (a handler of this process must not run
// on the memory the child shares with it), nothing blocked.
[[noreturn]] void become_program(const ChildPlan& p) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_failed(p, errno);
    // The parent may have ended before the signal was asked for.
    if (::getppid() != p.parent) child_failed(p, ESRCH);
    if (::setpgid(0, 0) != 0) child_failed(p, errno);
    for (int target = 0; target < 3; ++target) {
        const int fd = p.fds[static_cast<size_t>(target)];
        // A pipe that came out at its own number only loses its close-on-exec.
        const int rc = fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
        if (rc < 0) child_failed(p, errno);
    }
    if (p.cwd != nullptr && ::chdir(p.cwd) != 0) child_failed(p, errno);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction sa {};
        if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &sa) != 0) continue;
        if (sa.sa_handler == SIG_DFL || (sa.sa_handler == SIG_IGN && sig != SIGPIPE)) continue;
        struct sigaction def {};
        def.sa_handler = SIG_DFL;
        ::sigaction(sig, &def, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(p.program, p.argv, environ);
    child_failed(p, errno);
}

// Starts the program with vfork, as posix_spawn does, and with the one thing posix_spawn cannot
// ask for: the parent-death signal. Every signal is blocked on this thread meanwhile, so that no
// handler runs in the child before it has put them back.
Result<pid_t> spawn(const Command& cmd, int in_fd, int out_fd, int err_fd) {
    std::vector<std::string> args;
    args.reserve(cmd.args.size() + 1);
    args.push_back(cmd.program);
    args.insert(args.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    volatile int failure = 0;
    ChildPlan plan;
    plan.program = cmd.program.c_str();
    plan.argv = argv.data();
    plan.cwd = cmd.cwd.empty() ? nullptr : cmd.cwd.c_str();
    plan.fds = {in_fd, out_fd, err_fd};
    plan.parent = ::getpid();
    plan.failure = &failure;
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &old);
    const pid_t pid = ::vfork();
    if (pid == 0) become_program(plan);
    const int vfork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return error_from_errno(vfork_errno);
    if (failure != 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return error_from_errno(failure);
    }
    hold_group(pid);
    return pid;
}

// The program's standard streams on this side, and the ends it was given (closed once it runs).
// Standard input is a pipe only when there is input to feed it; else the program reads
// /dev/null, which costs one descriptor and no writer thread.
struct Streams {
    std::optional<Pipe> in;
    UniqueFd null_in;
    Pipe out;
    Pipe err;
};

Result<Streams> make_streams(bool feed) {
    Streams s;
    if (feed) {
        auto in = make_pipe();
        if (!in) return std::move(in).error();
        s.in = std::move(*in);
    } else {
        s.null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!s.null_in.valid()) return error_from_errno(errno, "/dev/null");
    }
    auto out = make_pipe();
    if (!out) return std::move(out).error();
    s.out = std::move(*out);
    auto err = make_pipe();
    if (!err) return std::move(err).error();
    s.err = std::move(*err);
    return s;
}

}  // namespace

Result<RunResult> run(const Command& cmd, const RunOptions& opts) {
    make_subreaper();
    end_groups_on_signals();
    const bool feed = !opts.input.empty();
    auto io = make_streams(feed);
    if (!io) return std::move(io).error();
    auto spawned = spawn(cmd, feed ? io->in->read.get() : io->null_in.get(), io->out.write.get(),
                         io->err.write.get());
    if (!spawned) return std::move(spawned).error();
    const pid_t pid = *spawned;
    set_running(pid, true);
    const auto start = Clock::now();
    std::set<ino_t> inodes{inode_of(io->out.read.get()), inode_of(io->err.read.get())};
    if (feed) {
        inodes.insert(inode_of(io->in->read.get()));
        io->in->read.reset();
    }
    io->null_in.reset();
    io->out.write.reset();
    io->err.write.reset();

    RunResult result;
    result.pid = pid;
    ReaderCount readers;
    readers.open = 2;
    StreamThreads streams;
    // The wakes are made once the program runs: its start, when the most descriptors are open
    // at once, does without them.
    auto wake_writer = Wake::make();
    auto wake_readers = wake_writer ? Wake::make() : Result<Wake>(wake_writer.error());
    if (wake_readers) {
        if (feed) {
            streams[0] = start_thread(
                [fd = std::move(io->in->write), w = wake_writer->fd(),
                 input = opts.input]() mutable { write_input(std::move(fd), w, input); });
        }
        streams[1] = start_thread([&, fd = std::move(io->out.read)]() mutable {
            read_stream(std::move(fd), wake_readers->fd(), opts.on_stdout, result.out, readers);
        });
        streams[2] = start_thread([&, fd = std::move(io->err.read)]() mutable {
            read_stream(std::move(fd), wake_readers->fd(), opts.on_stderr, result.err, readers);
        });
    }
    if (!wake_readers || (feed && !streams[0]) || !streams[1] || !streams[2]) {
        // A stream without its thread would never be read or written: the program is
        // stopped at once, as past a limit.
        const std::set<pid_t> killed = kill_everything(pid, inodes);
        ExitWatch(pid).reap();
        reap_descendants(killed, pid);
        set_running(pid, false);
        if (!wake_readers) return std::move(wake_readers).error();
        wake_writer->wake();
        wake_readers->wake();
        for (auto& t : streams)
            if (t) t->join();
        return error_from_errno(EAGAIN, "cannot start a thread for the program's streams");
    }

    ExitWatch watch(pid);
    std::optional<Clock::time_point> deadline;
    if (opts.limit) deadline = start + *opts.limit;
    Status failure;
    bool ended = false;
    for (;;) {
        auto e = watch.ended();
        if (!e) {
            failure = std::move(e).error();
            break;
        }
        if (*e) {
            ended = true;
            break;
        }
        const auto now = Clock::now();
        // Past the limit, not at it.
        if (deadline && now > *deadline) break;
        auto step = std::chrono::nanoseconds(POLL_INTERVAL);
        if (deadline) step = std::min(step, *deadline - now + std::chrono::milliseconds(1));
        watch.wait_for(step);
    }

    if (ended) {
        result.exit_code = watch.status();
        wake_writer->wake();  // nobody is left to read the rest of the input
        // Something the program started may still hold its output pipes: once they are quiet,
        // or nothing of its group is left, it is stopped like the program would be. What it
        // wrote before is still read: the readers drain the pipes before they end.
        if (!readers_finish(readers, pid, inodes, Clock::now(), deadline)) {
            const std::set<pid_t> killed = kill_everything(pid, inodes);
            watch.reap();
            reap_descendants(killed, pid);
        } else {
            watch.reap();
        }
    } else {
        // Past the limit, or the program's state could not be read: stop it.
        result.timed_out = failure.has_value();
        const std::set<pid_t> killed = kill_everything(pid, inodes);
        watch.reap();
        reap_descendants(killed, pid);
    }
    set_running(pid, false);
    result.elapsed = Clock::now() - start;
    wake_writer->wake();
    wake_readers->wake();
    for (auto& t : streams)
        if (t) t->join();
    if (!failure) return std::move(failure).error();
    return result;
}

bool is_program_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

bool windows_programs() { return false; }

int64_t current_process_id() { return ::getpid(); }

}  // namespace qmk::platform
