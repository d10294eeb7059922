/*
 * Serves drive letters on Linux from the FERROVANE_VOLUMES table alone, and reads volumes through
 * a read-only descriptor on an image file or block device. find_volume parses the variable again
 * on each call, and is_drive_path and native_path_for both go through it, so each call sees the
 * variable's current value. open decides whether reads bypass the page cache; read_at may later
 * clear that on the same descriptor when the kernel rejects a read. Every read is positioned at
 * the volume's base plus the caller's offset, so reads share no file position.
 */
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "platform/env.hpp"
#include "platform/error.hpp"
#include "platform/posixutil.hpp"
#include "platform/volume.hpp"

namespace qmk::platform {

// A lower-case letter is folded to upper case to match the table; any non-letter finds nothing,
// since parse_entry keeps only letters A to Z.
std::optional<VolumeEntry> find_volume(char letter) {
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    auto env = get_env(VOLUMES_ENV);
    if (!env) return std::nullopt;
    for (auto& v : parse_volume_table(*env))
        if (v.letter == letter) return v;
    return std::nullopt;
}

bool is_drive_path(std::string_view p) {
    if (p.size() < 2 || p[1] != ':') return false;
    const char l = p[0];
    if (!((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z'))) return false;
    return find_volume(l).has_value();
}

// Splits only on '\' and skips empty pieces, so "C:\a\\b\" with mount "/mnt/c" gives "/mnt/c/a/b",
// and "C:" or "C:\" gives the mount itself. The check for a trailing '/' keeps a mount of "/" from
// doubling it. A '/' inside the Windows path is copied unchanged.
std::optional<std::string> native_path_for(std::string_view p) {
    if (p.size() < 2 || p[1] != ':') return std::nullopt;
    auto v = find_volume(p[0]);
    if (!v || v->mount.empty()) return std::nullopt;
    std::string out = v->mount;
    size_t pos = 2;
    while (pos < p.size()) {
        size_t end = p.find('\\', pos);
        if (end == std::string_view::npos) end = p.size();
        if (end > pos) {
            if (out.back() != '/') out += '/';
            out.append(p.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return out;
}

Result<VolumeFile> VolumeFile::open(const std::string& path, uint64_t offset, bool unbuffered) {
    // O_NONBLOCK keeps a FIFO named like an image from blocking the open.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    posix::UniqueFd fd;
    bool direct = false;
    if (unbuffered) {
        fd.reset(::open(path.c_str(), flags | O_DIRECT));
        direct = fd.valid();
    }
    if (!fd.valid()) {
        // tmpfs and some FUSE file systems refuse O_DIRECT with EINVAL.
        if (unbuffered && errno != EINVAL) return error_from_errno(errno, path);
        // This plain open is reached only when no O_DIRECT attempt was made or that attempt failed
        // with EINVAL; any other failure, such as ENOENT, was already reported from the first
        // open.
        fd.reset(::open(path.c_str(), flags));
        if (!fd.valid()) return error_from_errno(errno, path);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return error_from_errno(errno, path);
    struct statfs fs {};
    if (direct && S_ISREG(st.st_mode) && ::fstatfs(fd.get(), &fs) == 0 &&
        (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)) {
        // Newer kernels let tmpfs take O_DIRECT, but its files live in the page cache:
        // no read of them bypasses it. (A device node's own file system says nothing
        // about the device.)
        const int fl = ::fcntl(fd.get(), F_GETFL);
        if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_DIRECT);
        direct = false;
    }
    uint64_t total = 0;
    // A regular file's size comes from fstat; a block device's size comes from seeking to its end,
    // and a failed seek gives size 0.
    if (S_ISREG(st.st_mode)) {
        total = static_cast<uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
        off_t end = ::lseek(fd.get(), 0, SEEK_END);
        total = end > 0 ? static_cast<uint64_t>(end) : 0;
    } else {
        // FIFOs, character devices, sockets and directories are refused here, after the
        // nonblocking open kept a FIFO from hanging.
        return error_from_errno(EINVAL, path + " is not an image file or block device");
    }
    // Reads are positioned, so the descriptor may go back to blocking mode.
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    VolumeFile f;
    f.fd_ = fd.release();
    f.base_ = offset;
    // An offset at or past the end of the source gives size 0 instead of wrapping around. For
    // example, a 1 GiB image with offset 1048576 gives 1 GiB minus 1 MiB.
    f.size_ = total > offset ? total - offset : 0;
    f.direct_ = direct;
    return f;
}

VolumeFile::VolumeFile(VolumeFile&& o) noexcept
    : fd_(o.fd_), base_(o.base_), size_(o.size_), direct_(o.direct_) {
    o.fd_ = -1;
}

VolumeFile& VolumeFile::operator=(VolumeFile&& o) noexcept {
    if (this != &o) {
        posix::close_handle(fd_);
        fd_ = o.fd_;
        base_ = o.base_;
        size_ = o.size_;
        direct_ = o.direct_;
        o.fd_ = -1;
    }
    return *this;
}

VolumeFile::~VolumeFile() { posix::close_handle(fd_); }

// The range check keeps base_ + offset + out.size() within off_t. It is written as subtractions so
// that the check itself cannot overflow.
Result<size_t> VolumeFile::read_at(uint64_t offset, std::span<std::byte> out) {
    if (fd_ < 0) return error_from_errno(EBADF);
    if (out.empty()) return size_t{0};
    const uint64_t max_off = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
    if (offset > max_off - base_ || out.size() > max_off - base_ - offset)
        return error_from_errno(EINVAL, "read offset out of range");
    for (;;) {
        ssize_t n =
            ::pread(posix::as_fd(fd_), out.data(), out.size(), static_cast<off_t>(base_ + offset));
        // A short count, including 0 at or past the end of the source, is returned as it is; the
        // caller reads again for the rest.
        if (n >= 0) return static_cast<size_t>(n);
        int e = errno;
        if (e == EINTR) continue;
        // After O_DIRECT is cleared, direct_ stays false for the life of this VolumeFile, and the
        // same read is retried buffered. If clearing the flag fails, the EINVAL is reported.
        if (e == EINVAL && direct_) {
            // The device wants a larger alignment than the caller's sector, or
            // the volume starts at an unaligned offset: go on buffered.
            int fl = ::fcntl(posix::as_fd(fd_), F_GETFL);
            if (fl >= 0 && ::fcntl(posix::as_fd(fd_), F_SETFL, fl & ~O_DIRECT) == 0) {
                direct_ = false;
                continue;
            }
        }
        return error_from_errno(e);
    }
}

}  // namespace qmk::platform
