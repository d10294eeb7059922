// Folder listing on Linux: open(O_DIRECTORY|O_NOFOLLOW) + getdents64 into a
// per-thread buffer + one statx per entry.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "platform/dirlist.hpp"
#include "platform/error.hpp"
#include "platform/posixutil.hpp"

namespace qmk::platform {
namespace {

constexpr int DIR_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int STEP_OPEN_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Where a path's last component lives: `dir` is AT_FDCWD for a path short
// enough for one call (then `name` is the whole path), else a folder opened
// through a chain of openat calls and the last component.
struct Resolved {
    posix::UniqueFd anchor;  // invalid for a short path
    std::string name;
    int err = 0;
    int dir() const { return anchor.valid() ? anchor.get() : AT_FDCWD; }
};

// Opens the folder `path` (which may be longer than PATH_MAX) for use as an
// openat anchor: the longest leading part that one call accepts is opened
// directly, every later component one at a time with O_NOFOLLOW, so a link
// put in place during the walk is never followed below that part.
posix::UniqueFd open_anchor(std::string_view path) {
    if (path.size() < PATH_MAX) {
        std::string p(path);
        return posix::UniqueFd(::open(p.c_str(), STEP_OPEN_FLAGS));
    }
    // Cut at a separator that leaves a prefix of at most PATH_MAX - 1 bytes.
    std::size_t cut = path.rfind('/', PATH_MAX - 1);
    if (cut == std::string_view::npos || cut == 0) {
        errno = ENAMETOOLONG;
        return {};
    }
    std::string prefix(path.substr(0, cut));
    posix::UniqueFd fd(::open(prefix.c_str(), STEP_OPEN_FLAGS));
    std::size_t pos = cut;
    while (fd.valid() && pos < path.size()) {
        while (pos < path.size() && path[pos] == '/') ++pos;
        if (pos >= path.size()) break;
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string comp(path.substr(pos, end - pos));
        posix::UniqueFd next(::openat(fd.get(), comp.c_str(), STEP_OPEN_FLAGS));
        const int saved = errno;
        fd = std::move(next);  // closes the folder above
        errno = saved;
        pos = end;
    }
    return fd;
}

void resolve(std::string_view path, Resolved& r) {
    if (path.size() < PATH_MAX) {
        r.name.assign(path);
        return;
    }
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    std::size_t slash = path.rfind('/', end - 1);
    if (slash == std::string_view::npos) {
        r.err = ENAMETOOLONG;
        return;
    }
    r.name.assign(path.substr(slash + 1, end - slash - 1));
    r.anchor = open_anchor(path.substr(0, slash == 0 ? 1 : slash));
    if (!r.anchor.valid()) r.err = errno;
}

struct ListBuffer {
    std::unique_ptr<uint64_t[]> words{new uint64_t[LIST_BUFFER_BYTES / 8]};
    char* bytes() { return reinterpret_cast<char*>(words.get()); }
};

ListBuffer& thread_buffer() {
    thread_local ListBuffer buf;
    return buf;
}

bool is_dot_name(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

class NativeDirLister final : public DirLister {
  public:
    Result<PathFacts> facts(std::string_view path) override {
        Resolved r;
        resolve(path, r);
        std::string ctx(path);
        if (r.err) return error_from_errno(r.err, ctx);
        struct stat st;
        if (::fstatat(r.dir(), r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return error_from_errno(errno, ctx);
        PathFacts f;
        f.is_link = S_ISLNK(st.st_mode);
        f.is_dir = S_ISDIR(st.st_mode);
        f.mtime = st.st_mtim.tv_sec;
        if (f.is_link) {
            struct stat target;
            if (::fstatat(r.dir(), r.name.c_str(), &target, 0) == 0)
                f.is_dir = S_ISDIR(target.st_mode);
        }
        return f;
    }

    Status list(std::string_view path, DirSink& sink) override {
        Resolved r;
        resolve(path, r);
        if (r.err) return error_from_errno(r.err, std::string(path));
        posix::UniqueFd fd(::openat(r.dir(), r.name.c_str(), DIR_OPEN_FLAGS));
        if (!fd.valid()) return error_from_errno(errno, std::string(path));

        struct statx self;
        if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_TYPE, &self) != 0)
            return error_from_errno(errno, std::string(path));

        ListBuffer& buf = thread_buffer();
        int failure = 0;
        for (;;) {
            ssize_t n = ::getdents64(fd.get(), buf.bytes(), LIST_BUFFER_BYTES);
            if (n < 0) return error_from_errno(errno, std::string(path));
            if (n == 0) break;
            for (ssize_t off = 0; off < n;) {
                const auto* d = reinterpret_cast<const struct dirent64*>(buf.bytes() + off);
                off += d->d_reclen;
                if (is_dot_name(d->d_name)) continue;
                DirEntry e;
                e.name = std::string_view(d->d_name);
                if (!describe(fd.get(), d, self, e, failure)) continue;
                sink.entry(e);
            }
        }
        if (failure) return error_from_errno(failure, std::string(path));
        return {};
    }

  private:
    // Fills `e` from one statx; false when the entry vanished since the listing.
    static bool describe(int dir, const struct dirent64* d, const struct statx& self, DirEntry& e,
                         int& failure) {
        struct statx sx;
        constexpr unsigned MASK = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_BLOCKS | STATX_MTIME;
        if (::statx(dir, d->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, MASK, &sx) != 0) {
            if (errno == ENOENT) return false;
            failure = errno;
            e.stat_failed = true;
            e.is_dir = d->d_type == DT_DIR;
            e.reparse = d->d_type == DT_LNK;
            return true;
        }
        const unsigned mode = sx.stx_mode & S_IFMT;
        e.mtime = sx.stx_mtime.tv_sec;
        if (mode == S_IFDIR) {
            e.is_dir = true;
            const bool other_dev =
                sx.stx_dev_major != self.stx_dev_major || sx.stx_dev_minor != self.stx_dev_minor;
            const bool mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                                    (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
            e.reparse = other_dev || mount_root;
            return true;
        }
        e.size = sx.stx_size;
        e.alloc = sx.stx_blocks * 512;
        if (mode == S_IFLNK) {
            e.reparse = true;
            struct statx target;
            if (::statx(dir, d->d_name, AT_NO_AUTOMOUNT, STATX_TYPE, &target) == 0 &&
                (target.stx_mode & S_IFMT) == S_IFDIR) {
                e.is_dir = true;
                e.size = 0;
                e.alloc = 0;
            }
            return true;
        }
        e.system = mode == S_IFCHR || mode == S_IFBLK || mode == S_IFIFO || mode == S_IFSOCK;
        return true;
    }
};

}  // namespace

DirLister& native_dir_lister() {
    static NativeDirLister lister;
    return lister;
}

}  // namespace qmk::platform
