#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/path.hpp"
#include "platform/posixutil.hpp"
#include "platform/remove.hpp"

namespace qmk::platform {
namespace {

Status write_all(int fd, std::string_view data, const std::string& path) {
    const int err = posix::write_all(fd, data);
    if (err != 0) return error_from_errno(err, path);
    return {};
}

// Opens `path` for writing as a regular file only. O_NONBLOCK keeps a FIFO from blocking the
// open (without a reader it fails with ENXIO); a FIFO with a reader, a device or a socket is
// refused before anything is written. Blocking is back on for the writes.
Result<posix::UniqueFd> open_regular_for_write(const std::string& path, int flags, mode_t mode) {
    posix::UniqueFd f(::open(
        path.c_str(), flags | O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, mode));
    if (!f.valid() && errno != ENXIO) return posix::path_error(errno, path);
    struct stat st {};
    if (!f.valid() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Error::invalid_input(path + ": not a regular file");
    const int fl = ::fcntl(f.get(), F_GETFL);
    if (fl >= 0) ::fcntl(f.get(), F_SETFL, fl & ~O_NONBLOCK);
    return f;
}

}  // namespace

Result<std::string> read_file(const std::string& path, uint64_t max_bytes) {
    posix::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!f.valid()) return posix::path_error(errno, path);
    struct stat st;
    if (::fstat(f.get(), &st) != 0) return error_from_errno(errno, path);
    if (!S_ISREG(st.st_mode)) {
        Error e = Error::invalid_input(path + ": not a regular file");
        return e;
    }
    if (static_cast<uint64_t>(st.st_size) > max_bytes)
        return Error::invalid_data(path + ": file too large");
    std::string out;
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            // The file may have grown since fstat: read on up to the bound.
            if (out.size() >= max_bytes) {
                char probe;
                ssize_t n = ::read(f.get(), &probe, 1);
                if (n > 0) return Error::invalid_data(path + ": file too large");
                break;
            }
            out.resize(std::min<uint64_t>(max_bytes, out.size() + 65536));
        }
        ssize_t n = ::read(f.get(), out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return error_from_errno(errno, path);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

Status write_file(const std::string& path, std::string_view data) {
    auto opened = open_regular_for_write(path, O_CREAT | O_TRUNC, 0644);
    if (!opened) return std::move(opened).error();
    posix::UniqueFd f = std::move(*opened);
    Status s = write_all(f.get(), data, path);
    if (!s) return s;
    if (const int err = f.close(); err != 0) return error_from_errno(err, path);
    return {};
}

namespace {

// The common end of both replacing writes: `data` into the temporary file `tmp` open in `f`,
// flushed, closed and renamed over `path`. Failures of the temporary file name `shown`.
Status write_and_rename(posix::UniqueFd f, const std::string& tmp, const std::string& path,
                        std::string_view data, const std::string& shown) {
    Status s = write_all(f.get(), data, shown);
    if (!s) return s;
    if (::fsync(f.get()) != 0) return error_from_errno(errno, shown);
    if (const int err = f.close(); err != 0) return error_from_errno(err, shown);
    guard_path("rename", path);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return error_from_errno(errno, path);
    return {};
}

// Flushes the folder holding `path`, so that a rename into it lasts: the errno, 0 on success.
int sync_folder_of(const std::string& path) {
    std::string dir = parent_path(path).value_or(path);
    if (dir.empty()) dir = ".";
    posix::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid()) return 0;  // a folder this process cannot open is left unflushed
    return ::fsync(d.get()) == 0 ? 0 : errno;
}

}  // namespace

Status write_new_file(const std::string& path, std::string_view data) {
    posix::UniqueFd f(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!f.valid()) return posix::path_error(errno, path);
    Status s = write_all(f.get(), data, path);
    if (!s) return s;
    if (const int err = f.close(); err != 0) return error_from_errno(err, path);
    return {};
}

Status flush_file_system(const std::string& folder) {
    posix::UniqueFd d(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid()) return error_from_errno(errno, folder);
    if (::syncfs(d.get()) != 0) return error_from_errno(errno, folder);
    return {};
}

Status create_private_dir(const std::string& path) {
    if (const auto parent = parent_path(path); parent && *parent != "/" && !parent->empty()) {
        Status s = create_dirs(*parent);
        if (!s) return s;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return error_from_errno(errno, path);
    return {};
}

namespace {

// A temporary file nobody has written for this long is stale whatever its process id says
// (ids are reused).
constexpr time_t STALE_AFTER_S = time_t{24} * 3600;

// The temporary files that earlier saves of `path` left behind when they were killed: a save
// removes them before it makes its own, so they never pile up beside the target. One is kept
// while the process that made it still runs (another process saving the same file), unless
// it has not been written for a day. Only regular files are removed, through the one removal
// primitive; failures leave the file for the next save.
void remove_stale_temporaries(const std::string& path) {
    const std::size_t cut = path.rfind('/');
    if (cut == std::string::npos || cut + 1 == path.size()) return;
    const std::string dir = cut == 0 ? "/" : path.substr(0, cut);
    const std::string_view target = std::string_view(path).substr(cut + 1);
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return;
    const time_t now = ::time(nullptr);
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d.get())) {
        const auto owner = atomic_temporary_owner(target, e->d_name);
        if (!owner) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        // This process saves one file at a time: a name with its own id is an earlier one's.
        const bool running = *owner != static_cast<uint32_t>(::getpid()) && *owner > 0 &&
                             *owner <= INT32_MAX &&
                             (::kill(static_cast<pid_t>(*owner), 0) == 0 || errno == EPERM);
        if (running && now - st.st_mtime < STALE_AFTER_S) continue;
        stale.push_back(path.substr(0, cut + 1) + e->d_name);
    }
    for (const std::string& p : stale) (void)remove_entry(p);
}

}  // namespace

Status write_file_atomic(const std::string& path, std::string_view data) {
    remove_stale_temporaries(path);
    std::random_device rd;
    std::string tmp;
    posix::UniqueFd f;
    for (int attempt = 0; attempt < 16 && !f.valid(); ++attempt) {
        tmp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
        f.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!f.valid() && errno != EEXIST) return posix::path_error(errno, path);
    }
    if (!f.valid()) return error_from_errno(EEXIST, tmp);
    Status s = write_and_rename(std::move(f), tmp, path, data, path);
    if (!s) {
        guard_path("remove", tmp);
        ::unlink(tmp.c_str());
        return s;
    }
    (void)sync_folder_of(path);  // best effort: the rename itself has succeeded
    return {};
}

Status write_file_via(const std::string& path, const std::string& tmp, std::string_view data) {
    auto opened = open_regular_for_write(tmp, O_CREAT | O_TRUNC, 0644);
    if (!opened) return std::move(opened).error();
    Status s = write_and_rename(std::move(*opened), tmp, path, data, tmp);
    if (!s) return s;
    if (const int err = sync_folder_of(path); err != 0) return error_from_errno(err, path);
    return {};
}

Status create_dirs(const std::string& path) {
    if (path.empty()) return Error::invalid_input("empty path");
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        // A file where a folder should be: what mkdir would say ("exists") is no reason.
        return error_from_errno(ENOTDIR, path);
    }
    // Parents up to, not including, a root.
    const auto parent = parent_path(path);
    if (parent && !parent->empty() && parent_path(*parent)) {
        Status s = create_dirs(*parent);
        if (!s) return s;
    }
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return error_from_errno(errno, path);
    return {};
}

Result<FileInfo> stat_path(const std::string& path, bool follow_links) {
    struct stat st;
    const posix::AtPath at(path);  // past PATH_MAX, from its folder's descriptor
    if (!at.valid() ||
        ::fstatat(at.dir(), at.name(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return posix::path_error(errno, path);
    FileInfo fi;
    fi.is_dir = S_ISDIR(st.st_mode);
    fi.is_regular = S_ISREG(st.st_mode);
    fi.is_symlink = S_ISLNK(st.st_mode);
    fi.size = static_cast<uint64_t>(st.st_size);
    fi.alloc = static_cast<uint64_t>(st.st_blocks) * 512;
    fi.dev = st.st_dev;
    fi.ino = st.st_ino;
    fi.nlink = static_cast<uint32_t>(st.st_nlink);
    fi.mtime = st.st_mtim.tv_sec;
    return fi;
}

Status remove_file(const std::string& path) { return remove_entry(path); }

Result<std::vector<std::string>> list_dir_names(const std::string& path) {
    // A listing is an access: O_NOATIME (the owner's and root's only) keeps a mover's look at a
    // copy whose times it has just set, or at a source, from changing them.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    posix::UniqueFd fd(::open(path.c_str(), flags | O_NOATIME));
    if (!fd.valid() && errno == EPERM) fd.reset(::open(path.c_str(), flags));
    if (!fd.valid()) return posix::path_error(errno, path);
    DIR* d = ::fdopendir(fd.get());
    if (!d) return error_from_errno(errno, path);
    fd.release();  // closedir closes it
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return error_from_errno(err, path);
    return names;
}

bool exists(const std::string& path) {
    struct stat st;
    const posix::AtPath at(path);
    return at.valid() && ::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The facts of the entry `path` itself (a link not followed), the kernel's attributes among
// them.
bool statx_of(const std::string& path, struct statx& sx) {
    const posix::AtPath at(path);
    return at.valid() && ::statx(at.dir(), at.name(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                                 STATX_TYPE | STATX_INO, &sx) == 0;
}

}  // namespace

bool is_unchangeable(const std::string& path) {
    constexpr uint64_t MARKS = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    struct statx sx {};
    return statx_of(path, sx) && (sx.stx_attributes_mask & sx.stx_attributes & MARKS) != 0;
}

bool is_mount_point(const std::string& path) {
    struct statx sx {};
    if (!statx_of(path, sx)) return false;
    // Kernels that do not tell the root of a mount: a device other than its folder's.
    struct statx up {};
    const auto parent = parent_path(path);
    const uint64_t folder_dev =
        parent && statx_of(*parent, up) ? posix::device_of(up) : posix::device_of(sx);
    return posix::begins_mount(sx, folder_dev);
}

bool is_subvolume_placeholder(const std::string& path) {
    const posix::AtPath at(path);
    return at.valid() && posix::is_subvolume_placeholder(at.dir(), at.name());
}

Status name_fits(const std::string& folder, std::string_view name) {
    size_t limit = 255;
    for (std::optional<std::string> at = folder; at && !at->empty(); at = parent_path(*at)) {
        struct statvfs vfs {};
        if (::statvfs(at->c_str(), &vfs) != 0) {
            if (errno == ENOENT) continue;
            break;
        }
        if (vfs.f_namemax > 0) limit = vfs.f_namemax;
        break;
    }
    if (name.size() <= limit) return {};
    return error_from_errno(ENAMETOOLONG, folder + "/" + std::string(name));
}

std::string current_dir() {
    std::string buf(4096, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) {
            buf.resize(std::strlen(buf.c_str()));
            return buf;
        }
        if (errno != ERANGE || buf.size() > (1u << 20)) return ".";
        buf.resize(buf.size() * 2);
    }
}

Status set_mtime(const std::string& path, int64_t unix_seconds) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(unix_seconds);
    times[1].tv_nsec = 0;
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        return error_from_errno(errno, path);
    }
    return {};
}

Result<std::string> absolute_path(const std::string& path) {
    if (path.empty()) return Error::invalid_input("empty path");
    std::string full = path[0] == '/' ? path : current_dir() + "/" + path;
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= full.size()) {
        size_t j = full.find('/', i);
        if (j == std::string::npos) j = full.size();
        std::string part = full.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? std::string("/") : out;
}

Result<std::string> resolved_path(const std::string& path) {
    auto abs = absolute_path(path);
    if (!abs) return abs;
    std::string head = *abs;
    std::string tail;  // the components that do not exist yet
    for (;;) {
        std::unique_ptr<char, void (*)(void*)> real(::realpath(head.c_str(), nullptr), std::free);
        if (real) {
            std::string out(real.get());
            if (!tail.empty()) out += (out == "/" ? "" : "/") + tail;
            return out;
        }
        if (errno != ENOENT) return posix::path_error(errno, head);
        const auto parent = parent_path(head);
        if (!parent || *parent == head) return posix::path_error(ENOENT, head);
        const std::string name = head.substr(head.rfind('/') + 1);
        if (!tail.empty())
            tail.insert(0, name + "/");
        else
            tail = name;
        head = *parent;
    }
}

}  // namespace qmk::platform
