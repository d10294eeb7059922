/*
 * Linux helpers for file descriptors and paths: an owning descriptor wrapper, complete writes and
 * bounded reads, and ways to reach paths at or beyond PATH_MAX. Long folder paths are opened piece
 * by piece by open_dir_path, and AtPath turns any path into a folder descriptor plus a last name
 * for the *at calls, taking the folder from a FolderMemo when one is given. fd_path goes the other
 * way: it asks /proc first and, only when that answer is too long, climbs ".." and finds each name
 * with listed_name. Errors become Error values through error_from_errno, and path_error also tells
 * whether a missing file's parent is missing.
 */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/path.hpp"
#include "platform/posixutil.hpp"

namespace qmk::platform::posix {

// Closes the held descriptor before taking the new one; a negative fd leaves the wrapper empty.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() {
    // Returns 0 for an empty wrapper or a successful close, else the errno; release() runs first,
    // so the wrapper is empty afterwards in every case.
    if (fd_ < 0) return 0;
    // Linux releases the descriptor even when close fails, EINTR included: never retry.
    const int rc = ::close(release());
    return rc == 0 || errno == EINTR ? 0 : errno;
}

// Resumes after partial writes and EINTR; returns 0 on success, including for empty data, which
// writes nothing, or the errno of the first other failure, with earlier bytes already written.
int write_all(int fd, std::string_view data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

std::optional<std::string> read_small(const std::string& path, std::size_t max) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the fstat check then
    // refuses anything that is not a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out(max, '\0');
    std::size_t got = 0;
    // Reads until max bytes, end of file or a read error, so a longer file is cut to its first max
    // bytes and an error returns what came before it. E.g. max 4096 and a 10-byte file: got ends
    // at 10 and out is resized to 10.
    while (got < max) {
        const ssize_t n = ::read(fd.get(), out.data() + got, max - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

bool is_subvolume_placeholder(int dirfd, const char* name, const struct statx& entry) {
    // The btrfs object number of such a folder; a real folder on btrfs is 256 or above.
    constexpr uint64_t EMPTY_SUBVOLUME_FOLDER = 2;
    // The cheap test on the statx result comes first: only a folder with that inode number goes on
    // to the open and fstatfs.
    if (!S_ISDIR(entry.stx_mode) || entry.stx_ino != EMPTY_SUBVOLUME_FOLDER) return false;
    const UniqueFd fd(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct statfs fs {};
    return fd.valid() && ::fstatfs(fd.get(), &fs) == 0 && fs.f_type == BTRFS_SUPER_MAGIC;
}

bool is_subvolume_placeholder(int dirfd, const char* name) {
    // AT_SYMLINK_NOFOLLOW judges a link to such a folder as a link, and AT_NO_AUTOMOUNT triggers
    // no automount.
    struct statx sx {};
    return ::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO,
                   &sx) == 0 &&
           is_subvolume_placeholder(dirfd, name, sx);
}

std::optional<Error> placeholder_refusal(int dirfd, const std::string& name,
                                         const std::string& shown) {
    // Such a folder is reported as not empty (ENOTEMPTY) under the name `shown`; any other entry
    // gives no error.
    if (!is_subvolume_placeholder(dirfd, name.c_str())) return std::nullopt;
    return error_from_errno(ENOTEMPTY, shown);
}

Error open_error(int err, const std::string& context) {
    Error e = error_from_errno(err, context);
    // A would-block failure also carries the SHARING_VIOLATION code on top of the errno mapping.
    if (err == EWOULDBLOCK) return std::move(e).with_code(wincode::SHARING_VIOLATION);
    return e;
}

Error path_error(int err, const std::string& path) {
    bool parent_missing = false;
    if (err == ENOENT) {
        // Only for ENOENT: a path with no parent checks the path itself, and an empty parent means
        // the current folder. AtPath lets a parent of PATH_MAX or more be checked; the stat
        // follows links.
        std::string parent = parent_path(path).value_or(path);
        if (parent.empty()) parent = ".";
        struct stat st;
        const AtPath at(parent);
        parent_missing = !at.valid() || ::fstatat(at.dir(), at.name(), &st, 0) != 0;
    }
    return error_from_errno(err, path, parent_missing);
}

int open_dir_path(const std::string& path) {
    constexpr int FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
    // Short paths go to open directly; longer ones are opened in pieces below PATH_MAX, each
    // relative to the folder opened before it.
    if (path.size() < PATH_MAX) return ::open(path.c_str(), FLAGS);
    UniqueFd cur;
    int at = AT_FDCWD;
    size_t pos = 0;
    for (;;) {
        size_t end = path.size();
        if (end - pos >= PATH_MAX) {
            // Cut before the last separator that keeps the piece under PATH_MAX.
            end = path.rfind('/', pos + PATH_MAX - 1);
            // A single name of PATH_MAX or more has no separator to cut at. E.g. PATH_MAX 4096 and
            // a 6000-byte path: the first piece ends at the last '/' at index 4095 or earlier.
            if (end == std::string::npos || end <= pos) {
                errno = ENAMETOOLONG;
                return -1;
            }
        }
        const std::string piece = path.substr(pos, end - pos);
        // The first piece of an absolute path starts with "/", so openat ignores AT_FDCWD there; a
        // relative path starts from the working folder.
        UniqueFd next(::openat(at, piece.c_str(), FLAGS));
        if (!next.valid()) return -1;
        // Moving into cur closes the previous folder, so `at` always refers to the one cur holds.
        cur = std::move(next);
        at = cur.get();
        // The next piece is relative to this folder: a leading "/" would restart at the top.
        pos = path.find_first_not_of('/', end);
        // Trailing separators end the walk; the caller owns the returned descriptor.
        if (pos == std::string::npos) return cur.release();
    }
}

AtPath::AtPath(const std::string& path) { cut(path); }

AtPath::AtPath(const std::string& path, FolderMemo* memo) {
    const size_t slash = path.rfind('/');
    const std::string_view last =
        slash == std::string::npos ? std::string_view() : std::string_view(path).substr(slash + 1);
    // The memo is used only for an absolute path below the root whose last name is real (not
    // empty, "." or ".."); a memo answer below 0 falls back to cut. name_ points into `path`,
    // which must outlive this object.
    if (memo && slash != std::string::npos && slash > 0 && path.front() == '/' && !last.empty() &&
        last != "." && last != "..") {
        const intptr_t fd = memo->folder(std::string_view(path).substr(0, slash));
        if (fd >= 0) {
            dir_ = static_cast<int>(fd);
            name_ = path.c_str() + slash + 1;
            return;
        }
    }
    cut(path);
}

void AtPath::cut(const std::string& path) {
    // Below PATH_MAX the whole path goes with AT_FDCWD, and name_ points into the caller's string,
    // which must outlive the AtPath.
    if (path.size() < PATH_MAX) {
        dir_ = AT_FDCWD;
        name_ = path.c_str();
        return;
    }
    // Trailing slashes are skipped so the cut falls before the last real name: "/a/b//" cuts at
    // index 2, giving folder "/a" and name "b//". last_ owns that name, and valid_ records whether
    // the folder could be opened.
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const size_t cut = path.rfind('/', end - 1);
    const std::string folder = cut == std::string::npos ? "."
                               : cut == 0               ? "/"
                                                        : path.substr(0, cut);
    last_ = cut == std::string::npos ? path : path.substr(cut + 1);
    folder_.reset(open_dir_path(folder));
    valid_ = folder_.valid();
    dir_ = folder_.get();
    name_ = last_.c_str();
}

// Combines the statx major and minor numbers into one device number, comparable with st_dev.
uint64_t device_of(const struct statx& sx) { return makedev(sx.stx_dev_major, sx.stx_dev_minor); }

bool is_mount_root(const struct statx& sx) {
    return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
           (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// When the kernel reports the mount-root attribute it decides; otherwise only a change of device
// from the folder's shows a mount.
bool begins_mount(const struct statx& entry, uint64_t folder_dev) {
    if (entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
        return (entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return device_of(entry) != folder_dev;
}

std::string kernel_fd_path(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    // A link that fills the whole buffer may be cut, so it is refused with ENAMETOOLONG, which
    // fd_path reads to decide whether to climb; other failures keep readlink's errno.
    if (n > 0 && static_cast<size_t>(n) >= buf.size()) errno = ENAMETOOLONG;
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
}

std::string listed_name(int parent, uint64_t dev, uint64_t ino) {
    for (int pass = 0; pass < 2; ++pass) {
        // The parent is reopened with O_RDONLY because readdir needs a readable descriptor and the
        // caller's may be O_PATH; after fdopendir succeeds only closedir closes fd.
        const int fd = ::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return {};
        DIR* d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            return {};
        }
        std::string found;
        while (const struct dirent* e = ::readdir(d)) {
            // Pass 0 looks only at entries whose d_ino matches, pass 1 at the rest: readdir's
            // inode can differ from fstatat's, as for a mount point, so each candidate is
            // confirmed by device and inode.
            if ((e->d_ino == ino) != (pass == 0)) continue;
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            struct stat st;
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev &&
                st.st_ino == ino) {
                found = e->d_name;
                break;
            }
        }
        ::closedir(d);
        if (!found.empty()) return found;
    }
    return {};
}

namespace {

// Far more levels than any path the kernel could walk down to: a file system
// whose ".." never reaches a top stops there.
constexpr size_t MAX_CLIMB = size_t{1} << 20;

}  // namespace

std::string fd_path(int fd) {
    std::string kernel = kernel_fd_path(fd);
    // Only ENAMETOOLONG from the /proc lookup leads to the climb; any other failure returns the
    // empty answer.
    if (!kernel.empty() || errno != ENAMETOOLONG) return kernel;
    std::vector<std::string> names;
    UniqueFd cur;
    int here = fd;
    struct stat st;
    if (::fstat(here, &st) != 0) return {};
    // Each step opens "..", stops when it is the same object as the current folder (the top), and
    // otherwise records the current folder's name in it; `cur` keeps that parent open while `here`
    // refers to it.
    while (names.size() < MAX_CLIMB) {
        UniqueFd up(::openat(here, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above;
        if (!up.valid() || ::fstat(up.get(), &above) != 0) return {};
        if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) break;  // the top
        std::string name = listed_name(up.get(), st.st_dev, st.st_ino);
        if (name.empty()) return {};
        names.push_back(std::move(name));
        cur = std::move(up);
        here = cur.get();
        st = above;
    }
    std::string out;
    // Names were gathered from the bottom up, so they are joined in reverse: ["y","x"] gives
    // "/x/y", and a descriptor of the top gives "/".
    for (auto it = names.rbegin(); it != names.rend(); ++it) out += "/" + *it;
    return out.empty() ? "/" : out;
}

}  // namespace qmk::platform::posix
