/*
 * Each WriteFile opener goes through open_regular and hands ownership of the descriptor to the
 * object. The methods then write with write_all or pwrite, resize with ftruncate, and report
 * errors with the path. h_ is -1 once the object is moved from or closed, and every method checks
 * it first.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "platform/error.hpp"
#include "platform/posixutil.hpp"
#include "platform/writefile.hpp"

namespace qmk::platform {
namespace {

// O_NONBLOCK keeps a FIFO from blocking the open; only regular files are kept.
Result<posix::UniqueFd> open_regular(const std::string& path, int flags) {
    // With O_NOFOLLOW the open fails when the last component is a symbolic link. The fstat check
    // that follows turns away folders, FIFOs and devices with EINVAL.
    posix::UniqueFd fd(
        ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!fd.valid()) return posix::path_error(errno, path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return posix::path_error(errno, path);
    if (!S_ISREG(st.st_mode)) return error_from_errno(EINVAL, path + ": not a regular file");
    const int fl = ::fcntl(fd.get(), F_GETFL);
    // Clears O_NONBLOCK once the file is known to be regular, so later writes block as usual.
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

}  // namespace

Result<WriteFile> WriteFile::create(const std::string& path) {
    auto fd = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!fd) return std::move(fd).error();
    WriteFile f;
    f.h_ = fd->release();
    f.path_ = path;
    return f;
}

Result<WriteFile> WriteFile::create_new(const std::string& path) {
    // O_EXCL fails on any entry at the path, a link included, whatever it leads to.
    auto fd = open_regular(path, O_WRONLY | O_CREAT | O_EXCL);
    if (!fd) return std::move(fd).error();
    WriteFile f;
    f.h_ = fd->release();
    f.path_ = path;
    return f;
}

Result<WriteFile> WriteFile::open_direct(const std::string& path) {
    // If the retry without O_DIRECT succeeds, writes still go out synchronously through O_DSYNC.
    auto fd = open_regular(path, O_RDWR | O_CREAT | O_DSYNC | O_DIRECT);
    // tmpfs and some FUSE file systems refuse O_DIRECT with EINVAL.
    if (!fd && fd.error().sys_errno == EINVAL) fd = open_regular(path, O_RDWR | O_CREAT | O_DSYNC);
    if (!fd) return std::move(fd).error();
    WriteFile f;
    f.h_ = fd->release();
    f.path_ = path;
    return f;
}

WriteFile::WriteFile(WriteFile&& o) noexcept : h_(o.h_), path_(std::move(o.path_)) { o.h_ = -1; }

WriteFile& WriteFile::operator=(WriteFile&& o) noexcept {
    if (this != &o) {
        posix::close_handle(h_);
        h_ = o.h_;
        path_ = std::move(o.path_);
        o.h_ = -1;
    }
    return *this;
}

WriteFile::~WriteFile() { posix::close_handle(h_); }

Status WriteFile::write(std::string_view data) {
    if (h_ < 0) return error_from_errno(EBADF, path_);
    if (const int err = posix::write_all(posix::as_fd(h_), data); err != 0)
        return error_from_errno(err, path_);
    return {};
}

Status WriteFile::write_at(uint64_t offset, std::span<const std::byte> data) {
    if (h_ < 0) return error_from_errno(EBADF, path_);
    const uint64_t max_off = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    // Rejects a range whose end would pass the largest off_t. Comparing with max_off - offset
    // keeps the sum from overflowing.
    if (offset > max_off || data.size() > max_off - offset)
        return error_from_errno(EINVAL, path_ + ": offset out of range");
    // pwrite may write less than asked: a call at offset 4096 for 8192 bytes that returns 4096
    // continues at 8192 with 4096 left. EINTR retries the call, and a return of 0 ends with EIO
    // rather than looping.
    while (!data.empty()) {
        const ssize_t n =
            ::pwrite(posix::as_fd(h_), data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return error_from_errno(errno, path_);
        }
        if (n == 0) return error_from_errno(EIO, path_);
        data = data.subspan(static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
    }
    return {};
}

Status WriteFile::set_size(uint64_t bytes) {
    if (h_ < 0) return error_from_errno(EBADF, path_);
    if (bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return error_from_errno(EFBIG, path_);
    while (::ftruncate(posix::as_fd(h_), static_cast<off_t>(bytes)) != 0) {
        if (errno != EINTR) return error_from_errno(errno, path_);
    }
    return {};
}

Status WriteFile::close() {
    if (h_ < 0) return {};
    // h_ becomes -1 before the close, so a failing close is reported only once and the destructor
    // or a second close does nothing.
    posix::UniqueFd fd(posix::as_fd(h_));
    h_ = -1;
    if (const int e = fd.close(); e != 0) return error_from_errno(e, path_);
    return {};
}

}  // namespace qmk::platform
