// The mount table on Linux: /proc/self/mountinfo, and poll() on it, which
// the kernel marks (POLLPRI) when the table changed since the file was
// opened or last polled. One descriptor serves every watch: each poll that
// reports a change adds one to a count of changes, and a watch compares the
// count with the one it saw last.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>

#include "platform/fs.hpp"
#include "platform/mounttable.hpp"

namespace qmk::platform {

namespace {

constexpr const char* MOUNTINFO = "/proc/self/mountinfo";

std::mutex g_lock;
int g_fd = -1;
uint64_t g_changes = 0;

// The count of changes of the table seen so far, polled now. A table that
// cannot be watched (no /proc, no descriptor free) counts a change at every
// call; the descriptor is tried again at the next.
uint64_t changes_now() {
    std::lock_guard hold(g_lock);
    if (g_fd < 0) g_fd = ::open(MOUNTINFO, O_RDONLY | O_CLOEXEC);
    if (g_fd < 0) return ++g_changes;
    struct pollfd p {};
    p.fd = g_fd;
    p.events = POLLPRI;
    if (::poll(&p, 1, 0) != 0 && (p.revents & (POLLPRI | POLLERR)) != 0) ++g_changes;
    return g_changes;
}

}  // namespace

std::vector<MountView> read_mount_table() {
    auto text = read_file(MOUNTINFO, 64u << 20);
    if (!text) return {};
    return parse_mount_table(*text);
}

MountWatch::MountWatch() : seen_(changes_now()) {}

bool MountWatch::changed() {
    const uint64_t now = changes_now();
    const bool changed = now != seen_;
    seen_ = now;
    return changed;
}

}  // namespace qmk::platform
