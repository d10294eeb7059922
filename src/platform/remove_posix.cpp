// Removing and renaming on Linux: openat(O_NOFOLLOW|O_DIRECTORY) from the
// nearest folder a descent holds (the tree's root at first), identities
// checked at each step, unlinkat relative to the folder's descriptor,
// renameat2(RENAME_NOREPLACE).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/error.hpp"
#include "platform/posixutil.hpp"
#include "platform/remove.hpp"
#include "platform/trash.hpp"

namespace qmk::platform {
namespace {

using posix::fd_path;
using posix::folder_of;
using posix::kernel_fd_path;
using posix::open_dir_path;
using posix::UniqueFd;

constexpr int DIR_READ = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int DIR_STEP = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t LIST_BYTES = 65536;

std::string join(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// Tells the test guard, when one is installed, what is about to go: the real
// path of the folder and the name, or `given` when the folder's path cannot be told.
void guard(const char* op, int dirfd, std::string_view name, const std::string& given) {
    RemovalGuard g = removal_guard();
    if (!g) return;
    const std::string real = fd_path(dirfd);
    g(op, real.empty() ? given : join(real, name));
}

// The same inside a tree, for every entry: only the kernel's path is asked
// (climbing from each folder nested past PATH_MAX would cost a pass per
// entry); past it `shown()`, the path the listing leads to, is judged.
template <class Shown>
void guard_in_tree(const char* op, int dirfd, std::string_view name, Shown&& shown) {
    RemovalGuard g = removal_guard();
    if (!g) return;
    const std::string real = kernel_fd_path(dirfd);
    g(op, real.empty() ? shown() : join(real, name));
}

Error refused(std::string_view path, Place p) {
    return Error::invalid_input(std::string(path) + ": refused: " + std::string(place_text(p)))
        .with_code(wincode::ACCESS_DENIED);
}

Error changed(const std::string& path) {
    return Error::io(path + ": no longer the folder that was listed")
        .with_code(wincode::PATH_NOT_FOUND);
}

// The error of an entry the caller stopped before it was reached.
constexpr const char* STOPPED = "not removed: stopped";

// The parent folder of a path opened, the path's last name, and the gate
// passed on what the path names (`change_target`) and again on the folder
// actually opened: its kernel path and the identities from it up.
struct Parent {
    UniqueFd fd;
    std::string clean;
    std::string name;
};

Result<Parent> open_parent(std::string_view path, const GuardedPlaces& given) {
    // `change_target` looks at the mount table first: these places are then as they stand.
    auto target = change_target(path, given);
    const GuardedPlaces& places = live_places(given, false);
    if (!target) return std::move(target).error();
    if (target->place == Place::Empty || target->place == Place::Relative)
        return refused(path, target->place);
    if (is_refused(target->place)) return refused(target->path, target->place);
    Parent p;
    p.clean = std::move(target->path);
    const std::string dir = folder_of(p.clean);
    p.name = p.clean.substr(p.clean.rfind('/') + 1);
    p.fd.reset(open_dir_path(dir));
    if (!p.fd.valid()) return posix::path_error(errno, p.clean);
    std::vector<std::string> forms{p.clean};
    const std::string real = fd_path(p.fd.get());
    if (!real.empty()) forms.push_back(join(real, p.name));
    Place place = strongest_place(places, forms);
    if (!is_refused(place)) place = identity_place(places, p.fd.get(), p.name, p.clean);
    if (is_refused(place)) return refused(p.clean, place);
    return p;
}

using posix::begins_mount;
using posix::is_mount_root;

uint64_t dev_of(const struct statx& sx) { return posix::device_of(sx); }

bool is_dot_name(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

struct ListBuffer {
    std::unique_ptr<uint64_t[]> words{new uint64_t[LIST_BYTES / 8]};
    char* bytes() { return reinterpret_cast<char*>(words.get()); }
};

// Why nothing in the folder `fd` can be removed now, as an errno (0: it
// can): its write and search rights (which also tell a read-only file system
// and an immutable folder), a read-only file system, an append-only folder.
int folder_refusal(int fd, struct statx& dir_sx) {
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MODE | STATX_UID, &dir_sx) != 0) return errno;
    struct statvfs vfs;
    if (::fstatvfs(fd, &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) return EROFS;
    if (dir_sx.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) return EPERM;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::faccessat(AT_FDCWD, self.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

// Why entry `e` of the folder `fd` cannot be removed now, as an errno (0: it can).
int entry_refusal(int fd, const ListedEntry& e, const struct statx& dir_sx, uid_t me) {
    if (e.kind == EntryKind::Mount) return EBUSY;
    struct statx sx;
    if (::statx(fd, e.name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_UID, &sx) != 0)
        return errno;
    if (sx.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) return EPERM;
    if (is_mount_root(sx)) return EBUSY;
    // A sticky folder lets only the owners (and root) remove an entry.
    if ((dir_sx.stx_mode & S_ISVTX) && me != 0 && me != dir_sx.stx_uid && me != sx.stx_uid)
        return EPERM;
    return 0;
}

// Opens folder `f` of the listing inside the folder `dir` with `flags`, not
// following a link, and checks that it is the folder the listing saw.
Result<UniqueFd> step_into(const RemovalTree& t, int dir, const TreeListing& l, uint32_t f,
                           int flags) {
    const ListedFolder& lf = l.folders[f];
    UniqueFd next(::openat(dir, lf.name.c_str(), flags));
    if (!next.valid()) {
        const std::string path = t.folder_path(l, f);
        // A link or a file where the folder was: not the folder that was listed.
        if (errno == ELOOP || errno == ENOTDIR) return changed(path);
        return posix::path_error(errno, path);
    }
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return error_from_errno(errno, t.folder_path(l, f));
    if (st.st_dev != lf.dev || st.st_ino != lf.ino) return changed(t.folder_path(l, f));
    return next;
}

}  // namespace

void guard_path(std::string_view op, const std::string& path) {
    RemovalGuard g = removal_guard();
    if (!g) return;
    // The folder's real path, so that a path through links is judged where it leads.
    const std::string dir = folder_of(path);
    UniqueFd fd(open_dir_path(dir));
    const std::string real = fd.valid() ? fd_path(fd.get()) : std::string();
    const std::string name = path.substr(path.rfind('/') + 1);
    g(op, join(real.empty() ? dir : real, name));
}

void close_held(intptr_t fd) { UniqueFd(posix::as_fd(fd)).reset(); }

long held_budget() {
    // A quarter of the descriptor limit, never more than 512. Read at every
    // call (a pass asks once): a process may lower its limit after a first
    // removal, and a budget read before that would run it out of descriptors.
    struct rlimit lim {};
    long soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        soft = static_cast<long>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
    return std::clamp(soft / 4, 1L, 512L);
}

Result<intptr_t> RemovalTree::reach(const TreeListing& l, uint32_t f, Descent& d) const {
    if (f == 0) {
        d.cut_below(0);
        return root_fd_;
    }
    // Up from `f` to the nearest folder held (or the root); everything held
    // below that one lies off the way down and goes.
    thread_local std::vector<uint32_t> chain;
    chain.clear();
    uint32_t x = f;
    uint32_t depth = d.depth_of(l, f);
    while (x != 0 && !d.holds(x, depth)) {
        chain.push_back(x);
        x = l.folders[x].parent;
        --depth;
    }
    if (!chain.empty() && climb(l, f, depth + static_cast<uint32_t>(chain.size()), chain.size(), d))
        return d.top();
    d.cut_below(depth);
    int cur = static_cast<int>(x == 0 ? root_fd_ : d.top());
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        auto next = step_into(*this, cur, l, *it, DIR_STEP);
        d.stepped();
        if (!next) return std::move(next).error();
        d.push(*it, ++depth, next->release());
        cur = static_cast<int>(d.top());
    }
    return intptr_t{cur};
}

bool RemovalTree::climb(const TreeListing& l, uint32_t f, uint32_t depth, size_t down,
                        Descent& d) const {
    // The nearest folder held below `f` on the way down, when it is fewer
    // steps up from there than down from the nearest held folder above.
    const Descent::Held* below = d.held_below(depth);
    if (below == nullptr || below->depth - depth >= down) return false;
    uint32_t x = below->folder;
    for (uint32_t k = below->depth; k > depth; --k) x = l.folders[x].parent;
    if (x != f) return false;
    // Up through "..", each folder checked to be the one the listing saw. One
    // that is not (a folder below was moved away) leaves the way down to try.
    UniqueFd cur;
    int at = static_cast<int>(below->fd);
    x = below->folder;
    for (uint32_t k = below->depth; k > depth; --k) {
        x = l.folders[x].parent;
        UniqueFd up(::openat(at, "..", DIR_STEP));
        d.stepped();
        struct stat st;
        if (!up.valid() || ::fstat(up.get(), &st) != 0 || st.st_dev != l.folders[x].dev ||
            st.st_ino != l.folders[x].ino)
            return false;
        cur = std::move(up);
        at = cur.get();
    }
    d.cut_below(depth);
    d.push(f, depth, cur.release());
    return true;
}

Result<HeldFolder> RemovalTree::hold(const TreeListing& l, uint32_t folder, Descent& d) const {
    auto fd = reach(l, folder, d);
    if (!fd) return std::move(fd).error();
    HeldFolder h;
    h.fd_ = ::fcntl(static_cast<int>(*fd), F_DUPFD_CLOEXEC, 0);
    if (h.fd_ < 0) return error_from_errno(errno, folder_path(l, folder));
    h.folder_ = folder;
    return h;
}

namespace {

// The folder `name` inside the opened folder `parent`, not following a link,
// and its identity; a mount root is refused.
struct OpenedRoot {
    UniqueFd fd;
    uint64_t dev = 0;
    uint64_t ino = 0;
};

Result<OpenedRoot> open_root_in(int parent, const std::string& name, const std::string& clean) {
    OpenedRoot r;
    r.fd.reset(::openat(parent, name.c_str(), DIR_STEP));
    if (!r.fd.valid()) {
        if (errno == ELOOP || errno == ENOTDIR)
            return Error::invalid_input(clean + ": not a folder").with_code(wincode::DIRECTORY);
        return posix::path_error(errno, clean);
    }
    struct statx sx;
    if (::statx(r.fd.get(), "", AT_EMPTY_PATH, STATX_INO, &sx) != 0)
        return error_from_errno(errno, clean);
    if (is_mount_root(sx)) return refused(clean, Place::MountPoint);
    r.dev = dev_of(sx);
    r.ino = sx.stx_ino;
    return r;
}

}  // namespace

Result<RemovalTree> RemovalTree::open(std::string_view root, TreeListing& listing) {
    std::shared_ptr<Watch> watch = start_watch();
    auto parent = open_parent(root, guarded_places());
    if (!parent) return std::move(parent).error();
    auto opened = open_root_in(parent->fd.get(), parent->name, parent->clean);
    if (!opened) return std::move(opened).error();
    RemovalTree t;
    t.watch_ = std::move(watch);
    t.root_ = parent->clean;
    t.root_name_ = parent->name;
    t.dev_ = opened->dev;
    t.root_fd_ = opened->fd.release();
    t.parent_fd_ = parent->fd.release();
    listing.folders.assign(1, ListedFolder{0, {}, t.dev_, opened->ino});
    listing.entries.clear();
    return t;
}

Status RemovalTree::list(TreeListing& listing, uint32_t folder, Descent& descent) const {
    Result<UniqueFd> fd = UniqueFd();
    if (folder == 0) {
        fd->reset(::openat(static_cast<int>(root_fd_), ".", DIR_READ));
        if (!fd->valid()) return error_from_errno(errno, root_);
    } else {
        auto parent = reach(listing, listing.folders[folder].parent, descent);
        if (!parent) return std::move(parent).error();
        fd = step_into(*this, static_cast<int>(*parent), listing, folder, DIR_READ);
        descent.stepped();
        if (!fd) return std::move(fd).error();
    }
    const size_t had = listing.folders.size();
    thread_local ListBuffer buf;
    for (;;) {
        const ssize_t n = ::getdents64(fd->get(), buf.bytes(), LIST_BYTES);
        if (n < 0) return error_from_errno(errno, folder_path(listing, folder));
        if (n == 0) {
            // Its subfolders come next in the pass: they are reached from it.
            if (folder != 0 && listing.folders.size() > had)
                descent.push(folder, descent.depth_of(listing, folder), fd->release());
            return {};
        }
        for (ssize_t off = 0; off < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buf.bytes() + off);
            off += d->d_reclen;
            if (is_dot_name(d->d_name)) continue;
            struct statx sx;
            constexpr unsigned MASK = STATX_TYPE | STATX_SIZE | STATX_INO | STATX_NLINK;
            ListedEntry e;
            e.folder = folder;
            e.name = d->d_name;
            if (::statx(fd->get(), d->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, MASK, &sx) !=
                0) {
                if (errno == ENOENT) continue;
                // Unknown facts: a folder is never entered, anything else is
                // removed as what the listing called it.
                e.kind = d->d_type == DT_DIR   ? EntryKind::Mount
                         : d->d_type == DT_LNK ? EntryKind::Link
                                               : EntryKind::File;
                listing.entries.push_back(std::move(e));
                continue;
            }
            const unsigned type = sx.stx_mode & S_IFMT;
            e.dev = dev_of(sx);
            e.ino = sx.stx_ino;
            e.nlink = sx.stx_nlink;
            // A nested btrfs subvolume, or a file of an overlay over two file systems,
            // has a device of its own but lies on this mount: it goes as `rm -rf` takes it.
            const bool mount = begins_mount(sx, dev_);
            if (type == S_IFDIR) {
                if (!mount) {
                    listing.folders.push_back(ListedFolder{folder, e.name, e.dev, sx.stx_ino});
                    continue;
                }
                e.kind = EntryKind::Mount;
            } else {
                e.size = sx.stx_size;
                e.kind = type == S_IFLNK ? EntryKind::Link
                         : mount         ? EntryKind::Mount
                                         : EntryKind::File;
            }
            listing.entries.push_back(std::move(e));
        }
    }
}

void RemovalTree::remove_entries(const Result<HeldFolder>& dir, const TreeListing& listing,
                                 size_t first, size_t last, const Proceed& proceed,
                                 const Done& done) const {
    each_entry(dir, first, last, proceed, done, STOPPED, [&](intptr_t held, size_t i) {
        const int fd = static_cast<int>(held);
        const ListedEntry& e = listing.entries[i];
        guard_in_tree("remove", fd, e.name, [&] { return entry_path(listing, i); });
        const int flags = e.kind == EntryKind::Mount ? AT_REMOVEDIR : 0;
        if (::unlinkat(fd, e.name.c_str(), flags) == 0) {
            done(i, Status{});
        } else {
            done(i, posix::path_error(errno, entry_path(listing, i)));
        }
    });
}

void RemovalTree::check_entries(const Result<HeldFolder>& dir, const TreeListing& listing,
                                size_t first, size_t last, const Proceed& proceed,
                                const Done& done) const {
    const uid_t me = ::geteuid();
    // What the folder tells of all its entries, asked once for the run.
    struct statx dir_sx {};
    const int refusal = dir ? folder_refusal(static_cast<int>(dir->fd_), dir_sx) : 0;
    each_entry(dir, first, last, proceed, done, STOPPED, [&](intptr_t held, size_t i) {
        const int fd = static_cast<int>(held);
        const int err = refusal != 0 ? refusal : entry_refusal(fd, listing.entries[i], dir_sx, me);
        if (err == 0) {
            done(i, Status{});
        } else {
            done(i, posix::path_error(err, entry_path(listing, i)));
        }
    });
}

Status RemovalTree::remove_folder(const TreeListing& listing, uint32_t folder,
                                  Descent& descent) const {
    const ListedFolder& lf = listing.folders[folder];
    int parent = static_cast<int>(parent_fd_);
    const std::string& name = folder == 0 ? root_name_ : lf.name;
    if (folder != 0) {
        // Reaching the parent lets go of the folder itself, should the descent hold it.
        auto fd = reach(listing, lf.parent, descent);
        if (!fd) return std::move(fd).error();
        parent = static_cast<int>(*fd);
    }
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return error_from_errno(errno, folder_path(listing, folder));
    }
    if (st.st_dev != lf.dev || st.st_ino != lf.ino) return changed(folder_path(listing, folder));
    guard_in_tree("remove", parent, name, [&] { return folder_path(listing, folder); });
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return error_from_errno(errno, folder_path(listing, folder));
    return {};
}

Status remove_entry(std::string_view path) {
    auto parent = open_parent(path, guarded_places());
    if (!parent) return std::move(parent).error();
    struct stat st;
    if (::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return posix::path_error(errno, parent->clean);
    guard("remove", parent->fd.get(), parent->name, parent->clean);
    const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(parent->fd.get(), parent->name.c_str(), flags) != 0)
        return posix::path_error(errno, parent->clean);
    return {};
}

Status remove_trash_entry(std::string_view trash_dir, std::string_view sub, std::string_view name) {
    auto clean = clean_path(trash_dir, true);
    if (!clean) return refused(trash_dir, trash_dir.empty() ? Place::Empty : Place::Relative);
    if ((sub != "files" && sub != "info") || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string_view::npos)
        return Error::invalid_input(*clean + ": no entry of a Trash: " + std::string(sub) + "/" +
                                    std::string(name));
    const auto not_trash = [&](const std::string& dir) {
        return Error::invalid_input(dir + ": not a Trash folder").with_code(wincode::ACCESS_DENIED);
    };
    // Only the Trash folder itself of its own file system: not a folder
    // inside one, and not a folder that merely carries a Trash's name. The
    // gate knows a Trash at the top of a mount; one at the top of a btrfs
    // subvolume below a mount is an ordinary place to it, and is known by
    // being the very folder the Trash of that place is.
    const auto is_trash_place = [](Place p) { return p == Place::Trash || p == Place::None; };
    if (!is_trash_place(removal_refusal(*clean))) return not_trash(*clean);
    if (auto own = trash_folder_for(*clean, false); !own || own->dir != *clean)
        return not_trash(*clean);
    UniqueFd trash(open_dir_path(*clean));
    if (!trash.valid()) return posix::path_error(errno, *clean);
    // Where the descriptor really leads must be a Trash as well.
    const std::string real = fd_path(trash.get());
    if (!real.empty() && !is_trash_place(removal_refusal(real))) return not_trash(real);
    const std::string folder = join(*clean, sub);
    UniqueFd dir(::openat(trash.get(), std::string(sub).c_str(), DIR_STEP));
    if (!dir.valid()) return posix::path_error(errno, folder);
    const std::string entry(name);
    const std::string path = join(folder, entry);
    struct stat st;
    if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return posix::path_error(errno, path);
    if (!S_ISDIR(st.st_mode)) {
        guard("remove", dir.get(), entry, path);
        if (::unlinkat(dir.get(), entry.c_str(), 0) != 0) return posix::path_error(errno, path);
        return {};
    }
    auto opened = open_root_in(dir.get(), entry, path);
    if (!opened) return std::move(opened).error();
    RemovalTree t;
    TreeListing l;
    t.root_ = path;
    t.root_name_ = entry;
    t.dev_ = opened->dev;
    l.folders.assign(1, ListedFolder{0, {}, t.dev_, opened->ino});
    t.root_fd_ = opened->fd.release();
    t.parent_fd_ = dir.release();
    return t.remove_everything(l, native_remover());
}

Status rename_new(std::string_view from, std::string_view to) {
    return rename_new(from, to, guarded_places());
}

Status rename_new(std::string_view from, std::string_view to, const GuardedPlaces& places) {
    auto src = open_parent(from, places);
    if (!src) return std::move(src).error();
    // The target is where the kernel would put it, ".." after a link included;
    // only `from` is gated.
    auto resolved = change_target(to, places);
    if (!resolved) return std::move(resolved).error();
    const std::optional<std::string> target =
        resolved->path.empty() || resolved->place == Place::Relative
            ? std::nullopt
            : std::optional<std::string>(resolved->path);
    if (!target || *target == "/")
        return Error::invalid_input(std::string(to) + ": not a usable target")
            .with_code(wincode::INVALID_PARAMETER);
    const std::string dst_name = target->substr(target->rfind('/') + 1);
    UniqueFd dst(open_dir_path(folder_of(*target)));
    if (!dst.valid()) return posix::path_error(errno, *target);
    return posix::rename_at_new(src->fd.get(), src->name, src->clean, dst.get(), dst_name, *target);
}

Result<posix::GatedParent> posix::open_gated_parent(std::string_view path,
                                                    const GuardedPlaces& places) {
    auto p = open_parent(path, places);
    if (!p) return std::move(p).error();
    return GatedParent{std::move(p->fd), std::move(p->clean), std::move(p->name)};
}

Status posix::rename_at_new(int from_dir, const std::string& from_name,
                            const std::string& from_shown, int to_dir, const std::string& to_name,
                            const std::string& to_shown) {
    guard("rename", from_dir, from_name, from_shown);
    guard("rename", to_dir, to_name, to_shown);
    if (::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    const int err = errno;
    if (err != EINVAL && err != ENOSYS)
        return error_from_errno(err, from_shown + " -> " + to_shown);
    // A file system without RENAME_NOREPLACE: a file can still move without
    // replacing anything as a new link and the removal of the old one.
    struct stat st;
    if (::fstatat(from_dir, from_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return posix::path_error(errno, from_shown);
    if (S_ISDIR(st.st_mode))
        return Error::unsupported(from_shown + ": this file system cannot rename a folder safely");
    if (::linkat(from_dir, from_name.c_str(), to_dir, to_name.c_str(), 0) != 0)
        return error_from_errno(errno, from_shown + " -> " + to_shown);
    if (::unlinkat(from_dir, from_name.c_str(), 0) != 0) return error_from_errno(errno, from_shown);
    return {};
}

}  // namespace qmk::platform
