// Folder listing on Linux: openat(parent, name, O_DIRECTORY|O_NOFOLLOW) + getdents64 into a
// per-thread buffer + one statx per entry. The statx of the opened folder itself (needed for
// its device anyway) also gives its file id, so the identity check costs no call of its own.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/dirlist.hpp"
#include "platform/error.hpp"
#include "platform/posixutil.hpp"
#include "platform/thread.hpp"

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

ListBuffer& thread_buffer() { return thread_owned<ListBuffer>(); }

bool is_dot_name(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

uint64_t dev_of(const struct statx& sx) {
    return (uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor;
}

// Descriptors kept open by handles, across all walks, and their bound: what the walk asks at
// its root, else a quarter of the process's limit (read again at each root), at most 512, so
// deep trees and many pending folders never exhaust it.
std::atomic<long> kept_fds{0};
std::atomic<long> kept_fd_bound{64};

void refresh_kept_fd_bound(std::size_t asked) {
    long bound = 0;
    if (asked != 0) {
        bound = static_cast<long>(std::min<std::size_t>(asked, 512));
    } else {
        struct rlimit lim {};
        long soft = 1024;
        if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
            soft = static_cast<long>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
        bound = std::clamp(soft / 4, 1L, 512L);
    }
    kept_fd_bound.store(bound, std::memory_order_relaxed);
}

// A listed folder: either its descriptor, or, past the bound, the way to it from its
// parent's handle. Never changed once made, so any thread may read it.
struct PosixDirHandle final : DirHandle {
    posix::UniqueFd fd;
    DirRef parent;  // set only when `fd` is not kept
    std::string name;
    uint64_t dev = 0;
    uint64_t ino = 0;
    ~PosixDirHandle() override {
        if (fd.valid()) kept_fds.fetch_sub(1, std::memory_order_relaxed);
    }
};

const PosixDirHandle& as_posix(const DirRef& r) { return static_cast<const PosixDirHandle&>(*r); }

bool same_folder(int fd, uint64_t dev, uint64_t ino) {
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO, &sx) != 0) return false;
    return sx.stx_ino == ino && dev_of(sx) == dev;
}

// A descriptor of the folder of `h`: its own, or one opened step by step from the nearest
// ancestor still open, each step without following a link and checked to be the folder its
// listing saw. -1 with errno set when a step fails.
int reach(const PosixDirHandle& h, posix::UniqueFd& scratch) {
    if (h.fd.valid()) return h.fd.get();
    std::vector<const PosixDirHandle*> steps;
    const PosixDirHandle* at = &h;
    while (!at->fd.valid()) {
        steps.push_back(at);
        at = &as_posix(at->parent);
    }
    int dir = at->fd.get();
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        posix::UniqueFd next(::openat(dir, (*it)->name.c_str(), STEP_OPEN_FLAGS));
        if (!next.valid()) return -1;
        if (!same_folder(next.get(), (*it)->dev, (*it)->ino)) {
            errno = ESTALE;
            return -1;
        }
        scratch = std::move(next);
        dir = scratch.get();
    }
    return dir;
}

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
            if (::fstatat(r.dir(), r.name.c_str(), &target, 0) == 0) {
                f.is_dir = S_ISDIR(target.st_mode);
                if (f.is_dir) f.mtime = target.st_mtim.tv_sec;
            }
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
        if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &self) != 0)
            return error_from_errno(errno, std::string(path));
        bool subfolders = false;
        return read_all(fd.get(), self, path, sink, subfolders);
    }

    Status list_in(const DirPlace& place, DirSink& sink, DirRef* keep) override {
        if (!place.root && !place.parent) return list(place.path, sink);
        posix::UniqueFd fd;
        if (place.root) {
            // A root: given by the user, links on its way (its last component too) followed.
            refresh_kept_fd_bound(place.keep_open);
            std::string p(place.path);
            fd.reset(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        } else {
            posix::UniqueFd scratch;
            const int dir = reach(as_posix(place.parent), scratch);
            if (dir < 0) return error_from_errno(errno, std::string(place.path));
            std::string name(place.name);
            fd.reset(::openat(dir, name.c_str(), DIR_OPEN_FLAGS));
        }
        if (!fd.valid()) return error_from_errno(errno, std::string(place.path));
        struct statx self;
        if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO, &self) != 0)
            return error_from_errno(errno, std::string(place.path));
        // Replaced since the parent's listing (by another folder, a mount, or a link to a
        // folder that a racing rename put in place): not the folder that was listed.
        if (!place.root && place.ino != 0 &&
            (self.stx_ino != place.ino || dev_of(self) != place.dev))
            return error_from_errno(ESTALE, std::string(place.path));
        bool subfolders = false;
        Status st = read_all(fd.get(), self, place.path, sink, subfolders);
        if (keep && subfolders) *keep = make_handle(std::move(fd), self, place);
        return st;
    }

  private:
    static DirRef make_handle(posix::UniqueFd fd, const struct statx& self, const DirPlace& place) {
        auto h = std::make_shared<PosixDirHandle>();
        h->dev = dev_of(self);
        h->ino = self.stx_ino;
        // The root's handle always keeps its descriptor: every way back ends there.
        const long before = kept_fds.fetch_add(1, std::memory_order_relaxed);
        if (place.root || before < kept_fd_bound.load(std::memory_order_relaxed)) {
            h->fd = std::move(fd);
        } else {
            kept_fds.fetch_sub(1, std::memory_order_relaxed);
            h->parent = place.parent;
            h->name.assign(place.name);
        }
        return h;
    }

    static Status read_all(int dirfd, const struct statx& self, std::string_view path,
                           DirSink& sink, bool& subfolders) {
        ListBuffer& buf = thread_buffer();
        int failure = 0;
        for (;;) {
            ssize_t n = ::getdents64(dirfd, buf.bytes(), LIST_BUFFER_BYTES);
            if (n < 0) return error_from_errno(errno, std::string(path));
            if (n == 0) break;
            for (ssize_t off = 0; off < n;) {
                const auto* d = reinterpret_cast<const struct dirent64*>(buf.bytes() + off);
                off += d->d_reclen;
                if (is_dot_name(d->d_name)) continue;
                DirEntry e;
                e.name = std::string_view(d->d_name);
                if (!describe(dirfd, d, self, e, failure)) continue;
                subfolders = subfolders || (e.is_dir && !e.reparse);
                sink.entry(e);
            }
        }
        if (failure) return error_from_errno(failure, std::string(path));
        return {};
    }

    // Fills `e` from one statx; false when the entry vanished since the listing.
    static bool describe(int dir, const struct dirent64* d, const struct statx& self, DirEntry& e,
                         int& failure) {
        // Only what the tree keeps (the type, sizes, time and file id), as the file system
        // has it at hand: a network file system is not asked to refresh its attributes.
        struct statx sx;
        constexpr unsigned MASK = STATX_TYPE | STATX_SIZE | STATX_BLOCKS | STATX_MTIME | STATX_INO;
        constexpr int FLAGS = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;
        if (::statx(dir, d->d_name, FLAGS, MASK, &sx) != 0) {
            if (errno == ENOENT) return false;
            failure = errno;
            e.stat_failed = true;
            e.is_dir = d->d_type == DT_DIR;
            e.reparse = d->d_type == DT_LNK;
            return true;
        }
        const unsigned mode = sx.stx_mode & S_IFMT;
        e.mtime = sx.stx_mtime.tv_sec;
        e.dev = dev_of(sx);
        e.ino = sx.stx_ino;
        if (mode == S_IFDIR) {
            e.is_dir = true;
            // A mount is counted, never entered; a btrfs subvolume that is not mounted
            // is a folder like any other, though its device differs.
            e.reparse = posix::begins_mount(sx, posix::device_of(self));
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
