// The mount table of this process: which file system, and which folder of
// it, every mount point shows. On Linux it is /proc/self/mountinfo, read and
// parsed here for the whole program (the gate of every removal, the Trash,
// the mount point of a path); Windows has no such table, and its backend
// gives an empty one.
//
// A line of mountinfo holds: mount id, parent id, major:minor, the root (the
// folder of the file system shown at the mount point), the mount point, the
// mount options, optional fields ended by "-", the file system type, the
// source and the file system's own options. Space, tab, newline and
// backslash are written as octal escapes ("\040"). Two forms of a root are
// no path of the file system: a root the kernel could not name as a path
// (the namespace files of nsfs, "net:[4026531840]") and the root of a bind
// whose source was removed afterwards, which the kernel shows with
// "//deleted" appended (a real path never holds "//"); both are kept with an
// empty `root`. A mount point is never marked: " (deleted)" at its end is a
// name like any other. An overlay's layers, and its work folder, are the
// paths its mount was given, as written ("lowerdir=" split at each ":" that
// no backslash escapes, or one "lowerdir+=" or "datadir+=" per layer): where
// a link or a ".." in one leads is for the kernel to resolve, so the text is
// not folded. A layer given as a relative path was looked up from the working
// folder of the program that mounted it, which the table does not tell
// (container engines mount from their storage folder, to keep the options
// short): it is kept apart from the absolute ones.
//
// Only the mounts visible from this process's root are listed: in a chroot
// the mount that holds the root itself is left out when the root is not a
// mount point of its own.
//
// The table changes as mounts come and go; a `MountWatch` tells, at the cost
// of one system call, whether it changed since the watch was opened or last
// asked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmk::platform {

/// One mount: a file system (or a folder of one) shown at a mount point.
struct MountView {
    uint64_t id = 0;    // the mount's id (statx's STATX_MNT_ID)
    uint64_t dev = 0;   // the file system's device
    std::string root;   // the folder of the file system shown, clean; empty when it is no path
    std::string point;  // the mount point, clean
    std::string upper;  // an overlay's upper layer (its "upperdir="), as written; else empty
    std::string work;   // an overlay's work folder (its "workdir="), as written; else empty
    std::vector<std::string> lowers;  // an overlay's lower layers, as written, in the order given
    uint64_t parent = 0;              // the id of the mount it stands on
    std::string type;                 // the file system's type ("ext4", "overlay"...)
    bool root_deleted = false;        // the root is a bind source removed since
    // Options of the mount itself (one bind of a file system may have them, another not):
    bool noexec = false;  // runs no program of it
    bool nosuid = false;  // gives its programs no set-user-ID, set-group-ID or capabilities
    /// btrfs's "max_inline=" option (the largest file kept in the metadata), when the table
    /// shows it: btrfs shows it only where it differs from its default.
    std::optional<uint64_t> max_inline;

    /// An overlay's layers given as relative paths, as written: upper, work, lower ones in order.
    std::string rel_upper;
    std::string rel_work;
    std::vector<std::string> rel_lowers;
};

/// Undoes the octal escapes of a mountinfo field ("\040" for a space...).
std::string unescape_mount_field(std::string_view field);

/// One line of mountinfo; nothing when it is not one (too few fields, a bad
/// number, a mount point that is no absolute path).
std::optional<MountView> parse_mount_line(std::string_view line);

/// Every line of a mountinfo text, in order; lines that are not one are skipped.
std::vector<MountView> parse_mount_table(std::string_view text);

/// The mount `id` of `table`; null when it is not there.
const MountView* find_mount(const std::vector<MountView>& table, uint64_t id);

/// The mount table of this process, read afresh; empty when it cannot be read
/// (and always on Windows).
std::vector<MountView> read_mount_table();

/// The mounts of another mount namespace (a container's own), as one process in it sees them,
/// or as its own root does where no process is in it.
struct NamespaceMounts {
    int64_t pid = 0;               // the process whose table was read; 0 for a held namespace
    std::string root;              // the folder its absolute paths are looked up under
    std::vector<MountView> table;  // its mount table
    /// A namespace no process was found in: the file whose bind mount keeps it alive, as the
    /// namespace holding that mount shows it (under "/proc/PID/root" for a process's own).
    std::string held_by;
    std::shared_ptr<const void> keep;  // what keeps `root` usable while this lives
};

/// The mount table of every other mount namespace this process may read: one process's table
/// for each namespace, its paths looked up within that process's root ("/proc/PID/root"); then
/// each namespace no process is in that a bind mount of its file ("nsfs") in any table read
/// keeps alive (`unshare --mount=FILE`), entered by a thread of its own for as long as its
/// table and its root take to open, its paths looked up within that root. The processes this
/// one may not look into (other users', as a normal user), and the namespaces it may not enter
/// (any but root's), are left out. Costs one look at each process, one table read per
/// namespace and a short thread per held one. Empty on Windows.
std::vector<NamespaceMounts> other_namespace_mounts();

/// The disk `path` lies on (a link at its end followed when `follow`), the one answer to
/// "are these two places on the same disk": on Linux the device of its mount in the mount
/// table, which every subvolume and every bind mount of one file system share (a btrfs
/// subvolume gives its files a device number of its own, which the table never shows);
/// where the kernel tells no mount id, the path's own device. On Windows the volume's serial
/// number. Nothing when the path cannot be looked at.
std::optional<uint64_t> disk_of(const std::string& path, bool follow);

/// The mount `path` lies on (a link at its end followed), from the table read afresh; nothing
/// when it cannot be told (and always on Windows).
std::optional<MountView> mount_of(const std::string& path);

/// The mount point of mount `id` of this process, read afresh.
std::optional<std::string> mount_point_by_id(uint64_t id);

/// The changes of this process's mount table seen so far (a mount or an
/// unmount here, or one that propagated here), counted from the first call:
/// a count that grows with each change seen. One descriptor serves the whole
/// process, opened at the first call and kept, so a call that watches costs
/// no descriptor of its own, which matters at a low limit. A table that
/// cannot be watched counts a change at every call. Never changes on Windows.
/// Safe to call from any thread.
uint64_t mount_table_changes();

/// Tells whether the mount table of this process changed (`mount_table_changes`).
class MountWatch {
  public:
    /// Starts watching: a change from now on is seen by the next `changed`.
    MountWatch();

    /// True once for every change (or run of changes) since the watch began or
    /// was last asked; also true whenever the table cannot be watched, so that
    /// a caller that keeps what it read of the table reads it again.
    bool changed();

  private:
    uint64_t seen_ = 0;  // the changes of the table counted when last asked
};

}  // namespace qmk::platform
