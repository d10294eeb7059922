// The mover's file steps on Linux. Every by-path call here also reaches a path longer than
// PATH_MAX (a tree thousands of levels deep): such a path's folder is opened a piece at a
// time, each piece under PATH_MAX, from the descriptor of the piece before, and the call acts
// on the last name relative to it.
#include <attr/libattr.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/magic.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/error.hpp"
#include "platform/movefs.hpp"
#include "platform/places.hpp"
#include "platform/posixutil.hpp"
#include "platform/volume.hpp"

namespace qmk::platform {
namespace {

using posix::UniqueFd;

constexpr uint64_t WRITE_PIECE = 4ull << 20;

Error os_error(int err) { return error_from_errno(err); }

// `openat` of `path` however long; -1 with errno set on failure.
int open_long(const std::string& path, int flags, mode_t mode = 0, FolderMemo* memo = nullptr) {
    const posix::AtPath at(path, memo);
    if (!at.valid()) return -1;
    return ::openat(at.dir(), at.name(), flags, mode);
}

// The facts of the entry `name` of the folder `dirfd`, as statx gave them.
NodeFacts facts_of(int dirfd, const char* name, const struct statx& sx) {
    NodeFacts f;
    const mode_t m = sx.stx_mode;
    if (S_ISREG(m)) {
        f.kind = NodeKind::File;
    } else if (S_ISDIR(m)) {
        f.kind = posix::is_mount_root(sx) ? NodeKind::MountPoint : NodeKind::Folder;
    } else if (S_ISLNK(m)) {
        f.kind = NodeKind::Link;
    } else {
        f.kind = NodeKind::Special;
    }
    f.size = sx.stx_size;
    f.dev = posix::device_of(sx);
    f.ino = sx.stx_ino;
    f.mtime_ns = static_cast<int64_t>(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec;
    f.ctime_ns = static_cast<int64_t>(sx.stx_ctime.tv_sec) * 1000000000 + sx.stx_ctime.tv_nsec;
    f.atime_ns = static_cast<int64_t>(sx.stx_atime.tv_sec) * 1000000000 + sx.stx_atime.tv_nsec;
    f.mode = m & 07777;
    f.nlink = sx.stx_nlink;
    f.allocated = sx.stx_blocks * 512;
    f.uid = sx.stx_uid;
    f.pinned = (sx.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
    f.mounted = posix::is_mount_root(sx);
    // A snapshot's placeholder of a nested subvolume shows the current time at every look:
    // that is no change, and it has no times of its own to tell.
    if (posix::is_subvolume_placeholder(dirfd, name, sx)) f.mtime_ns = f.ctime_ns = f.atime_ns = 0;
    return f;
}

constexpr unsigned STATX_WANTED = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE |
                                  STATX_BLOCKS | STATX_MTIME | STATX_CTIME | STATX_ATIME |
                                  STATX_UID;

int statx_at(int dirfd, const char* name, struct statx& sx) {
    return ::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_WANTED, &sx);
}

// The attributes that hold a file's POSIX ACLs: its access ACL, and a folder's default ACL,
// which new entries made in the folder inherit.
constexpr const char* ACCESS_ACL = "system.posix_acl_access";
constexpr const char* DEFAULT_ACL = "system.posix_acl_default";

// What a file system keeps for itself beside an attribute the copy sets otherwise (xfs's own
// copies of the ACLs, capabilities and the like), and what only the kernel may write: the
// skipped lines of Debian's /etc/xattr.conf, for a system where libattr has no full set of
// rules (no such file).
constexpr const char* PRIVATE_ATTRIBUTES[] = {
    "trusted.SGI_ACL_DEFAULT",
    "trusted.SGI_ACL_FILE",
    "trusted.SGI_CAP_FILE",
    "trusted.SGI_DMI_*",
    "trusted.SGI_MAC_FILE",
    "xfsroot.*",
    "security.evm",
};

// Whether a copy carries the extended attribute `name`: not when /etc/xattr.conf says to skip
// it, read by libattr as `cp -a` reads it. Rules that say nothing of the ACL attribute, which
// every full set names, are no full set (libattr found no such file and has none of its own):
// then the list above is skipped as well. libattr reads its rules at the first question,
// which the static's guard makes once.
bool carried(const char* name) {
    static const bool full_rules = ::attr_copy_action(ACCESS_ACL, nullptr) != 0;
    if (::attr_copy_action(name, nullptr) == ATTR_ACTION_SKIP) return false;
    if (full_rules) return true;
    for (const char* pattern : PRIVATE_ATTRIBUTES)
        if (::fnmatch(pattern, name, 0) == 0) return false;
    return true;
}

// `path` as the extended-attribute calls by path reach the entry itself (a link not followed),
// however long the path: the path when one call takes it, else the /proc name of a descriptor
// held on the entry, which the calls that follow links take to the entry itself. `valid()` is
// false (errno set) when neither can be had.
class XattrPath {
  public:
    explicit XattrPath(const std::string& path) {
        const posix::AtPath at(path);
        if (!at.valid()) return;
        if (at.dir() == AT_FDCWD) {
            path_ = at.name();
            valid_ = true;
            return;
        }
        held_.reset(::openat(at.dir(), at.name(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!held_.valid()) return;
        path_ = "/proc/self/fd/" + std::to_string(held_.get());
        valid_ = true;
    }
    bool valid() const { return valid_; }
    ssize_t list(char* names, size_t size) const {
        return held_.valid() ? ::listxattr(path_.c_str(), names, size)
                             : ::llistxattr(path_.c_str(), names, size);
    }
    ssize_t get(const char* name, void* value, size_t size) const {
        return held_.valid() ? ::getxattr(path_.c_str(), name, value, size)
                             : ::lgetxattr(path_.c_str(), name, value, size);
    }

  private:
    UniqueFd held_;
    std::string path_;
    bool valid_ = false;
};

// Which of the ACL attributes the source of a copy carries.
struct AclsSeen {
    bool access = false;
    bool folder_default = false;
};

// The attribute that holds a file's capabilities, which only root may set.
constexpr const char* CAPABILITIES = "security.capability";

void note_copy(uint64_t& count, std::vector<std::string>& few, const std::string& path) {
    ++count;
    if (few.size() < AttributesLeft::FEW) few.push_back(path);
}

// The names of the extended attributes `list` gives (it is called as listxattr is), each
// ended by a zero byte; none where the file system has no extended attributes.
template <typename List>
Result<std::vector<char>> attribute_names(const List& list) {
    std::vector<char> names(4096);
    for (;;) {
        const ssize_t n = list(names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<size_t>(n));
            return names;
        }
        if (errno == ENOTSUP) return std::vector<char>{};
        if (errno != ERANGE) return os_error(errno);
        const ssize_t need = list(nullptr, 0);
        if (need < 0) return os_error(errno);
        names.resize(static_cast<size_t>(need) + 1);
    }
}

// Copies the extended attributes of `in` onto `out` (the copy at `path`; those `carried`),
// noting in `seen` the ACLs among them. An attribute whose kind the target's file system does
// not support goes into `left` when the caller keeps such a list, and so do capabilities this
// process may not set (another user's copy, as `cp -a` makes it); any other refusal fails the
// copy: nothing else the source carries is dropped in silence. `refused` (when given) gets the
// name and size of an attribute `out` refused.
Status copy_xattrs(int in, int out, const std::string& path, AttributesLeft* left, AclsSeen& seen,
                   AttributeRefusal* refused = nullptr) {
    auto names =
        attribute_names([in](char* list, size_t size) { return ::flistxattr(in, list, size); });
    if (!names) return std::move(names).error();
    std::vector<char> value(4096);
    bool any_left = false;
    for (size_t i = 0; i < names->size();) {
        const char* name = names->data() + i;
        i += std::strlen(name) + 1;
        if (!carried(name)) continue;
        ssize_t len;
        for (;;) {
            len = ::fgetxattr(in, name, value.data(), value.size());
            if (len >= 0) break;
            if (errno == ENODATA) break;
            if (errno != ERANGE) return os_error(errno);
            ssize_t need = ::fgetxattr(in, name, nullptr, 0);
            if (need < 0) return os_error(errno);
            value.resize(static_cast<size_t>(need) + 1);
        }
        if (len < 0) continue;  // removed meanwhile
        if (std::strcmp(name, ACCESS_ACL) == 0) seen.access = true;
        if (std::strcmp(name, DEFAULT_ACL) == 0) seen.folder_default = true;
        if (::fsetxattr(out, name, value.data(), static_cast<size_t>(len), 0) == 0) continue;
        if (errno == EPERM && left && std::strcmp(name, CAPABILITIES) == 0) {
            note_copy(left->capabilities, left->capabilities_few, path);
            continue;
        }
        if (errno != EOPNOTSUPP || !left) {
            Error e = os_error(errno);
            if (refused) *refused = {name, static_cast<uint64_t>(len), e};
            return e;
        }
        left->names.insert(name);
        any_left = true;
    }
    if (any_left) ++left->items;
    return {};
}

// Removes the ACL attribute `name` from `out`, whose source has none: what `out` inherited from
// a default ACL of the folder it was made in. A file system without ACLs has none to remove.
Status drop_acl(int out, const char* name) {
    if (::fremovexattr(out, name) == 0 || errno == ENODATA || errno == EOPNOTSUPP) return {};
    return os_error(errno);
}

// Which of its source's owner and group a copy took.
struct OwnerKept {
    bool owner = true;
    bool group = true;
};

// Gives `out` (whose facts are `made`) the owner and group of `st` as far as this process may:
// root any; another user only its own files, handed to a group it belongs to. What the kernel
// refuses is no failure; the copy's own facts then tell what it kept.
Result<OwnerKept> copy_owner(int out, const struct stat& made, const struct stat& st) {
    // A copy made with its source's owner and group already (the usual case) is left as it is:
    // a change to the same owner is still a change for the file system to write.
    if (made.st_uid == st.st_uid && made.st_gid == st.st_gid) return OwnerKept{};
    if (::fchown(out, st.st_uid, st.st_gid) == 0) return OwnerKept{};
    if (errno != EPERM && errno != EINVAL) return os_error(errno);
    if (::fchown(out, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM && errno != EINVAL)
        return os_error(errno);
    struct stat now {};
    if (::fstat(out, &now) != 0) return os_error(errno);
    return OwnerKept{now.st_uid == st.st_uid, now.st_gid == st.st_gid};
}

// The rights the copy at `path` takes: the source's without `shut`, and without the
// set-user-ID and set-group-ID bits when its owner or group is not the source's (a program
// would run as somebody it was never meant to); a copy whose group is not the source's keeps
// no group rights either (they were given to the members of another group). Both noted in
// `left`.
mode_t rights_of_copy(const struct stat& st, OwnerKept kept, const std::string& path,
                      AttributesLeft* left, mode_t shut) {
    mode_t mode = st.st_mode & 07777 & ~shut;
    const mode_t set_ids = S_ISUID | S_ISGID;
    const bool dropped = (!kept.owner || !kept.group) && (mode & set_ids) != 0;
    if (dropped) mode &= ~set_ids;
    if (!kept.group) mode &= ~S_IRWXG;
    if (left && !kept.group) note_copy(left->groups, left->groups_few, path);
    if (left && dropped) note_copy(left->set_ids, left->set_ids_few, path);
    return mode;
}

// Whether a time of `seconds` lies where some file systems hold no time: before 1970, or past
// the end of a signed 32-bit count of seconds (19 January 2038).
bool beyond_32_bits(time_t seconds) { return seconds < 0 || seconds > INT32_MAX; }

// Notes in `left` the copy `out` (at `path`) whose times, just set to those of `st`, are not
// what was set: its file system cannot hold them, and the kernel set the nearest it holds (the
// bound noted too). Only a time before 1970 or past 2038, where such file systems end, is read
// back, and only to the second: a file system of coarser times loses fractions, which no user
// sees.
Status note_times_held(int out, const struct stat& st, const std::string& path,
                       AttributesLeft* left) {
    if (!left || (!beyond_32_bits(st.st_atim.tv_sec) && !beyond_32_bits(st.st_mtim.tv_sec)))
        return {};
    struct stat now {};
    if (::fstat(out, &now) != 0) return os_error(errno);
    bool moved = false;
    for (const auto& [was, set] : {std::pair{st.st_atim.tv_sec, now.st_atim.tv_sec},
                                   std::pair{st.st_mtim.tv_sec, now.st_mtim.tv_sec}}) {
        if (set == was) continue;
        moved = true;
        (set > was ? left->earliest_held : left->latest_held) = static_cast<int64_t>(set);
    }
    if (moved) note_copy(left->times, left->times_few, path);
    return {};
}

// Owner and group, extended attributes, rights (without `shut`) and times of `st` onto `out`
// (the copy at `path`, whose facts are `made`), in the order that keeps each: a change of owner
// clears set-id bits and capabilities, so the rights and attributes come after it, and the times
// come last because the other changes touch only the change time. The rights, set after the
// ACLs, give an access ACL the mask the source's rights show.
Status copy_attributes(int in, int out, const struct stat& made, const struct stat& st,
                       const std::string& path, AttributesLeft* left, mode_t shut = 0) {
    auto kept = copy_owner(out, made, st);
    if (!kept) return std::move(kept).error();
    AclsSeen seen;
    Status x = copy_xattrs(in, out, path, left, seen);
    if (x && !seen.access) x = drop_acl(out, ACCESS_ACL);
    if (x && !seen.folder_default && S_ISDIR(st.st_mode)) x = drop_acl(out, DEFAULT_ACL);
    if (!x) return x;
    if (::fchmod(out, rights_of_copy(st, *kept, path, left, shut)) != 0) return os_error(errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) return os_error(errno);
    return note_times_held(out, st, path, left);
}

Status write_all_at(int fd, const char* p, size_t len, off_t at) {
    while (len > 0) {
        ssize_t w = ::pwrite(fd, p, len, at);
        if (w < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        p += w;
        len -= static_cast<size_t>(w);
        at += w;
    }
    return {};
}

// Where a copy into an empty file stands: the position of its descriptor (which only sendfile
// moves; -1 when not known) and the end of what was written to it.
struct CopyPlace {
    off_t position = 0;
    off_t end = 0;
};

// The pair of file systems (source, copy) between which copy_file_range last answered EXDEV on
// this thread: the answer is the pair's, not the file's, and asking again for every file of a
// move across file systems costs a call each. Should the numbers come to name other file
// systems, a copy goes by sendfile, as right, only without a reflink.
thread_local std::pair<dev_t, dev_t> g_no_range_between{0, 0};

// Copies bytes [from, to) of `in` to the same place in `out` (on the file systems `across`):
// in the kernel where it can (copy_file_range within one file system, sendfile across), through
// a buffer otherwise.
Status copy_range(int in, int out, off_t from, off_t to, std::pair<dev_t, dev_t> across,
                  CopyPlace& place) {
    bool kernel = true;
    bool ranged = g_no_range_between != across;
    while (from < to && kernel) {
        off_t in_off = from;
        off_t out_off = from;
        const size_t want = static_cast<size_t>(std::min<off_t>(to - from, 1 << 30));
        ssize_t n = -1;
        errno = EXDEV;
        if (ranged) n = ::copy_file_range(in, &in_off, out, &out_off, want, 0);
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                      errno == EBADF)) {
            if (ranged && errno == EXDEV) g_no_range_between = across;
            ranged = false;
            // sendfile writes at the descriptor's position: moved there unless it is there.
            if (place.position != from && ::lseek(out, from, SEEK_SET) != from)
                return os_error(errno);
            place.position = from;
            off_t sf_off = from;
            n = ::sendfile(out, in, &sf_off, want);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                kernel = false;
                break;
            }
            place.position = n > 0 ? from + n : -1;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return {};  // the file shrank meanwhile: the check will see it
        from += n;
        place.end = from;
    }
    std::vector<char> buf;
    while (from < to) {
        if (buf.empty()) buf.resize(1 << 20);
        const size_t want = static_cast<size_t>(std::min<off_t>(to - from, 1 << 20));
        ssize_t r = ::pread(in, buf.data(), want, from);
        if (r < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (r == 0) return {};
        Status w = write_all_at(out, buf.data(), static_cast<size_t>(r), from);
        if (!w) return w;
        from += r;
        place.end = from;
    }
    return {};
}

// Copies the content of `in` (the file `st`) into the empty `out`, just made, leaving the holes
// the file system reports as holes; `made` gets the facts of `out` (its owner, group and file
// system, which its writing does not change; its size once the content is in).
Status copy_content(int in, int out, const struct stat& st, struct stat& made) {
    if (::fstat(out, &made) != 0) return os_error(errno);
    const off_t size = st.st_size;
    CopyPlace place;
    off_t at = 0;
    // A file that holds blocks for all of its size has no hole worth looking for.
    if (st.st_blocks * 512 >= size && size > 0) {
        Status s = copy_range(in, out, 0, size, {st.st_dev, made.st_dev}, place);
        if (!s) return s;
        at = size;
    }
    while (at < size) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // nothing but a hole up to the end
            data = at;                  // no hole information: copy everything
        }
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) hole = size;
        if (hole > size) hole = size;
        if (data >= size) break;
        Status s = copy_range(in, out, data, hole, {st.st_dev, made.st_dev}, place);
        if (!s) return s;
        at = hole;
    }
    // Only a hole at the end is left to make: a truncation to the size the data gave already
    // is no change, yet xfs writes the file out and waits for it first.
    if (place.end != size && ::ftruncate(out, size) != 0) return os_error(errno);
    made.st_size = size;
    return {};
}

// Opens the source of a copy for reading without touching its access time where this process
// may (the file's owner, or root), as `ReadHandle` with `AccessTime::Keep` does: a copy that
// stops halfway leaves the source as it found it. -1 with errno set on failure.
int open_source(const std::string& src, FolderMemo* memo = nullptr) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    const int fd = open_long(src, flags | O_NOATIME, 0, memo);
    if (fd >= 0 || errno != EPERM) return fd;
    return open_long(src, flags, 0, memo);
}

// The entry `name` of the folder `dir`, for messages.
std::string beside(const std::string& dir, std::string_view name) {
    return (dir == "/" ? dir : dir + "/") + std::string(name);
}

}  // namespace

std::optional<std::string> native_of(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':') return native_path_for(path);
    return std::string(path);
}

Result<NodeFacts> node_facts(const std::string& path, FolderMemo* memo) {
    const posix::AtPath p(path, memo);
    if (!p.valid()) return os_error(errno);
    struct statx sx {};
    if (statx_at(p.dir(), p.name(), sx) != 0) return os_error(errno);
    return facts_of(p.dir(), p.name(), sx);
}

namespace {

// Opens the folder `dir` for its listing: without O_NOATIME (the owner's and root's only)
// reading its entries is an access to it, and a move, even one refused, would leave every folder
// of the source with its time. -1 with errno set on failure.
int open_listing(const std::string& dir) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = open_long(dir, flags | O_NOATIME);
    if (fd >= 0 || errno != EPERM) return fd;
    return open_long(dir, flags);
}

// Calls `each(entry)` for every entry of the folder open at `fd` but "." and "..", in listing
// order, read from the descriptor itself (fdopendir would ask for the folder's facts once more,
// and for its flags); `each` returns an errno that stops the listing, or 0.
template <class Each>
Status each_dirent(int fd, Each&& each) {
    constexpr size_t WORDS = 4096;
    const std::unique_ptr<uint64_t[]> words(new uint64_t[WORDS]);
    char* const bytes = reinterpret_cast<char*>(words.get());
    for (;;) {
        const ssize_t n = ::getdents64(fd, bytes, WORDS * sizeof(uint64_t));
        if (n < 0) return os_error(errno);
        if (n == 0) return {};
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(bytes + off);
            off += e->d_reclen;
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            if (const int err = each(*e); err != 0) return os_error(err);
        }
    }
}

}  // namespace

Status list_nodes(const std::string& dir,
                  const std::function<void(std::string_view, const NodeFacts&)>& sink) {
    const UniqueFd folder(open_listing(dir));
    if (!folder.valid()) return os_error(errno);
    const int fd = folder.get();
    struct stat self {};
    if (::fstat(fd, &self) != 0) return os_error(errno);
    return each_dirent(fd, [&](const struct dirent64& e) {
        struct statx sx {};
        if (statx_at(fd, e.d_name, sx) != 0) return errno == ENOENT ? 0 : errno;
        NodeFacts f = facts_of(fd, e.d_name, sx);
        if (f.kind == NodeKind::Folder && posix::begins_mount(sx, self.st_dev))
            f.kind = NodeKind::MountPoint;
        sink(e.d_name, f);
        return 0;
    });
}

Result<ListedIds> list_ids(const std::string& dir) {
    const UniqueFd folder(open_listing(dir));
    if (!folder.valid()) return os_error(errno);
    struct stat self {};
    if (::fstat(folder.get(), &self) != 0) return os_error(errno);
    ListedIds out;
    out.dev = self.st_dev;
    Status read = each_dirent(folder.get(), [&](const struct dirent64& e) {
        out.entries.emplace_back(e.d_name, e.d_ino);
        return 0;
    });
    if (!read) return std::move(read).error();
    std::sort(out.entries.begin(), out.entries.end());
    return out;
}

Status make_folder_new(const std::string& path) {
    const posix::AtPath p(path);
    if (!p.valid()) return os_error(errno);
    if (::mkdirat(p.dir(), p.name(), 0700) != 0) return os_error(errno);
    return {};
}

Status copy_file_new(const std::string& src, const std::string& dst, AttributesLeft* left,
                     FolderMemo* memo) {
    UniqueFd in(open_source(src, memo));
    if (!in.valid()) return posix::open_error(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
    UniqueFd out(open_long(dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, memo));
    if (!out.valid()) return os_error(errno);
    struct stat made {};
    Status s = copy_content(in.get(), out.get(), st, made);
    if (s) s = copy_attributes(in.get(), out.get(), made, st, dst, left);
    // Its writing out begun now, without waiting for it: the flush of the whole copy before
    // the switch then finds most of it on disk already, instead of writing it all at once.
    if (s) (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    const int closed = out.close();
    if (s && closed != 0) s = os_error(closed);
    return s;
}

Status link_file_new(const std::string& existing, const std::string& path, FolderMemo* memo) {
    const posix::AtPath from(existing, memo);
    if (!from.valid()) return os_error(errno);
    const posix::AtPath to(path, memo);
    if (!to.valid()) return os_error(errno);
    if (::linkat(from.dir(), from.name(), to.dir(), to.name(), 0) == 0) return {};
    const int err = errno;
    // vfat and its like refuse with EPERM; a file at its file system's most names, EMLINK.
    if (err == EPERM || err == EMLINK || err == EOPNOTSUPP || err == EXDEV)
        return Error::unsupported(os_error(err).message).with_errno(err);
    return os_error(err);
}

Status copy_folder_attributes(const std::string& src, const std::string& dst, AttributesLeft* left,
                              std::optional<int64_t> atime_ns, uint32_t shut) {
    UniqueFd in(open_long(src, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return os_error(errno);
    UniqueFd out(open_long(dst, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.valid()) return os_error(errno);
    struct stat st {};
    struct stat made {};
    if (::fstat(in.get(), &st) != 0 || ::fstat(out.get(), &made) != 0) return os_error(errno);
    if (atime_ns)
        st.st_atim = {static_cast<time_t>(*atime_ns / 1000000000),
                      static_cast<long>(*atime_ns % 1000000000)};
    return copy_attributes(in.get(), out.get(), made, st, dst, left,
                           static_cast<mode_t>(shut & (S_IRWXG | S_IRWXO)));
}

Status may_read(const std::string& path, FolderMemo* memo) {
    const posix::AtPath at(path, memo);
    if (!at.valid()) return os_error(errno);
    // The effective user's access, as an open would judge it (AT_EACCESS), ACLs included.
    if (::faccessat(at.dir(), at.name(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
        return os_error(errno);
    return {};
}

Result<AttributeBytes> attribute_bytes(const std::string& path) {
    const XattrPath x(path);
    if (!x.valid()) return os_error(errno);
    auto names = attribute_names([&x](char* list, size_t size) { return x.list(list, size); });
    if (!names) return std::move(names).error();
    AttributeBytes b;
    for (size_t i = 0; i < names->size();) {
        const char* name = names->data() + i;
        const size_t name_len = std::strlen(name);
        i += name_len + 1;
        if (!carried(name)) continue;
        const ssize_t len = x.get(name, nullptr, 0);
        if (len < 0) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return os_error(errno);
        }
        const uint64_t bytes = name_len + static_cast<uint64_t>(len);
        b.total += bytes;
        b.largest = std::max(b.largest, bytes);
    }
    return b;
}

std::optional<AttributeRefusal> try_attributes(const std::string& src, const std::string& trial) {
    UniqueFd in(open_source(src));
    if (!in.valid()) return AttributeRefusal{{}, 0, posix::open_error(errno)};
    UniqueFd out(open_long(trial, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!out.valid()) return AttributeRefusal{{}, 0, os_error(errno)};
    AttributesLeft unsupported;  // left out of a copy too
    AclsSeen seen;
    AttributeRefusal refused;
    if (Status s = copy_xattrs(in.get(), out.get(), trial, &unsupported, seen, &refused); !s) {
        if (refused.name.empty()) refused.error = std::move(s).error();
        return refused;
    }
    return std::nullopt;
}

Status takes_size(const std::string& path, uint64_t size) {
    if (size == 0) return {};
    if (size > static_cast<uint64_t>(INT64_MAX)) return os_error(EFBIG);
    UniqueFd fd(open_long(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    // The kernel holds the range of a space request against the largest file its file system
    // takes (the limit a write or truncation meets) before it hands it on: a hole punched past
    // the end of an empty file changes nothing, and fails with EFBIG where that size is too
    // much. Any other answer (a file system that punches no holes) says nothing of the size.
    const auto last = static_cast<off_t>(size - 1);
    if (::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, last, 1) != 0 &&
        errno == EFBIG)
        return os_error(EFBIG);
    // ext2, ext3 and ext4 give a file mapped block by block (every file, where the file system
    // was made without extents) a smaller limit than that check knows of (16 GiB with 1 KiB
    // blocks): the empty file is given the size and then none, a hole that writes no data.
    // Elsewhere a size is not given: vfat would write it out as zeros.
    struct statfs kind {};
    if (::fstatfs(fd.get(), &kind) == 0 && kind.f_type == EXT4_SUPER_MAGIC) {
        if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return os_error(errno);
        if (::ftruncate(fd.get(), 0) != 0) return os_error(errno);
    }
    return {};
}

Result<VolumeFlush> VolumeFlush::open(const std::string& dir) {
    const int fd = open_long(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    return VolumeFlush(fd);
}

VolumeFlush::VolumeFlush(VolumeFlush&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

VolumeFlush& VolumeFlush::operator=(VolumeFlush&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(posix::as_fd(fd_));
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

VolumeFlush::~VolumeFlush() {
    if (fd_ >= 0) ::close(posix::as_fd(fd_));
}

Status VolumeFlush::flush() {
    // syncfs also reports write-back errors met on the file system since the descriptor was
    // opened, so a copy that the disk failed to take does not pass as written.
    if (::syncfs(posix::as_fd(fd_)) != 0) return os_error(errno);
    return {};
}

Status write_new_file_in_pieces(const std::string& path, uint64_t size,
                                const std::function<void(uint64_t, std::span<char>)>& fill) {
    UniqueFd out(open_long(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid()) return os_error(errno);
    std::vector<char> piece(static_cast<size_t>(std::min<uint64_t>(size, WRITE_PIECE)));
    for (uint64_t at = 0; at < size;) {
        const auto len = static_cast<size_t>(std::min<uint64_t>(size - at, piece.size()));
        fill(at, std::span<char>(piece.data(), len));
        Status w = write_all_at(out.get(), piece.data(), len, static_cast<off_t>(at));
        if (!w) return w;
        at += len;
    }
    if (const int closed = out.close(); closed != 0) return os_error(closed);
    return {};
}

Status flush_folder(const std::string& dir) {
    UniqueFd fd(open_long(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return os_error(errno);
    return {};
}

bool is_held_failure(const Error& e) {
    // EBUSY: a folder that is a mount point somewhere, or in use by the system. An open file
    // or a working folder inside never stops a rename here.
    return e.code == wincode::SHARING_VIOLATION;
}

Status make_folder_link(const std::string& link, const std::string& target) {
    if (target.empty() || target.front() != '/') return os_error(EINVAL);
    const posix::AtPath p(link);
    if (!p.valid()) return os_error(errno);
    if (::symlinkat(target.c_str(), p.dir(), p.name()) != 0) return os_error(errno);
    return {};
}

Result<std::string> read_link(const std::string& path) {
    const posix::AtPath p(path);
    if (!p.valid()) return os_error(errno);
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(p.dir(), p.name(), buf.data(), buf.size());
        if (n < 0) return os_error(errno);
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

Result<HeldParent> HeldParent::open(const std::string& path) {
    auto p = posix::open_gated_parent(path, guarded_places());
    if (!p) return std::move(p).error();
    HeldParent h;
    h.dir_ = posix::folder_of(p->clean);
    h.name_ = std::move(p->name);
    h.path_ = std::move(p->clean);
    h.fd_ = p->fd.release();
    return h;
}

HeldParent::~HeldParent() { posix::close_handle(fd_); }

Status HeldParent::still_holds(uint64_t dev, uint64_t ino) const {
    // What the path names now, judged by the gate as it stands: an overlay or a bind mounted
    // over the folder since, or a folder renamed on the way, names another folder.
    auto now = posix::open_gated_parent(path_, guarded_places());
    if (!now) return std::move(now).error();
    struct stat held {};
    struct stat named {};
    if (::fstat(posix::as_fd(fd_), &held) != 0 || ::fstat(now->fd.get(), &named) != 0)
        return os_error(errno);
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino || now->name != name_)
        return Error::io("the folder that holds it is no longer the one its path names")
            .with_code(wincode::ACCESS_DENIED);
    struct statx sx {};
    if (statx_at(posix::as_fd(fd_), name_.c_str(), sx) != 0) return posix::path_error(errno, path_);
    if (posix::device_of(sx) != dev || sx.stx_ino != ino)
        return Error::io("it is no longer the folder that was copied")
            .with_code(wincode::ACCESS_DENIED);
    return {};
}

Result<NodeFacts> HeldParent::facts(std::string_view name) const {
    struct statx sx {};
    const std::string n(name);
    if (statx_at(posix::as_fd(fd_), n.c_str(), sx) != 0)
        return posix::path_error(errno, beside(dir_, n));
    return facts_of(posix::as_fd(fd_), n.c_str(), sx);
}

Status HeldParent::rename(std::string_view from, std::string_view to) const {
    const std::string f(from);
    const std::string t(to);
    return posix::rename_at_new(posix::as_fd(fd_), f, beside(dir_, f), posix::as_fd(fd_), t,
                                beside(dir_, t));
}

bool links_to_missing_folders() { return true; }

bool HeldParent::may_exchange() const { return true; }

Status HeldParent::exchange(std::string_view a, std::string_view b) const {
    return posix::exchange_at(posix::as_fd(fd_), dir_, std::string(a), std::string(b));
}

Status HeldParent::link(std::string_view name, const std::string& target) const {
    if (target.empty() || target.front() != '/') return os_error(EINVAL);
    const std::string n(name);
    if (::symlinkat(target.c_str(), posix::as_fd(fd_), n.c_str()) != 0)
        return posix::path_error(errno, beside(dir_, n));
    return {};
}

Status HeldParent::own_like(std::string_view name, std::string_view like) const {
    const std::string n(name);
    const std::string l(like);
    struct stat want {};
    struct stat now {};
    if (::fstatat(posix::as_fd(fd_), l.c_str(), &want, AT_SYMLINK_NOFOLLOW) != 0)
        return posix::path_error(errno, beside(dir_, l));
    if (::fstatat(posix::as_fd(fd_), n.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return posix::path_error(errno, beside(dir_, n));
    if (now.st_uid == want.st_uid && now.st_gid == want.st_gid) return {};
    if (::fchownat(posix::as_fd(fd_), n.c_str(), want.st_uid, want.st_gid, AT_SYMLINK_NOFOLLOW) ==
            0 ||
        errno == EPERM)
        return {};
    return posix::path_error(errno, beside(dir_, n));
}

Status HeldParent::remove_link(std::string_view name) const {
    return posix::remove_link_at(posix::as_fd(fd_), dir_, std::string(name));
}

}  // namespace qmk::platform
