/*
 * Creates a named pipe or a Unix-domain socket file at a path for tests; each returns false when
 * the file could not be made.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/special_files.hpp"

namespace qmk::testing {

bool make_fifo(const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; }

bool make_socket_file(const std::string& path) {
    sockaddr_un addr{};
    // sun_path needs room for a terminating zero byte, so a path as long as the array is refused.
    if (path.size() >= sizeof addr.sun_path) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

}  // namespace qmk::testing
