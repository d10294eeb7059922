// The mount table on Linux: /proc/self/mountinfo, and poll() on it, which
// the kernel marks (POLLPRI) when the table changed since the file was
// opened or last polled. One descriptor serves every watch: each poll that
// reports a change adds one to a count of changes, and a watch compares the
// count with the one it saw last.
//
// Another namespace's table is a process's there (/proc/PID/mountinfo); a
// namespace that only a bind mount of its file keeps alive has no process to
// read it through, so a thread of this process enters it (setns), after
// taking a working folder and root of its own so that the others' stay as
// they are, opens its table and its root, and ends.
#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <exception>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>

#include "platform/fs.hpp"
#include "platform/mounttable.hpp"
#include "platform/posixutil.hpp"
#include "platform/thread.hpp"

namespace qmk::platform {

namespace {

constexpr const char* MOUNTINFO = "/proc/self/mountinfo";

std::mutex g_open;  // taken only to open the descriptor
std::atomic<int> g_fd{-1};
std::atomic<uint64_t> g_changes{0};

int watch_fd() {
    int fd = g_fd.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    std::lock_guard hold(g_open);
    fd = g_fd.load(std::memory_order_relaxed);
    if (fd < 0) {
        fd = ::open(MOUNTINFO, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) g_fd.store(fd, std::memory_order_release);
    }
    return fd;
}

}  // namespace

std::vector<MountView> read_mount_table() {
    auto text = read_file(MOUNTINFO, 64u << 20);
    if (!text) return {};
    return parse_mount_table(*text);
}

namespace {

constexpr uint64_t MAX_TABLE = 64u << 20;

using NamespaceId = std::pair<uint64_t, uint64_t>;  // the identity of a namespace's file

// What a thread of its own finds in the mount namespace of the namespace file `ns`: the table
// as its root sees it, and that root opened. Nothing when it may not enter (no right), the
// user's threads are all taken or the table is too large. A thread that finds no room for its
// stack is memory that ran out, as any allocation (std::bad_alloc), not a namespace left out.
std::optional<std::pair<std::string, posix::UniqueFd>> enter_and_read(int ns) {
    std::optional<std::pair<std::string, posix::UniqueFd>> got;
    const auto look = [&]() noexcept {
        try {
            // This thread's own entry of this /proc, opened first: the namespace may have a
            // /proc of another PID namespace, or none.
            posix::UniqueFd self(::open("/proc/thread-self", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!self.valid() || ::unshare(CLONE_FS) != 0 || ::setns(ns, CLONE_NEWNS) != 0) return;
            posix::UniqueFd info(::openat(self.get(), "mountinfo", O_RDONLY | O_CLOEXEC));
            posix::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!info.valid() || !root.valid()) return;
            std::string text;
            char buf[1 << 16];
            for (;;) {
                const ssize_t n = ::read(info.get(), buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 || text.size() + static_cast<size_t>(n) > MAX_TABLE) return;
                if (n == 0) break;
                text.append(buf, static_cast<size_t>(n));
            }
            got.emplace(std::move(text), std::move(root));
        } catch (const std::exception&) {
            got.reset();
        }
    };
    try {
        std::thread(look).join();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        if (!thread_stack_fits()) throw std::bad_alloc();
        return std::nullopt;
    }
    return got;
}

// The namespaces that the bind mounts of namespace files ("nsfs") of `table`, looked up under
// `root` and named under `shown`, keep alive, those of `seen` left out (and added to it);
// `nsfs` is the device of every namespace file. `table` may be one of `out`'s, which grows
// here: it is read first.
void add_held(const std::vector<MountView>& table, const std::string& root,
              const std::string& shown, uint64_t nsfs, std::set<NamespaceId>& seen,
              std::vector<NamespaceMounts>& out) {
    std::vector<std::string> points;
    for (const MountView& m : table)
        if (m.type == "nsfs") points.push_back(m.point);
    for (const std::string& point : points) {
        // Opened for reading only once it is known to be a namespace file: what stands there by
        // now may be a device or a pipe, which an open could set off or block on.
        posix::UniqueFd at(::open((root + point).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!at.valid() || ::fstat(at.get(), &st) != 0 || st.st_dev != nsfs ||
            seen.count({st.st_dev, st.st_ino}))
            continue;
        const std::string again = "/proc/self/fd/" + std::to_string(at.get());
        posix::UniqueFd ns(::open(again.c_str(), O_RDONLY | O_CLOEXEC));
        if (!ns.valid() || ::ioctl(ns.get(), NS_GET_NSTYPE) != CLONE_NEWNS) continue;
        auto entered = enter_and_read(ns.get());
        if (!entered) continue;
        seen.insert({st.st_dev, st.st_ino});
        auto held = std::make_shared<posix::UniqueFd>(std::move(entered->second));
        NamespaceMounts n;
        n.root = "/proc/self/fd/" + std::to_string(held->get());
        n.table = parse_mount_table(entered->first);
        n.held_by = shown + point;
        n.keep = std::move(held);
        out.push_back(std::move(n));
    }
}

}  // namespace

std::vector<NamespaceMounts> other_namespace_mounts() {
    std::vector<NamespaceMounts> out;
    // A namespace is known by the identity of its file in /proc/PID/ns, which only a process
    // that may look into PID can stat.
    struct stat own {};
    if (::stat("/proc/self/ns/mnt", &own) != 0) return out;
    std::set<NamespaceId> seen{{own.st_dev, own.st_ino}};
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (const struct dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        int64_t pid = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc{} || end != name.data() + name.size()) continue;
        const std::string proc = "/proc/" + std::string(name);
        struct stat ns {};
        if (::stat((proc + "/ns/mnt").c_str(), &ns) != 0 || seen.count({ns.st_dev, ns.st_ino}))
            continue;
        // A process that ends meanwhile leaves its namespace to the next one in it.
        auto text = read_file(proc + "/mountinfo", MAX_TABLE);
        if (!text) continue;
        seen.insert({ns.st_dev, ns.st_ino});
        NamespaceMounts n;
        n.pid = pid;
        n.root = proc + "/root";
        n.table = parse_mount_table(*text);
        out.push_back(std::move(n));
    }
    ::closedir(d);
    // Those no process is in, held by this namespace, by one read above or by one held itself.
    add_held(read_mount_table(), "", "", own.st_dev, seen, out);
    for (size_t i = 0; i < out.size(); ++i) {
        const std::string root = out[i].root;  // `out` grows
        add_held(out[i].table, root, out[i].pid ? root : "", own.st_dev, seen, out);
    }
    return out;
}

std::optional<uint64_t> disk_of(const std::string& path, bool follow) {
    const posix::AtPath at(path);
    struct statx sx;
    if (!at.valid() ||
        ::statx(at.dir(), at.name(), AT_NO_AUTOMOUNT | (follow ? 0 : AT_SYMLINK_NOFOLLOW),
                STATX_MNT_ID, &sx) != 0)
        return std::nullopt;
    if (sx.stx_mask & STATX_MNT_ID) {
        const std::vector<MountView> table = read_mount_table();
        if (const MountView* m = find_mount(table, sx.stx_mnt_id)) return m->dev;
    }
    return posix::device_of(sx);
}

std::optional<MountView> mount_of(const std::string& path) {
    const posix::AtPath at(path);
    struct statx sx;
    if (!at.valid() || ::statx(at.dir(), at.name(), AT_NO_AUTOMOUNT, STATX_MNT_ID, &sx) != 0 ||
        !(sx.stx_mask & STATX_MNT_ID))
        return std::nullopt;
    const std::vector<MountView> table = read_mount_table();
    const MountView* m = find_mount(table, sx.stx_mnt_id);
    if (!m) return std::nullopt;
    return *m;
}

uint64_t mount_table_changes() {
    const int fd = watch_fd();
    if (fd < 0) return g_changes.fetch_add(1, std::memory_order_relaxed) + 1;
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLPRI;
    // The poll that sees a change takes it as seen; a thread polling at the same
    // moment may see the count before it grows, and sees the change at its next look.
    if (::poll(&p, 1, 0) != 0 && (p.revents & (POLLPRI | POLLERR)) != 0)
        return g_changes.fetch_add(1, std::memory_order_relaxed) + 1;
    return g_changes.load(std::memory_order_relaxed);
}

MountWatch::MountWatch() : seen_(mount_table_changes()) {}

bool MountWatch::changed() {
    const uint64_t now = mount_table_changes();
    const bool changed = now != seen_;
    seen_ = now;
    return changed;
}

}  // namespace qmk::platform
