// Removing and renaming on Linux: openat(O_NOFOLLOW|O_DIRECTORY) from the
// nearest folder a descent holds (the tree's root at first), identities
// checked at each step, unlinkat relative to the folder's descriptor,
// renameat2(RENAME_NOREPLACE); and where a held folder lies now.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/error.hpp"
#include "platform/places_internal.hpp"
#include "platform/posixutil.hpp"
#include "platform/remove.hpp"
#include "platform/thread.hpp"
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
        return refusal_error(path, target->place);
    if (is_refused(target->place)) return refusal_error(target->path, target->place);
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
    if (is_refused(place)) return refusal_error(p.clean, place);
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

// A thread's folders on the way up to the nearest one held, and down from one to another.
struct Chain {
    std::vector<uint32_t> folders;
};
struct Way {
    std::vector<uint32_t> folders;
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
// What the listing saw of it, or else a look at it now.
int entry_refusal(int fd, const ListedEntry& e, const struct statx& dir_sx, uid_t me) {
    if (e.kind == EntryKind::Mount) return EBUSY;
    RemovalBars bars;
    if (e.seen) {
        bars = *e.seen;
    } else {
        struct statx sx;
        if (::statx(fd, e.name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_UID, &sx) != 0)
            return errno;
        bars = {sx.stx_uid, (sx.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0,
                is_mount_root(sx)};
    }
    if (bars.pinned) return EPERM;
    if (bars.mounted) return EBUSY;
    // A sticky folder lets only the owners (and root) remove an entry.
    if ((dir_sx.stx_mode & S_ISVTX) && me != 0 && me != dir_sx.stx_uid && me != bars.uid)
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

namespace {

// A run is let through on what was made sure of fewer than this many
// entries before it...
constexpr uint64_t SURE_FOR = 2 * RUN;
// ... or after this many steps up at most to a folder that was.
constexpr size_t CLIMB = 8;

// The length of the kernel's path of folder `f` of the listing, below a root
// at `root` (empty: past PATH_MAX), while it is shorter than PATH_MAX;
// PATH_MAX when it is not.
size_t path_length(const TreeListing& l, uint32_t f, const std::string& root) {
    if (root.empty()) return PATH_MAX;
    size_t length = root.size();
    for (uint32_t x = f; x != 0 && length < PATH_MAX; x = l.folders[x].parent)
        length += 1 + l.folders[x].name.size();
    return std::min<size_t>(length, PATH_MAX);
}

}  // namespace

// Where a tree lay when it was opened, and the places of its folders its
// removal made sure of since: for each folder, the count of entries checked
// in the tree (`checked`) when it was last made sure of, or that of the
// folder above it when it was reached from there by name (0: never). A
// folder made sure of fewer than SURE_FOR entries ago stands for every folder
// above it, so a run needs at most a few steps up to such a folder, and a
// deep chain with a file at each level is not walked whole at every level; a
// folder moved is seen at the latest SURE_FOR entries (and the runs on their
// way) later.
struct TreePlace {
    // Past PATH_MAX: the identities of the folders above the root, its own
    // folder first, up to the first one the kernel can name, and that one's path.
    std::vector<std::pair<uint64_t, uint64_t>> above;
    std::string anchor;
    std::atomic<uint64_t> checked{1};
    std::mutex lock;  // to make `sure`
    std::atomic<std::atomic<uint64_t>*> sure{nullptr};
    size_t folders = 0;  // the size of `sure`
    std::unique_ptr<std::atomic<uint64_t>[]> owned;

    // The count of each folder, made for `n` folders at the first call.
    std::atomic<uint64_t>* counts(size_t n) {
        if (auto* c = sure.load(std::memory_order_acquire)) return c;
        std::lock_guard hold(lock);
        if (!owned) {
            owned.reset(new std::atomic<uint64_t>[n]);
            for (size_t i = 0; i < n; ++i) owned[i].store(0, std::memory_order_relaxed);
            folders = n;
            sure.store(owned.get(), std::memory_order_release);
        }
        return owned.get();
    }
    // When folder `x` was made sure of, if fewer than SURE_FOR entries before
    // `now`; else 0.
    uint64_t since(uint32_t x, uint64_t now) const {
        std::atomic<uint64_t>* const c = sure.load(std::memory_order_acquire);
        if (!c || x >= folders) return 0;
        const uint64_t at = c[x].load(std::memory_order_relaxed);
        return at != 0 && now - at < SURE_FOR ? at : 0;
    }
    void mark(uint32_t x, uint64_t at) {
        std::atomic<uint64_t>* const c = sure.load(std::memory_order_acquire);
        if (c && x < folders && c[x].load(std::memory_order_relaxed) < at)
            c[x].store(at, std::memory_order_relaxed);
    }
    // Folder `c` was just reached from its folder `p` by its name and found to
    // be the folder listed: when `p` was made sure of a moment ago, so is `c`.
    void stepped(uint32_t p, uint32_t c) {
        if (const uint64_t at = since(p, checked.load(std::memory_order_relaxed))) mark(c, at);
    }
};

Result<intptr_t> RemovalTree::reach(const TreeListing& l, uint32_t f, Descent& d) const {
    if (f == 0) {
        d.cut_below(0);
        return root_fd_;
    }
    // Up from `f` to the nearest folder held (or the root); everything held
    // below that one lies off the way down and goes.
    std::vector<uint32_t>& chain = thread_owned<Chain>().folders;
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
        if (place_) place_->stepped(l.folders[*it].parent, *it);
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
    // The folder is made sure of here, once for the runs of its entries that
    // follow, unless the way down to it did so lately enough to stand for
    // them too: past PATH_MAX from the deepest folder held on the way whose
    // path the kernel can still give.
    if (place_) {
        TreePlace& place = *place_;
        place.counts(l.folders.size());
        const uint64_t now = place.checked.load(std::memory_order_relaxed);
        const uint64_t since = place.since(folder, now);
        if (since == 0 || now - since >= SURE_FOR - RUN) {
            uint32_t from = 0;
            intptr_t from_fd = -1;
            if (!kernel_root_.empty() && path_length(l, folder, kernel_root_) >= PATH_MAX) {
                size_t length = kernel_root_.size();
                for (uint32_t x = folder; x != 0; x = l.folders[x].parent)
                    length += 1 + l.folders[x].name.size();
                for (uint32_t x = folder, depth = d.depth_of(l, folder); x != 0 && from_fd == -1;
                     length -= 1 + l.folders[x].name.size(), x = l.folders[x].parent, --depth) {
                    from = x;
                    if (length < PATH_MAX) from_fd = d.held_fd(x, depth);
                }
            }
            if (whole_way_in_place(l, folder, *fd, from, from_fd)) place.mark(folder, now);
        }
    }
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
    if (is_mount_root(sx)) return refusal_error(clean, Place::MountPoint);
    r.dev = dev_of(sx);
    r.ino = sx.stx_ino;
    return r;
}

// The walk up from a root past PATH_MAX gives up past this many folders.
constexpr size_t MAX_ABOVE = size_t{1} << 20;

// Where a tree just opened lies: the kernel's path of its root `root` in
// `path`, or past PATH_MAX the folders above it from its folder `parent` up
// to the first one the kernel can name (`TreePlace::above` and `anchor`).
void take_down_where(int root, int parent, std::string& path, TreePlace& place) {
    path = kernel_fd_path(root);
    if (!path.empty() || errno != ENAMETOOLONG) return;
    UniqueFd held;
    int cur = parent;
    struct stat st;
    if (::fstat(cur, &st) != 0) return;
    while (place.above.size() < MAX_ABOVE) {
        place.above.emplace_back(st.st_dev, st.st_ino);
        std::string kernel = kernel_fd_path(cur);
        if (!kernel.empty()) {
            place.anchor = std::move(kernel);
            return;
        }
        UniqueFd up(::openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!up.valid() || ::fstat(up.get(), &st) != 0) return;
        held = std::move(up);
        cur = held.get();
    }
}

// Whether `kernel`, the kernel's path of folder `f` of the listing, is where
// the listing found it: `root` (the root's path when the tree was opened)
// followed by the names on the way down.
bool at_listed_path(const TreeListing& l, uint32_t f, std::string_view kernel,
                    const std::string& root) {
    for (uint32_t x = f; x != 0; x = l.folders[x].parent) {
        const std::string& name = l.folders[x].name;
        if (kernel.size() < name.size() + 1 || kernel.substr(kernel.size() - name.size()) != name ||
            kernel[kernel.size() - name.size() - 1] != '/')
            return false;
        kernel.remove_suffix(name.size() + 1);
    }
    return !root.empty() && kernel == (root == "/" ? std::string_view() : std::string_view(root));
}

// Whether the folders above the root `root` (past PATH_MAX) are still those
// the tree was opened with, the last of them still at the anchor's path.
bool above_in_place(int root, const TreePlace& place) {
    if (place.anchor.empty()) return false;
    UniqueFd held;
    int cur = root;
    for (const auto& [dev, ino] : place.above) {
        UniqueFd up(::openat(cur, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        if (!up.valid() || ::fstat(up.get(), &st) != 0 || st.st_dev != dev || st.st_ino != ino)
            return false;
        held = std::move(up);
        cur = held.get();
    }
    return kernel_fd_path(cur) == place.anchor;
}

bool is(const struct stat& st, const ListedFolder& f) {
    return st.st_dev == f.dev && st.st_ino == f.ino;
}

// Opens `path`, relative to the folder `dir`, as the kernel resolves it
// without following any link or leaving the mount.
int open_beneath(int dir, const std::string& path) {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    return static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
}

// Whether the names of the listing lead from folder `from` (opened as
// `start`) down to folder `f`: resolved in pieces shorter than PATH_MAX, none
// through a link. Nothing when that cannot be told (no descriptor free, no openat2).
std::optional<bool> names_lead_to(const TreeListing& l, uint32_t f, uint32_t from, int start) {
    std::vector<uint32_t>& way = thread_owned<Way>().folders;
    way.clear();
    for (uint32_t x = f; x != from; x = l.folders[x].parent) way.push_back(x);
    UniqueFd held;
    int cur = start;
    std::string piece;
    for (size_t i = way.size(); i-- > 0;) {
        const std::string& name = l.folders[way[i]].name;
        if (!piece.empty()) piece += '/';
        piece += name;
        const bool last = i == 0;
        if (!last && piece.size() + 1 + l.folders[way[i - 1]].name.size() < PATH_MAX) continue;
        UniqueFd next(open_beneath(cur, piece));
        if (!next.valid()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOSYS) return std::nullopt;
            return false;
        }
        struct stat st;
        if (::fstat(next.get(), &st) != 0 || !is(st, l.folders[way[i]])) return false;
        held = std::move(next);
        cur = held.get();
        piece.clear();
    }
    return true;
}

// Whether folder `x` of the listing, seen from the folder `from` by `up`
// ("..", "../.." ...), is the folder the listing saw there.
bool up_is(int from, const std::string& up, const ListedFolder& x) {
    struct stat st;
    return ::fstatat(from, up.c_str(), &st, 0) == 0 && is(st, x);
}

}  // namespace

Result<RemovalTree> RemovalTree::open(std::string_view root, TreeListing& listing) {
    std::shared_ptr<Watch> watch = start_watch();
    const GuardedPlaces given = guarded_places();
    auto parent = open_parent(root, given);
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
    // The places as the gate judged the tree against them (a session's may
    // have been read again meanwhile).
    t.watch_where(live_places(given, false), true);
    listing.folders.assign(1, ListedFolder{0, {}, t.dev_, opened->ino});
    listing.entries.clear();
    return t;
}

void RemovalTree::watch_where(const GuardedPlaces& places, bool gated) {
    opened(places, gated);
    place_ = std::make_shared<TreePlace>();
    take_down_where(static_cast<int>(root_fd_), static_cast<int>(parent_fd_), kernel_root_,
                    *place_);
}

bool RemovalTree::in_place(const TreeListing& l, uint32_t f, intptr_t held, size_t entries) const {
    if (!place_) return true;
    TreePlace& place = *place_;
    const uint64_t now = place.checked.fetch_add(entries, std::memory_order_relaxed) + entries;
    place.counts(l.folders.size());
    uint64_t since = place.since(f, now);
    if (since != 0) return true;
    // Up from the folder by name ("..", "../.." ...: no descriptor), each
    // folder the one the listing saw, to one made sure of a moment ago.
    const int fd = posix::as_fd(held);
    uint32_t x = f;
    std::string up;
    for (size_t steps = 0; since == 0 && x != 0 && steps < CLIMB; ++steps) {
        up += up.empty() ? ".." : "/..";
        if (!up_is(fd, up, l.folders[l.folders[x].parent])) return false;
        x = l.folders[x].parent;
        since = place.since(x, now);
    }
    if (since == 0) {
        // None near: the whole way.
        if (!whole_way_in_place(l, f, held)) return false;
        since = now;
        place.mark(x, now);
    }
    for (uint32_t y = f; y != x; y = l.folders[y].parent) place.mark(y, since);
    return true;
}

bool RemovalTree::whole_way_in_place(const TreeListing& l, uint32_t f, intptr_t held, uint32_t from,
                                     intptr_t from_fd) const {
    const int fd = posix::as_fd(held);
    // Its kernel's path, when it is short enough to be had: the root's when
    // the tree was opened and the names down from it.
    if (path_length(l, f, kernel_root_) < PATH_MAX) {
        const std::string kernel = kernel_fd_path(fd);
        return !kernel.empty() && at_listed_path(l, f, kernel, kernel_root_);
    }
    // Past PATH_MAX: a folder above it (or the root) where it was, and the
    // listed names from there leading to it.
    int start = from_fd == -1 ? static_cast<int>(root_fd_) : posix::as_fd(from_fd);
    if (from_fd == -1) from = 0;
    const bool start_in_place = from == 0
                                    ? (kernel_root_.empty() ? above_in_place(start, *place_)
                                                            : kernel_fd_path(start) == kernel_root_)
                                    : at_listed_path(l, from, kernel_fd_path(start), kernel_root_);
    if (!start_in_place) return false;
    if (auto led = names_lead_to(l, f, from, start)) return *led;
    // No descriptor to spare: the folders above it asked by name from the
    // folder itself, up to the one made sure of.
    std::string up;
    for (uint32_t x = f; x != from; x = l.folders[x].parent) {
        up += up.empty() ? ".." : "/..";
        if (up.size() >= PATH_MAX || !up_is(fd, up, l.folders[l.folders[x].parent])) return false;
    }
    return true;
}

Place RemovalTree::moved_place(intptr_t held) {
    const int fd = posix::as_fd(held);
    struct stat st;
    if (::fstat(fd, &st) != 0) return Place::Unknown;
    // A folder removed meanwhile holds nothing any more.
    if (st.st_nlink == 0) return Place::None;
    UniqueFd up(::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid()) return Place::Unknown;
    // Its name in the folder it lies in now: the last of the kernel's path of
    // it when that leads back to it, else the folder's listing is searched.
    const std::string kernel = kernel_fd_path(fd);
    std::string name;
    if (!kernel.empty() && kernel.front() == '/') {
        name = kernel.substr(kernel.rfind('/') + 1);
        struct stat named;
        if (name.empty() || ::fstatat(up.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_dev != st.st_dev || named.st_ino != st.st_ino)
            name.clear();
    }
    if (name.empty()) name = posix::listed_name(up.get(), st.st_dev, st.st_ino);
    if (name.empty()) return Place::Unknown;
    const std::string clean = !kernel.empty() && kernel.front() == '/' ? kernel : "/" + name;
    return identity_place(guarded_places(), up.get(), name, clean);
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
    ListBuffer& buf = thread_owned<ListBuffer>();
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
            constexpr unsigned MASK =
                STATX_TYPE | STATX_SIZE | STATX_INO | STATX_NLINK | STATX_MTIME;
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
                if (sx.stx_mask & STATX_MTIME)
                    e.mtime_ns = sx.stx_mtime.tv_sec * 1'000'000'000LL + sx.stx_mtime.tv_nsec;
                e.kind = type == S_IFLNK ? EntryKind::Link
                         : mount         ? EntryKind::Mount
                                         : EntryKind::File;
            }
            listing.entries.push_back(std::move(e));
        }
    }
}

namespace {

// What became of a file to unlink under a lease before its unlink.
enum class Lease { Taken, Unleasable, NotOwner, Held, Replaced, Changed, Failed };

// Why no lease could be had on a file of the user `owner`, by the errno `err` of its open or
// of the lease: the right to one is the owner's (or a process's allowed CAP_LEASE), and a
// process of another user may have the file open unseen; any other refusal (EINVAL or
// ENOTSUP of a file system without leases, leases turned off) tells of no such opener.
Lease not_granted(int err, uid_t owner) {
    return (err == EACCES || err == EPERM) && owner != ::geteuid() ? Lease::NotOwner
                                                                   : Lease::Unleasable;
}

// Takes a write lease on the regular file `fd` just opened (invalid: its open failed, errno
// tells why) of the user `owner`.
Lease lease_opened(const UniqueFd& fd, uid_t owner) {
    // EWOULDBLOCK: another process holds a lease on it, and so has it open.
    if (!fd.valid()) return errno == EWOULDBLOCK ? Lease::Held : not_granted(errno, owner);
    const int taken = posix::take_write_lease(fd.get());
    if (taken == EAGAIN) return Lease::Held;
    return taken == 0 ? Lease::Taken : not_granted(taken, owner);
}

constexpr int LEASE_OPEN = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Whether `st` is the file `e` as listed: the same identity (`dev` and `ino`, those of the
// layer's file beneath an overlay), and the same modification time and size where the
// listing gives them (the change time would not do: the removal of another name of the file
// moves it).
Lease as_listed(const struct stat& st, const ListedEntry& e, uint64_t dev, uint64_t ino) {
    if (st.st_dev != dev || st.st_ino != ino) return Lease::Replaced;
    if (e.mtime_ns != 0 &&
        (st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec != e.mtime_ns ||
         static_cast<uint64_t>(st.st_size) != e.size))
        return Lease::Changed;
    return Lease::Taken;
}

// Makes sure the regular file `e` of the folder `dir` is the file listed, takes a write lease
// on it (`fd` holds it) and makes sure again: on the file itself, or on `under`, the layer's
// file beneath it when it lies on an overlay. A lease `leases` holds on the file is taken over
// instead. `err` gets the errno of a failure, `links` the file's number of names once a lease
// stands.
Lease lease_listed(int dir, const ListedEntry& e, const std::optional<Beneath::Entry>& under,
                   HeldLeases* leases, UniqueFd& fd, int& err, nlink_t& links) {
    struct stat st;
    if (const intptr_t held = !under && leases ? leases->take(e.dev, e.ino) : -1; held >= 0) {
        // Standing since the file was found free: whoever opened it since waits for it, as the
        // look at the lease before each unlink tells. The name must still be the file, as
        // listed.
        fd.reset(posix::as_fd(held));
        Lease now = Lease::Failed;
        if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            err = errno;
        } else {
            now = as_listed(st, e, e.dev, e.ino);
            links = st.st_nlink;
        }
        if (now != Lease::Taken) (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
        return now;
    }
    // A device or a FIFO put in the file's place since the listing is never opened: an open
    // of one can act (a FIFO's writer let go, a device started).
    if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
        return Lease::Failed;
    }
    if (const Lease l = as_listed(st, e, e.dev, e.ino); l != Lease::Taken) return l;
    if (!S_ISREG(st.st_mode)) return Lease::Unleasable;
    if (!under) {
        fd.reset(::openat(dir, e.name.c_str(), LEASE_OPEN));
    } else {
        // Never the overlay's file as well: opening it opens this one, which breaks the lease.
        const posix::AtPath at(under->path);
        if (at.valid()) fd.reset(::openat(at.dir(), at.name(), LEASE_OPEN));
    }
    const Lease lease = lease_opened(fd, st.st_uid);
    if (!fd.valid()) return lease;
    // Looked at again once the lease stands (or was refused): another file may have taken the
    // name since the look above, or a writer may have had the file and let go before the
    // lease. Only the file listed, as listed, goes, with a lease or without one; a file
    // somebody holds is held, written since or not.
    const Lease now =
        ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)
            ? Lease::Replaced
            : as_listed(st, e, under ? under->dev : e.dev, under ? under->ino : e.ino);
    links = st.st_nlink;
    if (now == Lease::Taken || (now == Lease::Changed && lease == Lease::Held)) return lease;
    if (lease == Lease::Taken) (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    return now;
}

// Why a file with the path `shown` stays when `lease_listed` answered `l` (not `Taken` nor
// `Unleasable`) with the errno `err`.
Error lease_refusal(Lease l, int err, const std::string& shown) {
    switch (l) {
        case Lease::NotOwner:
            return not_leased_error(shown);
        case Lease::Held:
            return Error::io(shown + ": open elsewhere").with_code(wincode::SHARING_VIOLATION);
        case Lease::Replaced:
            return Error::io(shown + ": no longer the file that was listed")
                .with_code(wincode::PATH_NOT_FOUND);
        case Lease::Changed:
            return Error::io(shown + ": changed since it was listed")
                .with_code(wincode::PATH_NOT_FOUND);
        default:
            return posix::path_error(err, shown);
    }
}

// A lease dropped on the way out, not by the close alone: a child forked meanwhile shares the
// open file, and the lease would stand as long as the child keeps it, an opener of the file
// waiting. Not once the file's last name is gone (its names counted once the lease stood; a
// file beneath an overlay keeps its name in a lower layer): nobody can open it any more, and
// the close drops it.
struct LeaseDrop {
    int fd;
    bool armed = true;
    ~LeaseDrop() {
        if (armed) (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
};

// The errors of a file whose lease an opener is waiting for, or broke as its last name went.
Error opened_elsewhere(const std::string& shown) {
    return Error::io(shown + ": opened elsewhere").with_code(wincode::SHARING_VIOLATION);
}
Error opened_as_removed(const std::string& shown) {
    return Error::io(shown + ": opened as it was removed").with_code(wincode::LOCK_VIOLATION);
}

// Unlinks the regular file `e` of the folder `dir` under a write lease held across the unlink
// (`Unlink::Leased`), calling `guard()` just before; `shown()` is its path for an error.
template <class Guard, class Shown>
Status unlink_leased(int dir, const ListedEntry& e, const std::optional<Beneath::Entry>& under,
                     HeldLeases* leases, Guard&& guard, Shown&& shown) {
    UniqueFd fd;
    int err = 0;
    nlink_t links = 0;
    const Lease lease = lease_listed(dir, e, under, leases, fd, err, links);
    if (lease == Lease::Unleasable) {
        fd.reset();
        guard();
        if (::unlinkat(dir, e.name.c_str(), 0) != 0) return posix::path_error(errno, shown());
        return {};
    }
    if (lease != Lease::Taken) return lease_refusal(lease, err, shown());
    LeaseDrop drop{fd.get()};
    guard();
    // Whoever opens the file from now on waits for the lease. One that came since it was
    // taken is waiting already, and would find the file gone: it stays, and the opener has it.
    if (::fcntl(fd.get(), F_GETLEASE) != F_WRLCK) return opened_elsewhere(shown());
    if (::unlinkat(dir, e.name.c_str(), 0) != 0) return posix::path_error(errno, shown());
    // An opener that found the name before it went, and began to open the file since, holds
    // it now: the lease can no longer be had (the look above does not see one that has not
    // reached the lease yet).
    if (::fcntl(fd.get(), F_SETLEASE, F_WRLCK) != 0) return opened_as_removed(shown());
    drop.armed = links != 1 || under.has_value();
    return {};
}

// Leased removals of files listed with more than one name (or an unknown count) take turns
// with the other names of their file, in the whole process: two names of one file leased at
// once on two threads would each find the other's descriptor an opener, and both would stay
// as held. A turn belongs to the file the lease is taken on (by its identity; files that share
// a turn only wait for each other), so the names of many files go on many threads at once. A
// file with one name needs no turn.
std::array<std::mutex, 256> g_turns;

std::mutex& turn_of(uint64_t dev, uint64_t ino) {
    const uint64_t mixed = (ino ^ (dev << 40) ^ (dev >> 24)) * 0x9E3779B97F4A7C15ULL;
    return g_turns[mixed >> 56];
}

}  // namespace

void RemovalTree::remove_entries(const Result<HeldFolder>& dir, const TreeListing& listing,
                                 size_t first, size_t last, const Proceed& proceed,
                                 const Done& done, Unlink how, const Beneath* beneath,
                                 HeldLeases* leases) const {
    if (beneath && !beneath->any()) beneath = nullptr;
    each_entry(dir, first, last, proceed, done, STOPPED, [&](intptr_t held, size_t i) {
        const int fd = static_cast<int>(held);
        const ListedEntry& e = listing.entries[i];
        auto shown = [&] { return entry_path(listing, i); };
        auto guard = [&] { guard_in_tree("remove", fd, e.name, shown); };
        if (how == Unlink::Leased && e.kind == EntryKind::File) {
            std::optional<Beneath::Entry> under;
            if (beneath) under = beneath->entry(shown().substr(root_.size() + 1));
            Status gone;
            {
                std::unique_lock<std::mutex> turn;
                if (e.nlink != 1)
                    turn = std::unique_lock(under ? turn_of(under->dev, under->ino)
                                                  : turn_of(e.dev, e.ino));
                gone = unlink_leased(fd, e, under, leases, guard, shown);
            }
            done(i, gone);
            return;
        }
        guard();
        const int flags = e.kind == EntryKind::Mount ? AT_REMOVEDIR : 0;
        if (::unlinkat(fd, e.name.c_str(), flags) == 0) {
            done(i, Status{});
        } else {
            done(i, posix::path_error(errno, entry_path(listing, i)));
        }
    });
}

namespace {

// The names of one file as `RemovalTree::remove_names` takes them: each one's folder (held
// open), its entry of the listing, and its path for a message.
struct FileNames {
    const RemovalTree& tree;
    const TreeListing& listing;
    std::span<const NameIn> names;
    std::vector<int> dirs;

    size_t size() const { return names.size(); }
    const ListedEntry& entry(size_t k) const { return listing.entries[names[k].entry]; }
    const char* name(size_t k) const { return entry(k).name.c_str(); }
    std::string shown(size_t k) const { return tree.entry_path(listing, names[k].entry); }
    // Every name kept for one cause, `why`: told of the name `culprit` first.
    void keep(size_t culprit, const Error& why, const RemovalTree::Done& done) const {
        done(names[culprit].entry, why);
        for (size_t k = 0; k < size(); ++k)
            if (k != culprit) done(names[k].entry, why);
    }
    // The names from `k` on kept for one cause, `why`.
    void keep_from(size_t k, const Error& why, const RemovalTree::Done& done) const {
        for (; k < size(); ++k) done(names[k].entry, why);
    }
};

// Whether the names after the first are each still the file `lead` listed, as listed (the
// first was looked at as its lease was taken); the first that is not, and why.
std::optional<std::pair<size_t, Error>> others_not_as_listed(const FileNames& f,
                                                             const ListedEntry& lead) {
    for (size_t k = 1; k < f.size(); ++k) {
        struct stat st;
        int err = 0;
        const Lease now = ::fstatat(f.dirs[k], f.name(k), &st, AT_SYMLINK_NOFOLLOW) != 0
                              ? (err = errno, Lease::Failed)
                              : as_listed(st, f.entry(k), lead.dev, lead.ino);
        if (now != Lease::Taken) return std::pair(k, lease_refusal(now, err, f.shown(k)));
    }
    return std::nullopt;
}

// Unlinks the names of `f`, found as listed, one after the other, under the lease held by
// `fd` on the file `lead` of `links` names when `leased`: before each goes, the lease is looked
// at (an opener waiting for it keeps the names not gone yet) and the name found still to be
// the file; once the last is gone, the lease is asked for again (an opener that began as it
// went has the file). `drop` is disarmed when no name of the file is left.
void unlink_in_turn(const FileNames& f, const ListedEntry& lead, int fd, bool leased, nlink_t links,
                    LeaseDrop& drop, const RemovalTree::Done& done) {
    const size_t last = f.size() - 1;
    size_t gone = 0;
    bool last_gone = false;
    for (size_t k = 0; k <= last; ++k) {
        guard_in_tree("remove", f.dirs[k], f.name(k), [&] { return f.shown(k); });
        if (leased && ::fcntl(fd, F_GETLEASE) != F_WRLCK)
            return f.keep_from(k, opened_elsewhere(f.shown(k)), done);
        // Looked at once more right before it goes, the first name too (the others were
        // looked at since its lease was taken): a rename over it since brought another file,
        // which stays, and so do the names not gone yet.
        if (struct stat st; ::fstatat(f.dirs[k], f.name(k), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                            st.st_dev != lead.dev || st.st_ino != lead.ino)
            return f.keep_from(k, lease_refusal(Lease::Replaced, 0, f.shown(k)), done);
        if (::unlinkat(f.dirs[k], f.name(k), 0) != 0) {
            done(f.names[k].entry, posix::path_error(errno, f.shown(k)));
            continue;
        }
        ++gone;
        last_gone = k == last;
        if (!last_gone) done(f.names[k].entry, Status{});
    }
    if (!last_gone) return;
    if (leased && ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0)
        return done(f.names[last].entry, opened_as_removed(f.shown(last)));
    drop.armed = leased && !(gone == f.size() && links == gone);
    done(f.names[last].entry, Status{});
}

}  // namespace

void RemovalTree::remove_names(std::span<const NameIn> names, const TreeListing& listing,
                               const Proceed& proceed, const Done& done, Unlink how,
                               HeldLeases* leases) const {
    if (names.empty()) return;
    FileNames f{*this, listing, names, {}};
    // Every name asked before any goes: one skipped, or in a folder not reached, keeps all.
    bool go = true;
    for (const NameIn& n : names) go = proceed(n.entry) && go;
    if (!go) return f.keep(0, Error::cancelled(STOPPED), done);
    for (size_t k = 0; k < names.size(); ++k) {
        if (!*names[k].dir) return f.keep(k, names[k].dir->error(), done);
        f.dirs.push_back(static_cast<int>((*names[k].dir)->fd_));
    }
    const ListedEntry& lead = f.entry(0);
    if (how != Unlink::Leased) {
        LeaseDrop none{-1, false};
        return unlink_in_turn(f, lead, -1, false, 0, none, done);
    }
    // One turn with any other removal of a name of this file in the process.
    std::lock_guard turn(turn_of(lead.dev, lead.ino));
    UniqueFd fd;
    int err = 0;
    nlink_t links = 0;
    const Lease lease = lease_listed(f.dirs[0], lead, std::nullopt, leases, fd, err, links);
    if (lease == Lease::NotOwner) {
        for (size_t k = 0; k < names.size(); ++k)
            done(names[k].entry, not_leased_error(f.shown(k)));
        return;
    }
    if (lease != Lease::Taken && lease != Lease::Unleasable)
        return f.keep(0, lease_refusal(lease, err, f.shown(0)), done);
    const bool leased = lease == Lease::Taken;
    if (!leased) fd.reset();
    LeaseDrop drop{fd.get(), leased};
    if (auto other = others_not_as_listed(f, lead))
        return f.keep(other->first, other->second, done);
    unlink_in_turn(f, lead, fd.get(), leased, links, drop, done);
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

Status may_change_entries(std::string_view folder) {
    const std::string path(folder);
    const posix::UniqueFd fd(posix::open_dir_path(path));
    if (!fd.valid()) return posix::path_error(errno, path);
    struct statx sx {};
    if (const int err = folder_refusal(fd.get(), sx); err != 0) return posix::path_error(err, path);
    return {};
}

Status remove_trash_entry(std::string_view trash_dir, std::string_view sub, std::string_view name) {
    auto clean = clean_path(trash_dir, true);
    if (!clean) return refusal_error(trash_dir, trash_dir.empty() ? Place::Empty : Place::Relative);
    if ((sub != "files" && sub != "info") || name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string_view::npos)
        return Error::invalid_input(*clean + ": no entry of a Trash: " + std::string(sub) + "/" +
                                    std::string(name));
    const auto not_trash = [&](const std::string& dir) {
        return Error::invalid_input(dir + ": not a Trash folder").with_code(wincode::ACCESS_DENIED);
    };
    // Only the Trash folder itself of its own file system: not a folder
    // inside one, and not a folder that merely carries a Trash's name. The
    // gate knows a Trash place (at the top of a mount or of a btrfs
    // subvolume, or the home Trash), and the folder must be the very one
    // the Trash of its place is.
    const auto is_trash_place = [](Place p) { return p == Place::Trash; };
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
    // No gate judges a Trash's own entry, but its removal is watched as any other's.
    t.watch_where(guarded_places(), false);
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
    if (auto refused = placeholder_refusal(from_dir, from_name, from_shown)) return *refused;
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

Status posix::exchange_at(int dir, const std::string& dir_shown, const std::string& a,
                          const std::string& b) {
    const std::string a_shown = join(dir_shown, a);
    const std::string b_shown = join(dir_shown, b);
    for (const auto& [name, shown] : {std::pair(&a, &a_shown), std::pair(&b, &b_shown)})
        if (auto refused = placeholder_refusal(dir, *name, *shown)) return *refused;
    guard("rename", dir, a, a_shown);
    guard("rename", dir, b, b_shown);
    if (::renameat2(dir, a.c_str(), dir, b.c_str(), RENAME_EXCHANGE) == 0) return {};
    const int err = errno;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)
        return Error::unsupported(dir_shown + ": this file system cannot exchange two names");
    return error_from_errno(err, a_shown + " <-> " + b_shown);
}

Status posix::remove_link_at(int dir, const std::string& dir_shown, const std::string& name) {
    const std::string shown = join(dir_shown, name);
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return posix::path_error(errno, shown);
    if (!S_ISLNK(st.st_mode))
        return Error::io(shown + ": not a link").with_code(wincode::ACCESS_DENIED);
    guard("remove", dir, name, shown);
    if (::unlinkat(dir, name.c_str(), 0) != 0) return posix::path_error(errno, shown);
    return {};
}

}  // namespace qmk::platform
