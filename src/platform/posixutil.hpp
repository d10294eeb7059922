// Helpers shared by the POSIX backend files: the owning file descriptor, whole writes and
// path errors. Used only inside src/platform by the *_posix.cpp files; holds no OS types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folders.hpp"
#include "platform/result.hpp"

struct statx;

namespace qmk::platform {
struct GuardedPlaces;
}

namespace qmk::platform::posix {

/// The device of a statx record, as `stat` gives it (makedev).
uint64_t device_of(const struct statx& sx);

/// True when the kernel says `sx` is the root of a mount (STATX_ATTR_MOUNT_ROOT).
bool is_mount_root(const struct statx& sx);

/// The one answer to "is this entry a mount point" for the walk, the removal, the mover and
/// the Trash: `entry`, an entry of a folder whose device is `folder_dev`, begins a mount of
/// its own. Where the kernel tells (STATX_ATTR_MOUNT_ROOT, Linux 5.8 on), that alone; a
/// change of device there is no mount: every btrfs subvolume has a device number of its own,
/// and so has each file of an overlay whose layers lie on two file systems. On older kernels,
/// a change of device. Needs no field of the mask: the attribute comes with every statx.
bool begins_mount(const struct statx& entry, uint64_t folder_dev);

/// True when `entry`, an entry of the folder `dirfd`, is the empty folder that a btrfs snapshot
/// shows where the snapshotted subvolume held a subvolume of its own (snapshots do not take
/// nested subvolumes along). The kernel makes it up at every look: file number 2, a device of
/// its own, the current time as every time, and no rename. Costs a statfs only for a folder
/// with that file number.
bool is_subvolume_placeholder(int dirfd, const char* name, const struct statx& entry);

/// The same of the entry `name` of the folder `dirfd` (a link not followed), its facts asked
/// here; false when they cannot be had.
bool is_subvolume_placeholder(int dirfd, const char* name);

/// The refusal of a new name for the entry `name` of the folder `dirfd` when it is such a
/// placeholder: the kernel refuses to rename one (ENOTEMPTY), and an exchange of its name aborts
/// the file system's transaction and turns the whole pool read-only until it is mounted again, so
/// neither is ever asked of it. The error is the rename's own answer, for the path `shown`;
/// nothing for any other entry.
std::optional<Error> placeholder_refusal(int dirfd, const std::string& name,
                                         const std::string& shown);

/// The error of a non-blocking open of a regular file that failed with `err`: EWOULDBLOCK
/// there says another program holds a lease on the file (the kernel would hold every opener
/// until that program lets go), which is that program's hold on the file, as a sharing
/// violation is on Windows (code 32).
Error open_error(int err, const std::string& context = {});

/// An `Error` for an errno value met at `path`. ENOENT tells a missing file
/// (code 2) from a missing folder on the way (code 3).
Error path_error(int err, const std::string& path);

/// The folder of an absolute path as text: "/" for a top-level name.
inline std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

/// The one owning file descriptor of the POSIX backend: closes what it holds,
/// moves but never copies. Every descriptor a backend opens lives in one.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    /// Gives up ownership: the caller closes the descriptor.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    /// Closes what is held (its error, which nothing can act on, is dropped) and holds `fd`.
    void reset(int fd = -1);
    /// Closes what is held and reports the close's errno (0 when it succeeded): for files
    /// just written, where a failed close can mean lost data.
    int close();

  private:
    int fd_ = -1;
};

/// Writes all of `data` to `fd`, going on after short and interrupted writes; the errno of
/// the write that failed, 0 when everything was written.
int write_all(int fd, std::string_view data);

/// Reads at most `max` bytes of a small system file (sysfs, procfs report a size of 4096 or 0,
/// so the size is not asked). Nothing when it cannot be read or is no regular file.
std::optional<std::string> read_small(const std::string& path, std::size_t max);

/// Opens (O_PATH) the folder a path names, following links and ".." on the way
/// as the kernel does. A path longer than one call takes (PATH_MAX) is opened in
/// pieces of whole names, each under PATH_MAX and each from the folder the one
/// before led to, so ".." and links resolve as in one walk of the whole path.
/// -1 with errno set on failure.
int open_dir_path(const std::string& path);

/// A path cut for the `*at` calls, so that a by-path question reaches a path of
/// any length: `dir()` is AT_FDCWD and `name()` the whole path when one call
/// takes it; else `dir()` is its folder opened with `open_dir_path` and
/// `name()` its last name (with any trailing "/"). When that folder cannot be
/// opened, `valid()` is false and errno tells why. Lives no longer than `path`.
class AtPath {
  public:
    explicit AtPath(const std::string& path);
    /// The same, from the folder `memo` keeps open for an absolute path's folder, where it
    /// can (`name()` is then the path's last name).
    AtPath(const std::string& path, FolderMemo* memo);
    bool valid() const { return valid_; }
    int dir() const { return dir_; }
    const char* name() const { return name_; }

  private:
    void cut(const std::string& path);

    UniqueFd folder_;
    std::string last_;
    int dir_ = -1;
    const char* name_ = "";
    bool valid_ = true;
};

/// The path of an open folder or file: the kernel's (/proc/self/fd); past
/// PATH_MAX, where the kernel cannot tell it, the names found by climbing
/// through ".." to the top, each looked up by identity in the folder above.
/// Empty when neither can tell it (no /proc, a folder removed or unreadable).
std::string fd_path(int fd);

/// Only the kernel's path of an open descriptor: cheap, and empty past PATH_MAX.
std::string kernel_fd_path(int fd);

/// The name under which the open folder `parent` lists the entry (dev, ino):
/// first among the entries listed with that file number; then among all (the
/// top of a mount is listed under the number of the folder it covers). Empty
/// when none is.
std::string listed_name(int parent, uint64_t dev, uint64_t ino);

/// The folder of a path opened (O_PATH) for a change, after the gate of every
/// removal and rename (remove.hpp), with the path's clean form and last name.
struct GatedParent {
    UniqueFd fd;
    std::string clean;
    std::string name;
};
Result<GatedParent> open_gated_parent(std::string_view path, const GuardedPlaces& places);

/// Renames entry `from_name` of the opened folder `from_dir` to `to_name` in the
/// opened folder `to_dir`, never replacing anything (see `rename_new`); the
/// test guard is told both paths (`*_shown`, the paths shown in errors, where
/// the kernel cannot give a folder's path). A snapshot's placeholder is refused
/// before the kernel is asked (`placeholder_refusal`).
Status rename_at_new(int from_dir, const std::string& from_name, const std::string& from_shown,
                     int to_dir, const std::string& to_name, const std::string& to_shown);

/// Exchanges the entries `a` and `b` of the opened folder `dir` in one step
/// (renameat2 RENAME_EXCHANGE), the test guard told both (`dir_shown`: the
/// folder's path shown in errors). An `Unsupported` error, nothing changed,
/// where the file system cannot exchange; a snapshot's placeholder, either of
/// the two, is refused before the kernel is asked (`placeholder_refusal`).
Status exchange_at(int dir, const std::string& dir_shown, const std::string& a,
                   const std::string& b);

/// Removes the symbolic link `name` of the opened folder `dir` after the test
/// guard; anything else there is left alone and fails (code 5).
Status remove_link_at(int dir, const std::string& dir_shown, const std::string& name);

/// Takes a write lease (F_SETLEASE, F_WRLCK) on the regular file `fd`, opened for reading
/// only, its break told by SIGURG (ignored by default): 0 when granted; else the errno, EAGAIN
/// when another descriptor or mapping of the file is open anywhere. The lease stands until it
/// is dropped or `fd` is closed (openprobe_posix.cpp).
int take_write_lease(int fd);

/// Whether the file system of `fd` is one whose leases see only the openers of this view of
/// its files, or none at all (FUSE, NFS, CIFS and SMB, 9p): a lease there answers nothing.
bool leases_blind(int fd);

/// The descriptor a class of an OS-free header keeps as its handle value. Such a class owns
/// it: it takes it from a `UniqueFd` (`release`) and gives it back to one to close it
/// (`close_handle`).
inline int as_fd(intptr_t handle) { return static_cast<int>(handle); }

/// Closes a handle value taken from a `UniqueFd` (-1: nothing to close).
inline void close_handle(intptr_t handle) { UniqueFd{as_fd(handle)}.reset(); }

}  // namespace qmk::platform::posix
