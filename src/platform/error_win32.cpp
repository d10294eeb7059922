#include <string.h>

#include <cstring>

#include "platform/error.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {

std::string errno_text(int err) {
    char buf[256];
    const char* s = (strerror_s(buf, sizeof buf, err) == 0 ? buf : nullptr);
    return s ? std::string(s) : std::string("error ") + std::to_string(err);
}

std::string os_error_text(const Error& e) {
    if (!e.from_os) return e.message;
    // The Windows code is the system's own number here; the errno beside it is derived.
    if (e.code != 0) return with_os_number(win::system_text(e.code), e.code);
    // A C runtime error with no Windows code: its text alone, no number of another system.
    if (e.sys_errno != 0) return errno_text(e.sys_errno);
    return e.message;
}

}  // namespace qmk::platform
