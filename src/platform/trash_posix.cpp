// The freedesktop.org Trash on Linux (see trash.hpp).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>

#include "platform/env.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/mounttable.hpp"
#include "platform/places.hpp"
#include "platform/posixutil.hpp"
#include "platform/remove.hpp"
#include "platform/sysinfo.hpp"
#include "platform/trash.hpp"
#include "platform/userdirs.hpp"

namespace qmk::platform {
namespace {

using posix::folder_of;
using posix::UniqueFd;

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The home Trash: $XDG_DATA_HOME/Trash when that is absolute, else ~/.local/share/Trash.
std::optional<std::string> home_trash() {
    if (auto x = get_env("XDG_DATA_HOME"); x && !x->empty() && x->front() == '/')
        return clean_path(*x + "/Trash", true);
    auto home = get_env("HOME");
    if (!home || home->empty() || home->front() != '/') home = account_home();
    if (!home) return std::nullopt;
    return clean_path(*home + "/.local/share/Trash", true);
}

// Where a rename from a folder can go: its mount, and within the mount its device. A btrfs
// subvolume has a device of its own, and a rename cannot leave it (EXDEV), though it is
// neither a mount nor another file system.
struct Reach {
    uint64_t mount = 0;
    uint64_t dev = 0;
    bool operator==(const Reach&) const = default;
    bool operator<(const Reach& o) const {
        return mount != o.mount ? mount < o.mount : dev < o.dev;
    }
};

std::optional<Reach> reach_of(const struct statx& sx) {
    if (!(sx.stx_mask & STATX_MNT_ID)) return std::nullopt;
    return Reach{sx.stx_mnt_id, posix::device_of(sx)};
}

// The reach of an opened file or folder (with `name` empty), or of the entry
// `name` of the opened folder `dir`.
std::optional<Reach> reach_at(int dir, const char* name) {
    struct statx sx;
    const int flags = AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH);
    if (::statx(dir, name, flags, STATX_MNT_ID, &sx) != 0) return std::nullopt;
    return reach_of(sx);
}

// The reach of a path, or of its nearest existing folder: where a folder made
// at the path would lie.
std::optional<Reach> reach_near(std::string path) {
    for (;;) {
        struct statx sx;
        if (::statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_MNT_ID, &sx) == 0)
            return reach_of(sx);
        if (path == "/") return std::nullopt;
        path = folder_of(path);
    }
}

// Why a folder of reach `there` lies out of reach of an item of reach `reach`.
std::string_view elsewhere(const std::optional<Reach>& there, const Reach& reach) {
    return there && there->mount == reach.mount ? " is on another subvolume"
                                                : " is on another mount";
}

// The top folder of what the opened folder `fd` (of reach `reach`) can be renamed within,
// as the freedesktop readers take it: the mount point, or, when the folder lies in a
// subvolume below it, the top of that subvolume (the highest folder above it of the same
// mount and device). Nothing when it cannot be told.
std::optional<std::string> top_folder_of(int fd, const Reach& reach) {
    auto point = mount_point_by_id(reach.mount);
    if (point && reach_near(*point) == reach) return point;
    UniqueFd cur(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct statx here;
    if (!cur.valid() || ::statx(cur.get(), "", AT_EMPTY_PATH, STATX_INO, &here) != 0)
        return std::nullopt;
    for (;;) {
        UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct statx above;
        if (!up.valid() ||
            ::statx(up.get(), "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &above) != 0)
            return std::nullopt;
        const bool top =
            above.stx_ino == here.stx_ino && posix::device_of(above) == posix::device_of(here);
        if (top || reach_of(above) != reach) break;
        cur = std::move(up);
        here = above;
    }
    std::string path = posix::fd_path(cur.get());
    if (path.empty()) return std::nullopt;
    return path;
}

// Makes `path` a folder of ours with mode 0700 when it is missing; nothing
// when it is then a real folder (not a link) owned by this user, else why not.
std::optional<std::string> own_folder_refusal(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return path + " cannot be made (" + error_from_errno(errno).message + ")";
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return path + " cannot be read (" + error_from_errno(errno).message + ")";
    if (S_ISLNK(st.st_mode)) return path + " is a link";
    if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
    if (st.st_uid != ::geteuid()) return path + " is not this user's";
    return std::nullopt;
}

bool own_folder(const std::string& path) { return !own_folder_refusal(path); }

bool make_folders(const std::string& path) {
    if (path == "/") return true;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (!make_folders(folder_of(path))) return false;
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

struct Trash {
    std::string dir;     // the Trash folder (holding files/ and info/)
    std::string topdir;  // the mount's top folder for a top-folder Trash; empty for the home Trash
};

// The reason an item stays when no Trash takes it.
constexpr std::string_view NO_TRASH = "no Trash on its own file system; left in place";

// The Trash that can take an item of reach `reach` whose top folder is `topdir` by a
// rename (which never crosses a mount, even within one file system, nor a subvolume);
// nothing when none can, with why in `why` when asked.
std::optional<Trash> trash_for(const Reach& reach, const std::string& topdir, bool create,
                               std::string* why = nullptr) {
    if (auto home = home_trash()) {
        if (reach_near(*home) == reach) {
            if (create && !make_folders(*home)) {
                if (why) *why = *home + " cannot be made; " + std::string(NO_TRASH);
                return std::nullopt;
            }
            return Trash{*home, {}};
        }
    }
    const std::string top = topdir == "/" ? "" : topdir;
    const std::string uid = std::to_string(::geteuid());
    struct stat st;
    const std::string admin = top + "/.Trash";
    if (::lstat(admin.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) &&
        reach_at(AT_FDCWD, admin.c_str()) == reach) {
        const std::string mine = admin + "/" + uid;
        if (create ? own_folder(mine) : ::lstat(mine.c_str(), &st) == 0) return Trash{mine, topdir};
    }
    const std::string mine = top + "/.Trash-" + uid;
    std::optional<std::string> refusal;
    if (create) {
        refusal = own_folder_refusal(mine);
    } else if (::lstat(mine.c_str(), &st) != 0) {
        refusal = mine + " does not exist";
    }
    if (!refusal) {
        const auto there = reach_at(AT_FDCWD, mine.c_str());
        if (there == reach) return Trash{mine, topdir};
        refusal = mine + std::string(elsewhere(there, reach));
    }
    if (why) *why = *refusal + "; " + std::string(NO_TRASH);
    return std::nullopt;
}

// Percent-encodes a path for the info file: every byte but letters, digits and "/-_.~".
std::string percent_encoded(std::string_view path) {
    constexpr std::string_view HEX = "0123456789ABCDEF";
    std::string out;
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' || c == '.' ||
                           c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string local_now() {
    ::tzset();
    const std::time_t now = std::time(nullptr);
    struct tm tm {};
    ::localtime_r(&now, &tm);
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(buf, n);
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Removes an info file this call made, through the Trash folder's descriptor.
void drop_info(int info_fd, const std::string& info_dir, const std::string& name) {
    guard_path("remove", info_dir + "/" + name);
    ::unlinkat(info_fd, name.c_str(), 0);
}

// One call's Trash folders, opened once per reach (mount and subvolume), and the guarded places
// read once (a session of the gate): a long list costs a few calls per item. Items go into the
// `files` folder through its descriptor, so a link put in its place meanwhile leads nowhere.
struct OpenTrash {
    Trash trash;
    std::string files;
    std::string info;
    UniqueFd files_fd;
    UniqueFd info_fd;
    size_t name_max = NAME_MAX;  // the longest name the info folder takes
};

constexpr std::string_view INFO_EXT = ".trashinfo";

// Whether this process may make and remove names in the opened folder `fd`
// (its mode, its attributes, the mount): asked only after a refusal, to tell
// the Trash's fault from the item's.
bool writable(int fd) { return ::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) == 0; }

TrashFailure failure(const std::string& path, Error error, TrashCause cause = TrashCause::Item,
                     std::string folder = {}) {
    return TrashFailure{path, std::move(error), cause, std::move(folder)};
}

// The empty folder a btrfs snapshot holds in place of a subvolume it did not take has
// this file number (BTRFS_EMPTY_SUBVOL_DIR_OBJECTID); the kernel renames it nowhere.
constexpr ino_t BTRFS_PLACEHOLDER_INO = 2;

// Why the file system refused to rename entry `name` of the folder `dir` into a Trash
// within its reach, at a name free there, when the kernel's `err` says it would not
// (the folder "not empty", "another device"), not that the entry is in use or
// refused to this user; nothing for any other answer.
std::optional<TrashCause> file_system_refusal(int dir, const std::string& name, int err) {
    if (err != ENOTEMPTY && err != EXDEV) return std::nullopt;
    struct stat st;
    struct statfs fs;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        ::fstatfs(dir, &fs) != 0)
        return TrashCause::FileSystem;
    if (fs.f_type == BTRFS_SUPER_MAGIC && st.st_ino == BTRFS_PLACEHOLDER_INO)
        return TrashCause::Placeholder;
    if (fs.f_type == OVERLAYFS_SUPER_MAGIC && err == EXDEV) return TrashCause::OverlayLowerFolder;
    return TrashCause::FileSystem;
}

class Session {
  public:
    Session() : places_(guarded_places()), now_(local_now()) {}

    // Sends one item: nothing when it went, else why it stays.
    std::optional<TrashFailure> send(const std::string& given) {
        auto item = posix::open_gated_parent(given, places_);
        if (!item) return failure(given, std::move(item).error());
        struct stat st;
        if (::fstatat(item->fd.get(), item->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return failure(given, posix::path_error(errno, item->clean));
        // The item's folder names its mount and subvolume: a rename cannot leave them.
        const auto reach = reach_at(item->fd.get(), "");
        auto found = reach ? trashes_.find(*reach) : trashes_.end();
        if (reach && found == trashes_.end())
            found = trashes_.emplace(*reach, open_trash(*reach, item->fd.get())).first;
        if (!reach || !found->second) {
            const std::string why =
                reach ? found->second.error().message : "its mount cannot be told; left in place";
            return failure(
                given,
                Error::unsupported(item->clean + ": " + why).with_code(wincode::NOT_SAME_DEVICE),
                TrashCause::NoTrash);
        }
        return send_to(given, *item, *found->second);
    }

  private:
    // The Trash of reach `reach` opened (`folder` being a folder there), or why
    // no Trash there can take an item.
    static Result<OpenTrash> open_trash(const Reach& reach, int folder) {
        const auto top = top_folder_of(folder, reach);
        if (!top) return Error::unsupported("its file system cannot be told; left in place");
        std::string why;
        auto trash = trash_for(reach, *top, true, &why);
        if (!trash) return Error::unsupported(why);
        OpenTrash t;
        t.trash = *trash;
        t.files = trash->dir + "/files";
        t.info = trash->dir + "/info";
        const auto unusable = [&](const std::string& why_not) {
            return Error::unsupported(why_not + "; " + std::string(NO_TRASH));
        };
        UniqueFd dir(::open(trash->dir.c_str(), DIR_FLAGS));
        if (!dir.valid()) return unusable(trash->dir + " cannot be opened");
        const std::pair<const std::string*, UniqueFd*> subs[] = {{&t.files, &t.files_fd},
                                                                 {&t.info, &t.info_fd}};
        for (const auto& [sub, fd] : subs) {
            if (auto refusal = own_folder_refusal(*sub)) return unusable(*refusal);
            // Opened from the Trash folder, never through a link, and checked again.
            fd->reset(::openat(dir.get(), name_of(*sub).c_str(), DIR_FLAGS));
            struct stat st;
            if (!fd->valid() || ::fstat(fd->get(), &st) != 0 || st.st_uid != ::geteuid())
                return unusable(*sub + " cannot be opened");
            // Something mounted over it would take the rename across mounts.
            const auto there = reach_at(fd->get(), "");
            if (there != reach) return unusable(*sub + std::string(elsewhere(there, reach)));
        }
        if (const long max = ::fpathconf(t.info_fd.get(), _PC_NAME_MAX); max > 0)
            t.name_max = static_cast<size_t>(max);
        return t;
    }

    std::optional<TrashFailure> send_to(const std::string& given, const posix::GatedParent& item,
                                        const OpenTrash& t) {
        // The info file is named after the item: a name that leaves no room for
        // ".trashinfo" cannot go into this Trash under any name of the format.
        const auto too_long = [&] {
            return failure(
                given,
                error_from_errno(ENAMETOOLONG, t.info + "/" + item.name + std::string(INFO_EXT)),
                TrashCause::NameTooLong);
        };
        std::string original = item.clean;
        if (!t.trash.topdir.empty()) {
            // A top folder's Trash keeps the path relative to that folder.
            const std::string top_prefix = t.trash.topdir == "/" ? "/" : t.trash.topdir + "/";
            if (original.rfind(top_prefix, 0) == 0) original = original.substr(top_prefix.size());
        }
        const std::string body =
            "[Trash Info]\nPath=" + percent_encoded(original) + "\nDeletionDate=" + now_ + "\n";
        for (int k = 1; k < 10000; ++k) {
            const std::string name = k == 1 ? item.name : item.name + "." + std::to_string(k);
            const std::string info_name = name + std::string(INFO_EXT);
            if (info_name.size() > t.name_max) return too_long();
            std::string info_path = t.info;
            info_path += "/";
            info_path += info_name;
            struct stat st;
            if (::fstatat(t.files_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
            UniqueFd f(::openat(t.info_fd.get(), info_name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!f.valid()) {
                const int err = errno;
                if (err == EEXIST) continue;
                if (err == ENAMETOOLONG) return too_long();
                return failure(given, error_from_errno(err, info_path), TrashCause::TrashFolder,
                               t.info);
            }
            if (!write_all(f.get(), body) || f.close() != 0) {
                const int err = errno;
                drop_info(t.info_fd.get(), t.info, info_name);
                return failure(given, error_from_errno(err, info_path), TrashCause::TrashFolder,
                               t.info);
            }
            Status moved = posix::rename_at_new(item.fd.get(), item.name, item.clean,
                                                t.files_fd.get(), name, t.files + "/" + name);
            if (moved) return std::nullopt;
            drop_info(t.info_fd.get(), t.info, info_name);
            if (moved.error().code == wincode::ALREADY_EXISTS) continue;
            // Refused: the item's folder, or the Trash's own `files` folder?
            if (moved.error().code == wincode::ACCESS_DENIED && !writable(t.files_fd.get()))
                return failure(given, std::move(moved).error(), TrashCause::TrashFolder, t.files);
            // Or the file system, which will not rename this kind of folder at all?
            const auto fs_cause =
                file_system_refusal(item.fd.get(), item.name, moved.error().sys_errno);
            return failure(given, std::move(moved).error(), fs_cause.value_or(TrashCause::Item));
        }
        return failure(given, Error::io(item.clean + ": no free name in the Trash"));
    }

    GateSession gate_;  // before the places: they are the session's
    GuardedPlaces places_;
    std::string now_;
    std::map<Reach, Result<OpenTrash>> trashes_;
};

uint64_t bytes_below(int dir_fd, const char* name) {
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    UniqueFd fd(::openat(dir_fd, name, DIR_FLAGS));
    if (!fd.valid()) return 0;
    DIR* d = ::fdopendir(fd.get());
    if (!d) return 0;
    const int held = fd.release();
    uint64_t sum = 0;
    while (struct dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name) == "." || std::string_view(e->d_name) == "..") continue;
        sum += bytes_below(held, e->d_name);
    }
    ::closedir(d);
    return sum;
}

}  // namespace

TrashResult move_to_trash(const std::vector<std::string>& paths, bool /*warn_permanent*/) {
    TrashResult r;
    Session session;
    for (const auto& p : paths) {
        std::optional<TrashFailure> f = session.send(p);
        if (!f) continue;
        if (r.code == 0) r.code = f->error.code != 0 ? static_cast<int32_t>(f->error.code) : 1;
        r.aborted = true;
        r.failed.push_back(std::move(*f));
    }
    return r;
}

Result<TrashFolder> trash_folder_for(std::string_view given, bool create) {
    auto clean = clean_path(given, true);
    if (!clean) return Error::invalid_input(std::string(given) + ": not an absolute path");
    std::string near = *clean;
    struct stat st;
    while (::lstat(near.c_str(), &st) != 0) {
        if (near == "/") return posix::path_error(errno, *clean);
        near = folder_of(near);
    }
    // Items of a folder go from that folder; any other entry goes from the folder that holds it.
    const std::string from = S_ISDIR(st.st_mode) ? near : folder_of(near);
    UniqueFd folder(::open(from.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const auto reach = folder.valid() ? reach_at(folder.get(), "") : std::nullopt;
    const auto top = reach ? top_folder_of(folder.get(), *reach) : std::nullopt;
    if (!top || !reach) return Error::io(*clean + ": its file system cannot be told");
    const auto trash = trash_for(*reach, *top, create);
    if (!trash) return Error::not_found(*clean + ": no Trash on its file system");
    if (create && (!own_folder(trash->dir + "/files") || !own_folder(trash->dir + "/info")))
        return Error::io(trash->dir + ": the Trash folder cannot be used");
    return TrashFolder{trash->dir, trash->topdir};
}

std::optional<BinCount> recycle_bin_count(std::string_view volume_root) {
    auto root = clean_path(volume_root, true);
    if (!root) return std::nullopt;
    const auto reach = reach_near(*root);
    if (!reach) return std::nullopt;
    const auto trash = trash_for(*reach, *root, false);
    BinCount c;
    struct stat st;
    if (!trash) return c;
    UniqueFd info(::open((trash->dir + "/info").c_str(), DIR_FLAGS));
    UniqueFd files(::open((trash->dir + "/files").c_str(), DIR_FLAGS));
    if (!info.valid() || !files.valid()) return c;
    DIR* d = ::fdopendir(info.get());
    if (!d) return c;
    info.release();
    const std::string_view ext = ".trashinfo";
    while (struct dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n.size() <= ext.size() || n.substr(n.size() - ext.size()) != ext) continue;
        const std::string item(n.substr(0, n.size() - ext.size()));
        if (::fstatat(files.get(), item.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        ++c.items;
        c.bytes += bytes_below(files.get(), item.c_str());
    }
    ::closedir(d);
    return c;
}

std::optional<std::string> volume_name_of(std::string_view) { return std::nullopt; }

std::optional<uint32_t> user_registry_dword(std::string_view, std::string_view) {
    return std::nullopt;
}

}  // namespace qmk::platform
