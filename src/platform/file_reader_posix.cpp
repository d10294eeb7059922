/*
 * FileReader on POSIX owns one descriptor. open checks the type with fstat on the opened
 * descriptor, read retries EINTR, and size asks fstat again, so it sees growth since opening. A
 * moved-from reader holds -1, which close and the destructor take as nothing to close.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.hpp"
#include "platform/file_reader.hpp"

namespace qmk::platform {

Result<FileReader> FileReader::open(const std::string& path) {
    // O_NONBLOCK keeps a FIFO from blocking the open; it is harmless for regular files.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return error_from_errno(errno, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved before close, which may overwrite it.
        int err = errno;
        ::close(fd);
        return error_from_errno(err, path);
    }
    // The descriptor is closed first. A folder reports EISDIR; a FIFO, device or socket reports
    // EINVAL.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return error_from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path);
    }
    return FileReader(fd, path);
}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
    if (this != &other) {
        // The reader's own descriptor is closed before it takes over the other's, so assigning
        // over an open reader does not leak it.
        close();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

FileReader::~FileReader() { close(); }

Result<size_t> FileReader::read(char* buf, size_t n) {
    if (fd_ < 0) return error_from_errno(EBADF, path_);
    for (;;) {
        ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<size_t>(got);
        if (errno != EINTR) return error_from_errno(errno, path_);
    }
}

Result<uint64_t> FileReader::size() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return error_from_errno(fd_ < 0 ? EBADF : errno, path_);
    return static_cast<uint64_t>(st.st_size);
}

void FileReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace qmk::platform
