#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.hpp"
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

std::string parent_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

Error path_error(int err, const std::string& path) {
    bool parent_missing = false;
    if (err == ENOENT) {
        struct stat st;
        parent_missing = ::stat(parent_of(path).c_str(), &st) != 0;
    }
    return error_from_errno(err, path, parent_missing);
}

}  // namespace qmk::platform::posix
