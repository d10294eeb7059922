#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.hpp"
#include "platform/outfile.hpp"
#include "platform/posixutil.hpp"
#include "platform/remove.hpp"

namespace qmk::platform {
namespace {

/// Removes the path when it still names the regular file `opened`.
bool unlink_if_same(const std::string& path, const struct stat& opened) {
    struct stat named;
    if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
        named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        return false;
    guard_path("remove", path);
    return ::unlink(path.c_str()) == 0;
}

}  // namespace

Status write_output_file(const std::string& path, std::string_view data,
                         const OutfileOptions& options) {
    // O_NONBLOCK so that a FIFO without a reader fails at once instead of hanging.
    posix::UniqueFd fd(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
    if (!fd.valid()) return posix::path_error(errno, path);
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    struct stat opened;
    const bool regular = ::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode);

    int err = 0;
    if (options.fail_as_disk_full) {
        err = ENOSPC;
    } else {
        err = posix::write_all(fd.get(), data);
        // Some file systems report a full disk or quota only when the data is flushed.
        if (err == 0 && regular && ::fsync(fd.get()) != 0 && errno != EINVAL) err = errno;
    }
    if (err != 0) {
        if (regular && !unlink_if_same(path, opened)) {
            // Reached through a link, or not removable: leave it empty, not half written.
            while (::ftruncate(fd.get(), 0) != 0 && errno == EINTR) {
            }
        }
        return error_from_errno(err, path);
    }
    if (const int closed = fd.close(); closed != 0) {
        if (regular) unlink_if_same(path, opened);
        return error_from_errno(closed, path);
    }
    return {};
}

}  // namespace qmk::platform
