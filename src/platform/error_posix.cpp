#include <cerrno>
#include <cstring>

#include "platform/error.hpp"

namespace qmk::platform {

uint32_t win_code_from_errno(int err, bool parent_missing) {
    switch (err) {
        case 0:
            return wincode::SUCCESS;
        case ENOENT:
            return parent_missing ? wincode::PATH_NOT_FOUND : wincode::FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
            return wincode::ACCESS_DENIED;
        case EBUSY:
        case ETXTBSY:
            return wincode::SHARING_VIOLATION;
        case ENOSPC:
        case EDQUOT:
            return wincode::DISK_FULL;
        case EROFS:
            return wincode::WRITE_PROTECT;
        case ENAMETOOLONG:
            return wincode::FILENAME_EXCED_RANGE;
        case ENOTDIR:
            return wincode::DIRECTORY;
        case EEXIST:
            return wincode::ALREADY_EXISTS;
        case ENOTEMPTY:
            return wincode::DIR_NOT_EMPTY;
        case EXDEV:
            return wincode::NOT_SAME_DEVICE;
        case EIO:
            return wincode::IO_DEVICE;
        case EINVAL:
            return wincode::INVALID_PARAMETER;
        default:
            return 0;
    }
}

std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* s = strerror_r(err, buf, sizeof buf);
    return s ? std::string(s) : std::string("error ") + std::to_string(err);
}

Error error_from_errno(int err, const std::string& context, bool parent_missing) {
    const ErrorKind kind = (err == ENOENT)                     ? ErrorKind::NotFound
                           : (err == EINVAL)                   ? ErrorKind::InvalidInput
                           : (err == ENOTSUP || err == ENOSYS) ? ErrorKind::Unsupported
                                                               : ErrorKind::Io;
    const uint32_t code = win_code_from_errno(err, parent_missing);
    std::string text = errno_text(err);
    if (code != 0) text += " (os error " + std::to_string(code) + ")";
    return Error::of_kind(kind, context.empty() ? text : context + ": " + text)
        .with_code(code)
        .with_errno(err);
}

}  // namespace qmk::platform
