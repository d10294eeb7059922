// The mount table on Linux: /proc/self/mountinfo, and poll() on it, which
// the kernel marks (POLLPRI) when the table changed since the file was
// opened or last polled.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/fs.hpp"
#include "platform/mounttable.hpp"
#include "platform/posixutil.hpp"

namespace qmk::platform {

namespace {
constexpr const char* MOUNTINFO = "/proc/self/mountinfo";
}

std::vector<MountView> read_mount_table() {
    auto text = read_file(MOUNTINFO, 64u << 20);
    if (!text) return {};
    return parse_mount_table(*text);
}

MountWatch::MountWatch() : handle_(::open(MOUNTINFO, O_RDONLY | O_CLOEXEC)) {}

MountWatch::~MountWatch() { posix::close_handle(handle_); }

bool MountWatch::changed() {
    if (handle_ < 0) return true;
    struct pollfd p {};
    p.fd = posix::as_fd(handle_);
    p.events = POLLPRI;
    // Each poll that reports a change also takes it as seen.
    return ::poll(&p, 1, 0) != 0 && (p.revents & (POLLPRI | POLLERR)) != 0;
}

}  // namespace qmk::platform
