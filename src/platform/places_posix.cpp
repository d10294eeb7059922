// Guarded places on Linux: the fixed table, the mount table of this process,
// the home folders, the Trash folders and the program's own folder; their
// identities, and those of the folders the mounts show; the walk up from a
// folder that finds the paths it is known by; and the kernel's resolution of
// a path handed to a change.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/mounttable.hpp"
#include "platform/pathtext.hpp"
#include "platform/places_internal.hpp"
#include "platform/posixutil.hpp"
#include "platform/userdirs.hpp"

namespace qmk::platform {
namespace {

using posix::fd_path;
using posix::folder_of;
using posix::open_dir_path;
using posix::UniqueFd;

// The walk up gives up past this many folders, and the gate then refuses: far
// deeper than any chain met in use, and a bound on what one walk holds.
constexpr size_t MAX_DEPTH = size_t{1} << 18;

void add_clean(std::vector<std::string>& list, std::string_view path) {
    auto c = clean_path(path, true);
    if (c) list.push_back(std::move(*c));
}

std::optional<std::string> own_folder() {
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return folder_of(buf);
}

// Asked of a mount point or a layer of an overlay: no automount set off, and
// what the system has cached where it can answer from it (a network mount
// that no longer answers is not waited for).
constexpr int QUIET = AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;

using posix::device_of;

// An overlay's layer as the kernel resolves the path the table gives (links
// and ".." followed, as when the overlay was mounted): its identity and the
// kernel's path of it. Nothing when it cannot be opened.
std::optional<PlaceId> resolved_layer(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct statx sx;
    if (!fd.valid() || ::statx(fd.get(), "", AT_EMPTY_PATH | QUIET, STATX_INO, &sx) != 0)
        return std::nullopt;
    return PlaceId{device_of(sx), sx.stx_ino, posix::kernel_fd_path(fd.get())};
}

// The mount table, each overlay's upper layer where the kernel resolves it,
// and the folders the mounts show, by identity (`MachinePlaces::shown`).
void read_mounts(MachinePlaces& m) {
    m.mount_table = read_mount_table();
    m.shown.clear();
    for (MountView& v : m.mount_table) {
        // The root of the mount: what its mount point leads to, as long as that is
        // this mount (not one mounted over it since).
        struct statx sx;
        if (::statx(AT_FDCWD, v.point.c_str(), AT_SYMLINK_NOFOLLOW | QUIET,
                    STATX_INO | STATX_MNT_ID, &sx) == 0 &&
            (!(sx.stx_mask & STATX_MNT_ID) || sx.stx_mnt_id == v.id))
            m.shown.push_back(PlaceId{device_of(sx), sx.stx_ino, v.point});
        if (v.type != "overlay") continue;
        if (!v.upper.empty()) {
            // Judged where the kernel finds it; as the text reads only when it finds nothing.
            auto upper = resolved_layer(v.upper);
            auto clean = clean_path(upper ? upper->path : v.upper, true);
            v.upper = clean.value_or(std::string());
            if (upper) m.shown.push_back(PlaceId{upper->dev, upper->ino, v.point});
        }
        for (const std::string& lower : v.lowers) {
            if (auto layer = resolved_layer(lower))
                m.shown.push_back(PlaceId{layer->dev, layer->ino, v.point});
        }
    }
    std::sort(m.shown.begin(), m.shown.end(), [](const PlaceId& a, const PlaceId& b) {
        return std::tie(a.dev, a.ino, a.path) < std::tie(b.dev, b.ino, b.path);
    });
}

}  // namespace

GuardedPlaces guarded_places() {
    if (GateSession::State* session = gate_session()) return session_places(*session);
    GuardedPlaces g;
    auto machine = std::make_shared<MachinePlaces>();
    g.posix = true;
    read_mounts(*machine);
    for (const MountView& m : machine->mount_table) g.mounts.push_back(m.point);
    for (const char* s : {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32",
                          "/proc", "/run", "/sbin", "/sys", "/usr", "/var"})
        g.system.emplace_back(s);
    g.system_temp = {"/var/tmp", "/dev/shm"};
    g.system_shared = {"/var/lib", "/var/cache", "/var/log"};
    g.programs = {"/opt", "/usr/local", "/snap", "/var/lib/flatpak", "/nix/store"};
    g.shared = {"/var/lib", "/var/cache", "/var/log", "/srv"};
    g.users.emplace_back("/home");

    std::vector<std::string> homes;
    if (auto h = get_env("HOME")) add_clean(homes, *h);
    if (auto a = account_home()) add_clean(homes, *a);
    for (const auto& h : homes) {
        g.homes.push_back(h);
        g.users.push_back(folder_of(h));
        g.trash.push_back(h + "/.local/share/Trash");
    }
    if (auto x = get_env("XDG_DATA_HOME")) {
        if (auto c = clean_path(*x, true)) g.trash.push_back(*c + "/Trash");
    }
    if (auto own = own_folder()) add_clean(g.own, *own);

    struct statx top;
    if (::statx(AT_FDCWD, "/", AT_NO_AUTOMOUNT, STATX_INO | STATX_MNT_ID, &top) == 0) {
        machine->top.dev = device_of(top);
        machine->top.ino = top.stx_ino;
        machine->top.mount = (top.stx_mask & STATX_MNT_ID) ? top.stx_mnt_id : 0;
    }

    // The identities of the top and of every place a second path could reach
    // (a bind mount of "/", of /usr or of a home folder).
    std::vector<std::string> named{"/"};
    for (const auto* list : {&g.system, &g.programs, &g.own, &g.users, &g.homes, &g.trash})
        named.insert(named.end(), list->begin(), list->end());
    for (const auto& path : named) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0)
            machine->ids.push_back(PlaceId{st.st_dev, st.st_ino, path});
    }
    g.machine = std::move(machine);
    return g;
}

namespace {

// What `dir` (or its entry `name`) is, and the mount it was reached through;
// its birth time in `born` when asked and the file system keeps one (else 0).
bool level_of(int dir, const char* name, int flags, ChainLevel& out, uint64_t* born = nullptr) {
    struct statx sx;
    const unsigned mask = STATX_INO | STATX_MNT_ID | (born ? STATX_BTIME : 0u);
    if (::statx(dir, name, flags | AT_NO_AUTOMOUNT, mask, &sx) != 0) return false;
    out.dev = device_of(sx);
    out.ino = sx.stx_ino;
    out.mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
    if (born) {
        *born =
            (sx.stx_mask & STATX_BTIME)
                ? static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec
                : 0;
    }
    return true;
}

// Why the last walk up on this thread stopped, when a system call stopped it
// (no right to search a folder, no descriptor free); 0 otherwise.
thread_local int t_walk_error = 0;

bool same_folder(const ChainLevel& a, const ChainLevel& b) {
    return a.dev == b.dev && a.ino == b.ino && a.mount == b.mount;
}

// The chain from the opened folder `dir` up to the top, through "..", as the
// kernel goes: past the top of a mount lies the folder its mount point stands
// in. The names come from the kernel's path of the folder. Where the kernel
// cannot give it (past PATH_MAX), a name of `typed` (the folder's clean path)
// is taken where it leads from the level above to the level met; where it
// does not (a link on the way), the kernel's path of that level, or when that
// is too long as well, the name the level above lists it by. Nothing when the
// top cannot be reached or a name cannot be told.
std::optional<std::vector<ChainLevel>> folder_chain(int dir, std::string_view typed) {
    const auto usable = [](const std::string& kernel) {
        return !kernel.empty() && kernel.front() == '/';
    };
    // Only the kernel is asked: climbing for a path past PATH_MAX would walk this chain twice.
    std::string kernel = posix::kernel_fd_path(dir);
    size_t kernel_from = 0;  // the level the kernel's path `kernel` is of
    const std::vector<std::string_view> names = pathstyle::split(pathstyle::Style::Posix, typed);
    std::vector<ChainLevel> chain;
    const auto failed = [] {
        t_walk_error = errno;
        return std::nullopt;
    };
    UniqueFd cur(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ChainLevel level;
    if (!cur.valid() || !level_of(cur.get(), "", AT_EMPTY_PATH, level)) return failed();
    for (;;) {
        if (chain.size() >= MAX_DEPTH) return std::nullopt;
        UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        ChainLevel above;
        if (!up.valid() || !level_of(up.get(), "", AT_EMPTY_PATH, above)) return failed();
        const bool top = same_folder(above, level);  // ".." of the top is itself
        const size_t k = chain.size();
        if (!top && !usable(kernel)) {
            ChainLevel named;
            if (k < names.size()) {
                std::string name(names[names.size() - 1 - k]);
                if (level_of(up.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, named) &&
                    named.dev == level.dev && named.ino == level.ino)
                    level.name = std::move(name);
            }
            if (level.name.empty()) {
                kernel = posix::kernel_fd_path(cur.get());
                kernel_from = k;
                if (!usable(kernel))
                    level.name = posix::listed_name(up.get(), level.dev, level.ino);
                if (level.name.empty() && !usable(kernel)) return std::nullopt;
            }
        }
        chain.push_back(std::move(level));
        if (top) break;
        level = std::move(above);
        cur = std::move(up);
    }
    if (usable(kernel)) {
        const std::vector<std::string_view> parts =
            pathstyle::split(pathstyle::Style::Posix, kernel);
        // A folder renamed during the walk: its names no longer fit the chain.
        if (parts.size() + kernel_from + 1 != chain.size()) return std::nullopt;
        for (size_t k = kernel_from; k + 1 < chain.size(); ++k)
            chain[k].name = std::string(parts[parts.size() - 1 - (k - kernel_from)]);
    }
    return chain;
}

// `places` with the mounts read again, for a mount newer than theirs.
GuardedPlaces with_fresh_mounts(const GuardedPlaces& places) {
    GuardedPlaces fresh = places;
    auto machine = std::make_shared<MachinePlaces>(machine_of(places));
    read_mounts(*machine);
    fresh.machine = std::move(machine);
    return fresh;
}

// The places of the opened folder `dir`, whose clean path is `typed`;
// nothing when where it lies cannot be told.
std::optional<FolderPlaces> places_of_folder(const GuardedPlaces& places, int dir,
                                             std::string_view typed) {
    const auto chain = folder_chain(dir, typed);
    if (!chain) return std::nullopt;
    auto found = folder_paths(places, *chain);
    if (!found) found = folder_paths(with_fresh_mounts(places), *chain);
    return found;
}

// What the session of this thread keeps of the opened folder `fd` (its
// identity `key`, born at `born`), when it still stands: the folder was
// neither renamed nor replaced since (the kernel's path of it, asked once a
// judgement, in `kernel` when asked). Else null.
KnownFolder* still_known(GateSession::State* session, const FolderKey& key, uint64_t born, int fd,
                         std::string& kernel) {
    if (!session) return nullptr;
    KnownFolder* known = session_folder(*session, key);
    if (!known || known->born != born) return nullptr;
    const uint64_t now = session_judgement(*session);
    if (known->checked == now) return known;
    kernel = posix::kernel_fd_path(fd);
    if (kernel.empty() || known->kernel != kernel) return nullptr;
    known->checked = now;
    return known;
}

}  // namespace

Place identity_place(const GuardedPlaces& given, intptr_t dir, std::string_view name,
                     std::string_view clean) {
    const GuardedPlaces& places = live_places(given, false);
    const int fd = posix::as_fd(dir);
    t_walk_error = 0;
    ChainLevel folder;
    uint64_t born = 0;
    if (!level_of(fd, "", AT_EMPTY_PATH, folder, &born)) {
        t_walk_error = errno;
        return Place::Unknown;
    }
    // A session keeps what the walk up from a folder found, for the places it read.
    GateSession::State* session = gate_session();
    if (session && machine_of(session_places(*session)).session != machine_of(places).session)
        session = nullptr;
    const FolderKey key{folder.dev, folder.ino, folder.mount};
    std::string kernel;
    const KnownFolder* known = still_known(session, key, born, fd, kernel);
    KnownFolder found;
    if (!known) {
        if (session && kernel.empty()) kernel = posix::kernel_fd_path(fd);
        found.born = born;
        found.kernel = kernel;
        found.checked = session ? session_judgement(*session) : 0;
        found.places = places_of_folder(places, fd, folder_of(std::string(clean)));
        // A walk a system call stopped (no descriptor free) may go through next time.
        if (session && !kernel.empty() && t_walk_error == 0) {
            remember_folder(*session, key, found);
            known = session_folder(*session, key);
        } else {
            known = &found;
        }
    }
    if (!known->places) return Place::Unknown;
    ChainLevel entry;
    entry.name = std::string(name);
    if (entry.name.empty() || !level_of(fd, entry.name.c_str(), AT_SYMLINK_NOFOLLOW, entry))
        entry.dev = entry.ino = entry.mount = 0;  // gone: its folder's paths still judge it
    const Place p = entry_place(places, *known->places, folder.mount, entry);
    if (p != Place::Unknown) return p;
    return entry_place(with_fresh_mounts(places), *known->places, folder.mount, entry);
}

namespace {

bool has_dot_dot(std::string_view path) {
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(pos, end - pos) == "..") return true;
        pos = end + 1;
    }
    return false;
}

// The path the kernel names by `path` (absolute, holding ".."): its folder
// resolved by the kernel's own walk, its last name kept as written, so a link
// there is still the link itself. A last name ".." names the folder it leads to.
Result<std::string> kernel_path(std::string_view given) {
    std::string path(given);
    for (;;) {
        if (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        } else if (path.size() > 2 && path.compare(path.size() - 2, 2, "/.") == 0) {
            path.resize(path.size() - 2);
        } else {
            break;
        }
    }
    const size_t cut = path.rfind('/');
    const std::string last = path.substr(cut + 1);
    const std::string folder = last == ".." ? path : cut == 0 ? "/" : path.substr(0, cut);
    UniqueFd fd(open_dir_path(folder));
    if (!fd.valid()) return posix::path_error(errno, std::string(given));
    const std::string real = fd_path(fd.get());
    auto clean = real.empty() ? std::nullopt : clean_path(real, true);
    if (!clean)
        return Error::io(std::string(given) + ": where this path leads cannot be told")
            .with_code(wincode::PATH_NOT_FOUND);
    if (last == "..") return *clean;
    return *clean == "/" ? "/" + last : *clean + "/" + last;
}

}  // namespace

Result<ChangeTarget> change_target(std::string_view path, const GuardedPlaces& given) {
    const GuardedPlaces& places = live_places(given);
    ChangeTarget t;
    if (path.empty()) {
        t.place = Place::Empty;
        return t;
    }
    auto clean = clean_path(path, true);
    if (!clean) {
        t.path = std::string(path);
        t.place = Place::Relative;
        return t;
    }
    // Without "..", folding "//" and "/./" as text names what the kernel names.
    if (has_dot_dot(path)) {
        auto real = kernel_path(path);
        if (!real) return std::move(real).error();
        t.path = std::move(*real);
    } else {
        t.path = std::move(*clean);
    }
    // The form with the folder resolved through links is the kernel's path
    // of the opened folder, one of the paths `identity_place` judges.
    t.place = place_in(places, t.path);
    if (is_refused(t.place) || t.path == "/") return t;
    UniqueFd dir(open_dir_path(folder_of(t.path)));
    if (!dir.valid()) return t;
    const Place by_id =
        identity_place(places, dir.get(), t.path.substr(t.path.rfind('/') + 1), t.path);
    // A folder that may not be searched cannot be walked up from, and nothing
    // in it can be changed either; a walk that found no descriptor free fails
    // as the change would: that is the error, not the place.
    if (by_id == Place::Unknown &&
        (t_walk_error == EACCES || t_walk_error == EMFILE || t_walk_error == ENFILE))
        return posix::path_error(t_walk_error, t.path);
    if (by_id != Place::None) t.place = by_id;
    return t;
}

namespace {

// Calls `each` with the folder opened as `fd` and each folder above it (opened, and its
// identity), as the kernel climbs "..", until it answers true (then true) or the top is passed.
bool climb(int fd, const std::function<bool(int, const ChainLevel&)>& each) {
    UniqueFd cur(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ChainLevel level;
    if (!cur.valid() || !level_of(cur.get(), "", AT_EMPTY_PATH, level)) return false;
    for (size_t k = 0; k < MAX_DEPTH; ++k) {
        if (each(cur.get(), level)) return true;
        UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        ChainLevel above;
        if (!up.valid() || !level_of(up.get(), "", AT_EMPTY_PATH, above) ||
            same_folder(above, level))
            return false;
        level = std::move(above);
        cur = std::move(up);
    }
    return false;
}

// How many steps up through ".." from the folder opened as `fd` the folder of identity
// `dev`/`ino` lies (0: it is that folder), by identities alone; nothing when the climb reaches
// the top without meeting it. Most layers lie nowhere below the folder asked about, and a
// climb that tells no names lists no folder.
std::optional<size_t> steps_up_to(int fd, uint64_t dev, uint64_t ino) {
    size_t steps = 0;
    const bool met = climb(fd, [&](int, const ChainLevel& level) {
        if (level.dev == dev && level.ino == ino) return true;
        ++steps;
        return false;
    });
    if (!met) return std::nullopt;
    return steps;
}

// The names below the folder of identity `dev`/`ino` that lead to the folder opened as `fd`
// ("" when it is that folder), found by climbing from it through ".." as the kernel goes, each
// name taken from the kernel's path of `fd` where it leads to the level met, else from the
// listing of the folder above. Nothing when the climb reaches the top without meeting it, or a
// name cannot be told.
std::optional<std::string> path_below(int fd, uint64_t dev, uint64_t ino) {
    const std::optional<size_t> steps = steps_up_to(fd, dev, ino);
    if (!steps) return std::nullopt;
    const std::string kernel = posix::kernel_fd_path(fd);
    std::vector<std::string_view> names;
    if (!kernel.empty() && kernel.front() == '/')
        names = pathstyle::split(pathstyle::Style::Posix, kernel);
    std::vector<std::string> below;  // the nearest level's name first
    UniqueFd cur(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    ChainLevel level;
    if (!cur.valid() || !level_of(cur.get(), "", AT_EMPTY_PATH, level)) return std::nullopt;
    for (size_t k = 0; k < *steps; ++k) {
        UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        ChainLevel above;
        if (!up.valid() || !level_of(up.get(), "", AT_EMPTY_PATH, above) ||
            same_folder(above, level))
            return std::nullopt;
        std::string name = k < names.size() ? std::string(names[names.size() - 1 - k]) : "";
        ChainLevel named;
        if (name.empty() || !level_of(up.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, named) ||
            named.dev != level.dev || named.ino != level.ino)
            name = posix::listed_name(up.get(), level.dev, level.ino);
        if (name.empty()) return std::nullopt;
        below.push_back(std::move(name));
        level = std::move(above);
        cur = std::move(up);
    }
    // The climb led where it did the first time: the folder asked about.
    if (level.dev != dev || level.ino != ino) return std::nullopt;
    std::string out;
    for (auto it = below.rbegin(); it != below.rend(); ++it)
        out = pathstyle::join(pathstyle::Style::Posix, out, *it);
    return out;
}

// The most links the kernel follows in one walk of a path (its MAXSYMLINKS).
constexpr int MAX_LINKS = 40;

// The text of the link opened (O_PATH | O_NOFOLLOW) as `fd`; empty when it cannot be read.
std::string link_text(int fd) {
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(fd, "", text.data(), text.size());
    if (n <= 0 || static_cast<size_t>(n) >= text.size()) return {};
    text.resize(static_cast<size_t>(n));
    return text;
}

// The folder `path` leads to from the folder `from`, walked as the kernel walks it for a process
// whose root is `root`: every link followed (MAX_LINKS at most), an absolute path or link text
// starting again at `root`, a ".." at `root` staying there (what openat2 with RESOLVE_IN_ROOT
// does from `root` itself). Opened O_PATH; not valid when it leads to no folder.
UniqueFd resolve_in_root(int root, int from, std::string_view path) {
    ChainLevel top;
    if (!level_of(root, "", AT_EMPTY_PATH, top)) return UniqueFd();
    std::vector<std::string> rest;  // the names still to walk, the next one last
    const auto take = [&](std::string_view text) {
        const std::vector<std::string_view> names = pathstyle::split(pathstyle::Style::Posix, text);
        for (auto it = names.rbegin(); it != names.rend(); ++it) rest.emplace_back(*it);
    };
    const auto start = [&](std::string_view text, int dir) {
        take(text);
        return UniqueFd(::openat(!text.empty() && text.front() == '/' ? root : dir, ".",
                                 O_PATH | O_DIRECTORY | O_CLOEXEC));
    };
    UniqueFd cur = start(path, from);
    for (int links = 0; cur.valid() && !rest.empty();) {
        const std::string name = std::move(rest.back());
        rest.pop_back();
        ChainLevel here;
        if (name == "..") {
            if (!level_of(cur.get(), "", AT_EMPTY_PATH, here)) return UniqueFd();
            if (!same_folder(here, top))
                cur = UniqueFd(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            continue;
        }
        if (name == ".") continue;
        UniqueFd next(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!next.valid() || ::fstat(next.get(), &st) != 0) return UniqueFd();
        if (S_ISDIR(st.st_mode)) {
            cur = std::move(next);
            continue;
        }
        if (!S_ISLNK(st.st_mode) || ++links > MAX_LINKS) return UniqueFd();
        const std::string text = link_text(next.get());
        if (text.empty()) return UniqueFd();
        // A relative link text goes on from the folder that holds the link.
        if (text.front() == '/') {
            cur = start(text, root);
        } else {
            take(text);
        }
    }
    return cur;
}

// A layer of an overlay where the kernel found it.
struct FoundLayer {
    UniqueFd fd;              // the folder, opened O_PATH
    const std::string* text;  // as the mount was given it
    MountUse::Role role;
};

// Whether the folder opened as `fd` is the root of overlay `m` itself: mounted over its own
// layer, the overlay hides the folder it was given there, which then tells nothing.
bool inside_own_overlay(int fd, const MountView& m) {
    ChainLevel is;
    return level_of(fd, "", AT_EMPTY_PATH, is) && is.mount == m.id;
}

// The layers of overlay `m` given as absolute paths, each where it leads from `root`
// (`resolve_in_root`); those that lead to no folder, or into `m` itself, are left out.
std::vector<FoundLayer> absolute_layers(int root, const MountView& m) {
    std::vector<FoundLayer> out;
    for (const auto& [layer, role] : overlay_layers(m, false)) {
        UniqueFd fd = resolve_in_root(root, root, *layer);
        if (fd.valid() && !inside_own_overlay(fd.get(), m))
            out.push_back({std::move(fd), layer, role});
    }
    return out;
}

// Whether the upper folder `upper` and the work folder `work` of one overlay are as the kernel
// leaves them: on one mount, the work folder holding the kernel's own "work".
bool upper_and_work_fit(int upper, int work) {
    ChainLevel u, w;
    struct stat kernels {};
    return level_of(upper, "", AT_EMPTY_PATH, u) && level_of(work, "", AT_EMPTY_PATH, w) &&
           (u.mount && w.mount ? u.mount == w.mount : u.dev == w.dev) &&
           ::fstatat(work, "work", &kernels, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(kernels.st_mode);
}

// The layers of overlay `m` given as relative paths, each where it leads from the folder `from`
// (`resolve_in_root`), when `from` may be the folder the mount was made from: every one of them
// leads to a folder, and where the overlay has an upper folder it and the work folder (however
// given) fit (`upper_and_work_fit`). Empty otherwise; layers that lead into `m` itself are left
// out.
std::vector<FoundLayer> relative_layers(int root, int from, const MountView& m) {
    std::vector<FoundLayer> out;
    for (const auto& [layer, role] : overlay_layers(m, true)) {
        UniqueFd fd = resolve_in_root(root, from, *layer);
        if (!fd.valid()) return {};
        out.push_back({std::move(fd), layer, role});
    }
    if (out.empty()) return out;
    const auto folder = [&](MountUse::Role role, const std::string& given, UniqueFd& kept) {
        for (const FoundLayer& l : out)
            if (l.role == role) return l.fd.get();
        if (!given.empty()) kept = resolve_in_root(root, root, given);
        return kept.get();
    };
    UniqueFd upper_kept, work_kept;
    const int upper = folder(MountUse::Role::Upper, m.upper, upper_kept);
    const int work = folder(MountUse::Role::Work, m.work, work_kept);
    const bool has_upper = !m.upper.empty() || !m.rel_upper.empty();
    if (has_upper && (upper < 0 || work < 0 || !upper_and_work_fit(upper, work))) return {};
    out.erase(
        std::remove_if(out.begin(), out.end(),
                       [&](const FoundLayer& l) { return inside_own_overlay(l.fd.get(), m); }),
        out.end());
    return out;
}

// The root that the paths of namespace `space` of `live` are looked up under, opened: this
// process's own for this namespace's.
UniqueFd root_of(const LiveOverlays& live, const NamespaceMounts& space) {
    const bool here = &space == &live.spaces.front();
    return UniqueFd(::open(here ? "/" : space.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// What `look` answers of a layer of overlay `m` (`true` when `m` lives in this namespace).
using LayerLook =
    std::function<std::optional<MountUse>(const FoundLayer&, const MountView& m, bool here)>;

// The first use `look` finds among the layers of the overlays of `live` (this namespace's first,
// each overlay's absolute layers, then its relative ones from `dir` and each folder above it
// that may be the folder its mount was made from), with the namespace told.
std::optional<MountUse> first_layer_use(const LiveOverlays& live, int dir, const LayerLook& look) {
    for (const NamespaceMounts& space : live.spaces) {
        const bool here = &space == &live.spaces.front();
        UniqueFd root = root_of(live, space);
        if (!root.valid()) continue;
        std::optional<MountUse> use;
        const auto among = [&](const std::vector<FoundLayer>& layers, const MountView& m) {
            for (const FoundLayer& layer : layers)
                if ((use = look(layer, m, here))) return true;
            return false;
        };
        for (const MountView& m : space.table) {
            if (among(absolute_layers(root.get(), m), m)) break;
            if (overlay_layers(m, true).empty()) continue;
            if (climb(dir, [&](int from, const ChainLevel&) {
                    return among(relative_layers(root.get(), from, m), m);
                }))
                break;
        }
        if (!use) continue;
        use->pid = space.pid;
        use->held_by = space.held_by;
        return use;
    }
    return std::nullopt;
}

}  // namespace

std::optional<MountUse> mount_use_within(const std::string& path, const LiveOverlays& live) {
    using Role = MountUse::Role;
    constexpr pathstyle::Style POSIX = pathstyle::Style::Posix;
    const auto clean = clean_path(path, true);
    UniqueFd dir(open_dir_path(path));
    ChainLevel self;
    if (!clean || !dir.valid() || !level_of(dir.get(), "", AT_EMPTY_PATH, self))
        return std::nullopt;
    const GuardedPlaces places = guarded_places();
    const MachinePlaces& machine = machine_of(places);
    const std::optional<FolderPlaces> found = places_of_folder(places, dir.get(), *clean);
    // A mount at or inside the folder, by any path it is known by, is one of its own entries;
    // but a path the folder is known by only because `m` itself shows it there (a bind of the
    // folder elsewhere; an overlay whose upper or lower folder it is, `shown`) is no path of the
    // folder for `m`.
    const auto own = [&](const MountView& m, bool shown) {
        if (pathstyle::within(m.point, *clean, POSIX)) return true;
        if (!found) return false;
        const bool shows_folder =
            shown || (m.dev == found->dev && !found->in_fs.empty() && m.root == found->in_fs);
        return std::any_of(found->paths.begin(), found->paths.end(), [&](const std::string& p) {
            return !(shows_folder && p == m.point) && pathstyle::within(m.point, p, POSIX);
        });
    };
    // A bind mount's root lying here, by its path within the file system.
    if (found && !found->in_fs.empty()) {
        for (const MountView& m : machine.mount_table) {
            if (m.dev != found->dev || m.root.empty() || own(m, false) ||
                !pathstyle::within(m.root, found->in_fs, POSIX))
                continue;
            const size_t cut = found->in_fs == "/" ? 1 : found->in_fs.size() + 1;
            return MountUse{m.root.size() > cut ? m.root.substr(cut) : "", m.point, Role::Bind};
        }
    }
    // An overlay's folders, climbed from to this folder; in another namespace (a container's
    // own) the folder shows no mount of its own.
    return first_layer_use(
        live, dir.get(),
        [&](const FoundLayer& layer, const MountView& m, bool here) -> std::optional<MountUse> {
            auto below = path_below(layer.fd.get(), self.dev, self.ino);
            if (!below || (here && own(m, below->empty()))) return std::nullopt;
            return MountUse{std::move(*below), m.point, layer.role};
        });
}

std::optional<MountUse> layer_holding(const std::string& path, const LiveOverlays& live) {
    const auto clean = clean_path(path, true);
    UniqueFd dir(open_dir_path(path));
    if (!clean || !dir.valid()) return std::nullopt;
    // The folder and those above it as the kernel climbs ".."; none when the climb fails.
    const std::vector<ChainLevel> levels =
        folder_chain(dir.get(), *clean).value_or(std::vector<ChainLevel>{});
    return first_layer_use(
        live, dir.get(),
        [&](const FoundLayer& layer, const MountView& m, bool) -> std::optional<MountUse> {
            ChainLevel is;
            if (!level_of(layer.fd.get(), "", AT_EMPTY_PATH, is)) return std::nullopt;
            for (size_t k = 0; k < levels.size(); ++k) {
                if (levels[k].dev != is.dev || levels[k].ino != is.ino) continue;
                MountUse use{"", m.point, layer.role};
                if (k > 0) use.layer = *layer.text;
                return use;
            }
            return std::nullopt;
        });
}

std::optional<MountUse> layer_use_below(const std::string& path,
                                        const std::vector<WalkedFolder>& below,
                                        const LiveOverlays& live) {
    constexpr pathstyle::Style POSIX = pathstyle::Style::Posix;
    const auto clean = clean_path(path, true);
    UniqueFd dir(open_dir_path(path));
    ChainLevel self;
    if (!clean || !dir.valid() || !level_of(dir.get(), "", AT_EMPTY_PATH, self))
        return std::nullopt;
    // The folder and those below it by identity, each with its path below the folder.
    std::map<std::pair<uint64_t, uint64_t>, std::string> held{{{self.dev, self.ino}, ""}};
    for (const WalkedFolder& f : below) {
        if (!pathstyle::strictly_within(f.path, *clean, POSIX)) continue;
        held.emplace(std::pair{f.dev, f.ino},
                     f.path.substr(clean->size() + (*clean == "/" ? 0 : 1)));
    }
    for (const NamespaceMounts& space : live.spaces) {
        UniqueFd root = root_of(live, space);
        if (!root.valid()) continue;
        for (const MountView& m : space.table) {
            for (const std::string& from : working_folders_below(*clean, below, m)) {
                UniqueFd at(open_dir_path(from));
                if (!at.valid()) continue;
                for (const FoundLayer& layer : relative_layers(root.get(), at.get(), m)) {
                    ChainLevel is;
                    if (!level_of(layer.fd.get(), "", AT_EMPTY_PATH, is)) continue;
                    const auto found = held.find({is.dev, is.ino});
                    if (found == held.end()) continue;
                    MountUse use{found->second, m.point, layer.role, space.pid};
                    use.held_by = space.held_by;
                    return use;
                }
            }
        }
    }
    return std::nullopt;
}

std::vector<std::string> judged_forms(std::string_view path) {
    std::vector<std::string> forms;
    auto clean = clean_path(path, true);
    if (!clean) return forms;
    forms.push_back(*clean);
    if (*clean == "/") return forms;
    const std::string parent = folder_of(*clean);
    const std::string last = clean->substr(clean->rfind('/') + 1);
    std::string resolved;
    if (parent.size() < PATH_MAX) {
        std::unique_ptr<char, decltype(&::free)> real(::realpath(parent.c_str(), nullptr), &::free);
        if (real) resolved = real.get();
    } else {
        // realpath cannot name a folder this deep (and asks each prefix on the way).
        UniqueFd dir(open_dir_path(parent));
        if (dir.valid()) resolved = fd_path(dir.get());
    }
    if (resolved.empty()) return forms;
    if (resolved != "/") resolved += '/';
    resolved += last;
    if (resolved != *clean) forms.push_back(std::move(resolved));
    return forms;
}

}  // namespace qmk::platform
