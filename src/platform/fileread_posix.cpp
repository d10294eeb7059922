/*
 * Regular files are read here through descriptors. ReadHandle::open and MappedFile::map both go
 * through open_regular, and stamp_of turns the stat it leaves behind into a FileStamp. The handle
 * keeps its descriptor as an intptr_t, read back with posix::as_fd and closed with
 * posix::close_handle; a moved-from handle holds -1. read, data_from and seek_before_end share the
 * file position, while read_at uses pread and leaves it alone.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/error.hpp"
#include "platform/fileread.hpp"
#include "platform/posixutil.hpp"

namespace qmk::platform {
namespace {

FileStamp stamp_of(const struct stat& st) {
    FileStamp s;
    s.dev = static_cast<uint64_t>(st.st_dev);
    s.ino = static_cast<uint64_t>(st.st_ino);
    s.size = static_cast<uint64_t>(st.st_size);
    s.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
    s.mtime_ns = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    // Linux counts st_blocks in 512-byte units, so 8 blocks give 4096 allocated bytes.
    s.allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    return s;
}

// Opens a regular file without blocking and without following a final link; a path past
// PATH_MAX from its folder's descriptor. The type is checked before the open (so a device is
// never opened) and again on the descriptor (the name may have been replaced in between).
// O_NOATIME is for the file's owner and for root only: anybody else opens as usual.
Result<posix::UniqueFd> open_regular(const std::string& path, struct stat& st,
                                     AccessTime atime = AccessTime::Touch,
                                     FolderMemo* memo = nullptr) {
    const posix::AtPath at(path, memo);
    if (!at.valid() || ::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return error_from_errno(errno, path);
    if (!S_ISREG(st.st_mode)) return Error::invalid_input(path + ": not a regular file");
    const int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    posix::UniqueFd fd;
    if (atime == AccessTime::Keep) fd.reset(::openat(at.dir(), at.name(), flags | O_NOATIME));
    // Only EPERM from the O_NOATIME open, which a caller who is neither owner nor root gets, falls
    // back to a plain open. Any other failure of the Keep open is reported as it is.
    if (!fd.valid() && (atime == AccessTime::Touch || errno == EPERM))
        fd.reset(::openat(at.dir(), at.name(), flags));
    if (!fd.valid()) return posix::open_error(errno, path);
    // st is overwritten from the descriptor so the stamp describes the file actually opened.
    if (::fstat(fd.get(), &st) != 0) return error_from_errno(errno, path);
    if (!S_ISREG(st.st_mode)) return Error::invalid_input(path + ": not a regular file");
    return fd;
}

}  // namespace

Result<FileStamp> stamp_of_file(const std::string& path) {
    struct stat st;
    const posix::AtPath at(path);
    if (!at.valid() || ::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return error_from_errno(errno, path);
    if (!S_ISREG(st.st_mode)) return Error::invalid_input(path + ": not a regular file");
    return stamp_of(st);
}

Result<ReadHandle> ReadHandle::open(const std::string& path, AccessTime atime, FolderMemo* memo) {
    struct stat st;
    Result<posix::UniqueFd> fd = open_regular(path, st, atime, memo);
    if (!fd) return std::move(fd).error();
    // release hands the descriptor to the handle so the UniqueFd's destructor does not close it.
    ReadHandle h(fd->release());
    h.stamp_ = stamp_of(st);
    return h;
}

ReadHandle::ReadHandle(ReadHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), stamp_(other.stamp_) {}

ReadHandle& ReadHandle::operator=(ReadHandle&& other) noexcept {
    if (this != &other) {
        posix::close_handle(fd_);
        fd_ = std::exchange(other.fd_, -1);
        stamp_ = other.stamp_;
    }
    return *this;
}

ReadHandle::~ReadHandle() { posix::close_handle(fd_); }

Result<size_t> ReadHandle::read(std::span<std::byte> buf) {
    for (;;) {
        ssize_t n = ::read(posix::as_fd(fd_), buf.data(), buf.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return error_from_errno(errno, "read");
    }
}

Result<size_t> ReadHandle::read_at(uint64_t offset, std::span<std::byte> buf) {
    // off_t is signed, so no file position passes INT64_MAX; the check in the loop keeps offset +
    // got representable.
    const uint64_t max_pos = static_cast<uint64_t>(INT64_MAX);
    if (offset > max_pos) return Error::invalid_input("read position too far");
    size_t got = 0;
    while (got < buf.size()) {
        if (offset + got > max_pos) break;  // no file reaches past the largest position
        ssize_t r = ::pread(posix::as_fd(fd_), buf.data() + got, buf.size() - got,
                            static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return error_from_errno(errno, "read");
        }
        // A read of 0 means the end of the file and returns a short count; any other short read is
        // continued until buf is full.
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

Result<std::optional<ByteRange>> ReadHandle::data_from(uint64_t at) {
    // No file reaches past INT64_MAX, so such an offset gets no data rather than an error.
    if (at > static_cast<uint64_t>(INT64_MAX)) return std::optional<ByteRange>();
    const int fd = posix::as_fd(fd_);
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
        if (errno == ENXIO) return std::optional<ByteRange>();  // a hole to the end, or past it
        return error_from_errno(errno, "seek");
    }
    // The hole is sought from the start of the data. For a 10000-byte file with a hole over [4096,
    // 8192), at 5000 gives data 8192 and hole 10000, so the range is [8192, 10000).
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return error_from_errno(errno, "seek");
    return std::optional<ByteRange>(
        ByteRange(static_cast<uint64_t>(data), static_cast<uint64_t>(hole)));
}

Status ReadHandle::seek_before_end(uint64_t back) {
    if (back > static_cast<uint64_t>(INT64_MAX)) return Error::invalid_input("seek too far");
    // Moving before the start of the file makes lseek fail with EINVAL, which becomes the error.
    if (::lseek(posix::as_fd(fd_), -static_cast<off_t>(back), SEEK_END) < 0)
        return error_from_errno(errno, "seek");
    return {};
}

void ReadHandle::advise_sequential() {
    (void)::posix_fadvise(posix::as_fd(fd_), 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool is_private_folder(const std::string& path) {
    struct stat st;
    // lstat, so a link to a folder does not count; a path that cannot be inspected is not private.
    if (::lstat(path.c_str(), &st) != 0) return false;
    // Mode 0700 or 0755 passes; 0775 or 0777 fails on the group and other write bits.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<MappedFile> MappedFile::map(const std::string& path) {
    struct stat st;
    Result<posix::UniqueFd> fd = open_regular(path, st);
    if (!fd) return std::move(fd).error();
    MappedFile m;
    m.size_ = static_cast<size_t>(st.st_size);
    // An empty file is not mapped, since mmap refuses length 0; data_ stays null and bytes() is
    // empty. The descriptor closes on return and the mapping stays.
    if (m.size_ > 0) {
        void* p = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd->get(), 0);
        if (p == MAP_FAILED) return error_from_errno(errno, path);
        m.data_ = static_cast<const std::byte*>(p);
    }
    return m;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // The old mapping is released first. The source is left null with size 0, so its
        // destructor unmaps nothing.
        if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
}

}  // namespace qmk::platform
