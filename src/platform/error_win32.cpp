#include <string.h>

#include <cstring>

#include "platform/error.hpp"

namespace qmk::platform {

std::string errno_text(int err) {
    char buf[256];
    const char* s = (strerror_s(buf, sizeof buf, err) == 0 ? buf : nullptr);
    return s ? std::string(s) : std::string("error ") + std::to_string(err);
}

}  // namespace qmk::platform
