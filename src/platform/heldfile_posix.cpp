/*
 * The POSIX side of HeldFile and open_for_delete: open keeps a read-only descriptor in h_ until
 * close or destruction, and open_for_delete opens the entry itself and closes it when its UniqueFd
 * goes out of scope.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/heldfile.hpp"
#include "platform/posixutil.hpp"

namespace qmk::platform {

Result<HeldFile> HeldFile::open(const std::string& path) {
    // O_NOFOLLOW makes a final link fail the open, and O_NONBLOCK keeps a FIFO from blocking it.
    auto h = posix::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!h.valid()) return posix::path_error(errno, path);
    HeldFile f;
    f.h_ = h.release();
    return f;
}

HeldFile& HeldFile::operator=(HeldFile&& o) noexcept {
    if (this != &o) {
        close();
        h_ = o.h_;
        o.h_ = -1;
    }
    return *this;
}

void HeldFile::close() {
    // Hands the descriptor to a UniqueFd, whose reset closes it.
    if (h_ >= 0) posix::UniqueFd(posix::as_fd(h_)).reset();
    h_ = -1;
}

Status open_for_delete(const std::string& path) {
    posix::UniqueFd h(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!h.valid()) return posix::path_error(errno, path);
    return {};
}

}  // namespace qmk::platform
