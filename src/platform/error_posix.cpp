#include <cstring>

#include "platform/error.hpp"

namespace qmk::platform {

std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* s = strerror_r(err, buf, sizeof buf);
    return s ? std::string(s) : std::string("error ") + std::to_string(err);
}

std::string os_error_text(const Error& e) {
    // Every POSIX failure is an errno: the Windows code beside it is only its translation.
    if (!e.from_os || e.sys_errno == 0) return e.message;
    return with_os_number(errno_text(e.sys_errno), e.sys_errno);
}

}  // namespace qmk::platform
