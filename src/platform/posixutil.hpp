// Helpers shared by the POSIX backend files: the owning file descriptor, path
// errors and the folder of a path. Used only inside src/platform by the
// *_posix.cpp files; holds no OS types.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.hpp"

namespace qmk::platform::posix {

/// The folder holding `path`: "." without a slash, "/" for a top-level name.
std::string parent_of(const std::string& path);

/// An `Error` for an errno value met at `path`. ENOENT tells a missing file
/// (code 2) from a missing folder on the way (code 3).
Error path_error(int err, const std::string& path);

/// The one owning file descriptor of the POSIX backend: closes what it holds,
/// moves but never copies. Every descriptor a backend opens lives in one.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    /// Gives up ownership: the caller closes the descriptor.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    /// Closes what is held (its error, which nothing can act on, is dropped) and holds `fd`.
    void reset(int fd = -1);
    /// Closes what is held and reports the close's errno (0 when it succeeded): for files
    /// just written, where a failed close can mean lost data.
    int close();

  private:
    int fd_ = -1;
};

/// The descriptor a header keeps as an OS-neutral handle value.
inline int as_fd(intptr_t handle) { return static_cast<int>(handle); }

}  // namespace qmk::platform::posix
