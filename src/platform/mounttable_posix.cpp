// The mount table on Linux: /proc/self/mountinfo, and poll() on it, which
// the kernel marks (POLLPRI) when the table changed since the file was
// opened or last polled. One descriptor serves every watch: each poll that
// reports a change adds one to a count of changes, and a watch compares the
// count with the one it saw last.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <set>
#include <utility>

#include "platform/fs.hpp"
#include "platform/mounttable.hpp"
#include "platform/posixutil.hpp"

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

std::vector<NamespaceMounts> other_namespace_mounts() {
    std::vector<NamespaceMounts> out;
    // A namespace is known by the identity of its file in /proc/PID/ns, which only a process
    // that may look into PID can stat.
    struct stat own {};
    if (::stat("/proc/self/ns/mnt", &own) != 0) return out;
    std::set<std::pair<uint64_t, uint64_t>> seen{{own.st_dev, own.st_ino}};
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
        auto text = read_file(proc + "/mountinfo", 64u << 20);
        if (!text) continue;
        seen.insert({ns.st_dev, ns.st_ino});
        out.push_back({pid, proc + "/root", parse_mount_table(*text)});
    }
    ::closedir(d);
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
