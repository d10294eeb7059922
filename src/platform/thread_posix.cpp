// Threads on Linux. The limit on a user's threads is held against every thread of every
// process whose real user is that user (the kernel's count, which /proc shows per process), and
// lifted for root and for a process with CAP_SYS_ADMIN or CAP_SYS_RESOURCE.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "platform/posixutil.hpp"
#include "platform/sysinfo.hpp"
#include "platform/thread.hpp"

namespace qmk::platform {
namespace {

// The capabilities that lift the limit: CAP_SYS_ADMIN (21) and CAP_SYS_RESOURCE (24).
constexpr uint64_t LIFTING_CAPS = (uint64_t{1} << 21) | (uint64_t{1} << 24);

// Runs the links of a thread that ends, the last linked first.
void drop_links(void* head) {
    for (auto* l = static_cast<ThreadExitLink*>(head); l != nullptr;) {
        ThreadExitLink* next = l->next;
        l->drop(l);
        l = next;
    }
}

// The thread-specific value that holds each thread's chain of links. The C library keeps the
// values of its first keys in every thread's own descriptor, so setting one allocates nothing:
// the key is made as the program starts, among the first.
struct ExitKey {
    pthread_key_t key{};
    bool made = false;
    ExitKey() { made = ::pthread_key_create(&key, drop_links) == 0; }
};
const ExitKey& exit_key() {
    static const ExitKey k;
    return k;
}
[[maybe_unused]] const ExitKey& early_exit_key = exit_key();

// Where the limit lies this far above the threads of the whole system, the user's own are not
// counted: no pool here asks for that many.
constexpr uint64_t PLENTY = 1024;

// A /proc text of at most 4 KiB (a status report, the load line); empty when it cannot be read.
std::string read_proc(const std::string& path) {
    return posix::read_small(path, 4096).value_or(std::string());
}

// The first word after `name` at the start of a line of a status report ("Uid:" gives the real
// user); empty when the report has no such line.
std::string_view status_word(std::string_view text, std::string_view name) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(name)) continue;
        line.remove_prefix(name.size());
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) return {};
        line.remove_prefix(first);
        return line.substr(0, line.find_first_of(" \t"));
    }
    return {};
}

std::optional<uint64_t> number(std::string_view text, int base = 10) {
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return v;
}

// Threads of the whole system, from the load line ("0.10 0.20 0.30 2/1234 5678").
std::optional<uint64_t> system_threads() {
    const std::string load = read_proc("/proc/loadavg");
    const std::size_t slash = load.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string_view rest = std::string_view(load).substr(slash + 1);
    return number(rest.substr(0, rest.find(' ')));
}

// Threads of every process whose real user is `uid`.
uint64_t user_threads(uid_t uid) {
    uint64_t count = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return count;
    const std::string uid_text = std::to_string(uid);
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const std::string status = read_proc(std::string("/proc/") + e->d_name + "/status");
        if (status_word(status, "Uid:") != uid_text) continue;
        count += number(status_word(status, "Threads:")).value_or(1);
    }
    ::closedir(proc);
    return count;
}

}  // namespace

void set_current_thread_name(std::string_view name) {
    std::string n(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), n.c_str());
}

bool lower_current_thread_priority() {
    // On Linux a nice value belongs to the thread (its task id), not the process.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    int now = ::getpriority(PRIO_PROCESS, tid);
    if (now == -1 && errno != 0) return false;
    int want = now + 10 > 19 ? 19 : now + 10;
    return ::setpriority(PRIO_PROCESS, tid, want) == 0;
}

std::optional<uint64_t> threads_left() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NPROC, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const uid_t uid = ::getuid();
    if (uid == 0) return std::nullopt;
    const std::string self = read_proc("/proc/self/status");
    if (number(status_word(self, "CapEff:"), 16).value_or(0) & LIFTING_CAPS) return std::nullopt;
    const auto limit = static_cast<uint64_t>(lim.rlim_cur);
    // The user's threads are among the system's: a limit far above those needs no count.
    if (const auto all = system_threads(); all && limit > *all && limit - *all >= PLENTY)
        return limit - *all;
    const uint64_t used = user_threads(uid);
    return limit > used ? limit - used : 0;
}

void drop_at_thread_exit(ThreadExitLink* link) {
    const ExitKey& k = exit_key();
    if (!k.made) return;
    link->next = static_cast<ThreadExitLink*>(::pthread_getspecific(k.key));
    if (::pthread_setspecific(k.key, link) != 0) link->next = nullptr;
}

bool thread_stack_fits() {
    // As the C library maps a new thread's stack: private, writable, counted against every
    // limit on memory.
    const auto bytes = static_cast<std::size_t>(thread_stack_bytes());
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return false;
    ::munmap(p, bytes);
    return true;
}

}  // namespace qmk::platform
