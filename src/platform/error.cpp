// The errno table shared by every backend: the C runtime's error numbers (the POSIX backend's
// own, and those the Windows C runtime and the tests use) mapped to the Windows codes that
// messages are keyed on. Only the system's text for a number (`errno_text`) differs per backend.
#include "platform/error.hpp"

#include <cerrno>

#include "platform/thread.hpp"

namespace qmk::platform {
namespace {

struct ErrnoCode {
    int err;
    uint32_t code;
};

constexpr ErrnoCode ERRNO_CODES[] = {
    {0, wincode::SUCCESS},
    {EACCES, wincode::ACCESS_DENIED},
    {EPERM, wincode::ACCESS_DENIED},
    {EISDIR, wincode::ACCESS_DENIED},  // what Windows answers to writing a folder as a file
    {EBUSY, wincode::SHARING_VIOLATION},
    {ETXTBSY, wincode::SHARING_VIOLATION},
    {ENOSPC, wincode::DISK_FULL},
#ifdef EDQUOT  // the Windows C runtime has no quota error
    {EDQUOT, wincode::DISK_FULL},
#endif
    {EROFS, wincode::WRITE_PROTECT},
    {ENAMETOOLONG, wincode::FILENAME_EXCED_RANGE},
    {ENOTDIR, wincode::DIRECTORY},
    {EEXIST, wincode::ALREADY_EXISTS},
    {ENOTEMPTY, wincode::DIR_NOT_EMPTY},
    {EXDEV, wincode::NOT_SAME_DEVICE},
    {EIO, wincode::IO_DEVICE},
    {EINVAL, wincode::INVALID_PARAMETER},
};

}  // namespace

uint32_t win_code_from_errno(int err, bool parent_missing) {
    if (err == ENOENT) return parent_missing ? wincode::PATH_NOT_FOUND : wincode::FILE_NOT_FOUND;
    for (const ErrnoCode& e : ERRNO_CODES)
        if (e.err == err) return e.code;
    return 0;
}

Error error_from_errno(int err, const std::string& context, bool parent_missing) {
    const ErrorKind kind = (err == ENOENT)                     ? ErrorKind::NotFound
                           : (err == EINVAL)                   ? ErrorKind::InvalidInput
                           : (err == ENOTSUP || err == ENOSYS) ? ErrorKind::Unsupported
                                                               : ErrorKind::Io;
    // The system's text stands in until the numbers give the whole one.
    Error e = Error::of_kind(kind, errno_text(err))
                  .with_code(win_code_from_errno(err, parent_missing))
                  .with_errno(err)
                  .from_os_answer();
    const std::string text = os_error_text(e);
    e.message = context.empty() ? text : context + ": " + text;
    return e;
}

std::string with_os_number(std::string_view text, int64_t number) {
    return std::string(text) + " (os error " + std::to_string(number) + ")";
}

bool out_of_resources(const Error& e) {
    if (e.sys_errno == EMFILE || e.sys_errno == ENFILE || e.sys_errno == ENOMEM) return true;
    if (e.sys_errno != 0) return false;
    return e.code == wincode::TOO_MANY_OPEN_FILES || e.code == wincode::NOT_ENOUGH_MEMORY ||
           e.code == wincode::OUTOFMEMORY || e.code == wincode::NO_SYSTEM_RESOURCES;
}

bool over_quota(const Error& e) {
#ifdef EDQUOT
    if (e.sys_errno == EDQUOT) return true;
#endif
    return e.sys_errno == 0 && e.code == wincode::DISK_QUOTA_EXCEEDED;
}

bool for_want_of_memory(const Error& e) {
    if (e.sys_errno == ENOMEM) return true;
    return e.sys_errno == EAGAIN && !thread_stack_fits();
}

bool out_of_descriptors(const Error& e) {
    if (e.sys_errno != 0) return e.sys_errno == EMFILE || e.sys_errno == ENFILE;
    return e.code == wincode::TOO_MANY_OPEN_FILES;
}

}  // namespace qmk::platform
