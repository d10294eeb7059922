// Asking the kernel whether a file is open elsewhere, by a write lease (see openprobe.hpp).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/openprobe.hpp"
#include "platform/posixutil.hpp"

namespace qmk::platform {

OpenElsewhere probe_open_elsewhere(const std::string& path) {
    const posix::AtPath at(path);
    struct stat st;
    // A device or a FIFO put in the file's place is never opened.
    if (!at.valid() || ::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return OpenElsewhere::Unknown;
    posix::UniqueFd fd(
        ::openat(at.dir(), at.name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        // Another process holds a write lease on it: it has the file open.
        return errno == EWOULDBLOCK ? OpenElsewhere::Yes : OpenElsewhere::Unknown;
    }
    // Set before the lease: an opener arriving while it stands must not end this process.
    if (::fcntl(fd.get(), F_SETSIG, SIGURG) != 0) return OpenElsewhere::Unknown;
    if (::fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0)
        return errno == EAGAIN ? OpenElsewhere::Yes : OpenElsewhere::Unknown;
    // Dropped at once; the close would drop it too, should this fail.
    (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    return OpenElsewhere::No;
}

}  // namespace qmk::platform
