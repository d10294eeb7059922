#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

int open_dir_path(const std::string& path) {
    if (path.size() < PATH_MAX) return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    UniqueFd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    size_t pos = 1;
    while (cur.valid() && pos < path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        const std::string comp = path.substr(pos, end - pos);
        if (!comp.empty())
            cur.reset(::openat(cur.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        pos = end + 1;
    }
    return cur.release();
}

std::string fd_path(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
}

}  // namespace qmk::platform::posix
