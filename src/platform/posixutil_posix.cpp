#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.hpp"
#include "platform/path.hpp"
#include "platform/posixutil.hpp"

namespace qmk::platform::posix {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    // Linux releases the descriptor even when close fails, EINTR included: never retry.
    const int rc = ::close(release());
    return rc == 0 || errno == EINTR ? 0 : errno;
}

int write_all(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

Error path_error(int err, const std::string& path) {
    bool parent_missing = false;
    if (err == ENOENT) {
        std::string parent = parent_path(path).value_or(path);
        if (parent.empty()) parent = ".";
        struct stat st;
        parent_missing = ::stat(parent.c_str(), &st) != 0;
    }
    return error_from_errno(err, path, parent_missing);
}

}  // namespace qmk::platform::posix
