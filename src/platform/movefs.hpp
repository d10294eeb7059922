// The file-system steps of moving a folder to another drive: listing with full facts,
// copying a file or a folder's attributes onto a new name, flushing a copy to disk, the link
// left in place of a moved folder. Which files other programs hold is platform/holders.hpp's,
// the space of a volume platform/sysinfo.hpp's.
//
// Nothing here removes or renames anything but through `HeldParent`, whose renames and
// removals are platform/remove.hpp's own primitives, gate and test guard included.
//
// A copy keeps what a user expects of a move, as `cp -a` does: the contents (holes stay holes
// where the file system reports them), the modification and access times, the permission bits,
// the owner and group as far as the process may set them (root any; another user its own
// files, handed to any group it belongs to), and the extended attributes but those a file
// system keeps for itself, which /etc/xattr.conf lists to skip (xfs's own copies of the ACLs:
// written after the real ACL on a later copy back, a stale one would win), and the
// capabilities root gave a file, which a user's copy goes without. A copy whose owner or group
// is not its source's loses its set-user-ID and set-group-ID bits, and one whose group is not
// its source's its group rights too: they were meant for the members of another group.
// ACLs are the source's exactly: an access ACL (and a folder's default ACL) that a new entry
// inherited from a default ACL of the folder it was made in goes where the source has none,
// so a move into such a folder widens nobody's access. Times are set last, and reading a
// copy afterwards through `ReadHandle` with `AccessTime::Keep` leaves them as set. The source
// is read the same way, so a copy that stops halfway leaves the source's access times too.
// An extended attribute that the target's file system does not take at all (btrfs's
// "btrfs.compression" on another file system) is no data: a caller that asks is told its name
// and the copy goes on; any other refusal fails the copy.
// New files and folders are made exclusively and never through a link: a name that exists
// fails with code 183.
//
// On Windows a link is a mount-point junction and a copy is flushed file by file; on Linux a
// link is an absolute symbolic link and a copy is flushed with one sync of its file system.
// Every call here takes paths of any length (a tree thousands of levels deep).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/folders.hpp"
#include "platform/result.hpp"

namespace qmk::platform {

/// The path to hand to the system for a path text: a Windows path "X:\..." of a drive in the
/// drive table is mapped to its mount; on Linux any other drive path has no native form
/// (nothing); every other text is returned as it is.
std::optional<std::string> native_of(std::string_view path);

/// What a mover listing sees of one entry; links are never followed.
enum class NodeKind : uint8_t {
    File,        // a regular file
    Folder,      // a folder of the same file system
    Link,        // a symbolic link or any other reparse point
    MountPoint,  // a folder that is the root of a mount (another or the same file system)
    Special,     // a device, FIFO or socket
};

struct NodeFacts {
    NodeKind kind = NodeKind::File;
    uint64_t size = 0;
    uint64_t dev = 0;  // volume
    uint64_t ino = 0;  // file number on the volume
    // Both 0 for a folder that has no times of its own: the empty folder a btrfs snapshot
    // shows in place of a nested subvolume, whose times are "now" at every look.
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;  // change time (attributes, names, content)
    int64_t atime_ns = 0;  // access time (0 for such a placeholder too)
    uint32_t mode = 0;     // permission bits
    uint32_t nlink = 0;    // names the file has (hard links); 0 when not known
    // Bytes of the blocks the entry holds (a sparse file's holes hold none); Windows: the size.
    uint64_t allocated = 0;
    // What keeps its folder from losing it (Linux; Windows tells none): its owner (in a sticky
    // folder only the owners may remove it), marked immutable or append-only, the top of a
    // mount (a file bound over).
    uint32_t uid = 0;
    bool pinned = false;
    bool mounted = false;
};

/// Facts of `path` itself (a link is described, not followed); from the folder `memo` keeps
/// open for it, when given.
Result<NodeFacts> node_facts(const std::string& path, FolderMemo* memo = nullptr);

/// Lists the folder `dir`: `sink` gets every entry's name (raw bytes) and facts, in listing
/// order. An error when the folder cannot be opened or read, or an entry's facts cannot be read
/// (then the listing stops there); an entry that vanishes meanwhile is left out. The listing
/// leaves the folder's access time as it was where this process may (Linux: the folder's owner,
/// or root); anybody else's listing is an access like any other.
Status list_nodes(const std::string& dir,
                  const std::function<void(std::string_view name, const NodeFacts&)>& sink);

/// The entries of a folder as its listing gives them (raw names, never "." or "..", sorted by
/// name), each with the file number its folder entry holds, and the folder's volume.
struct ListedIds {
    uint64_t dev = 0;
    std::vector<std::pair<std::string, uint64_t>> entries;
};
/// The entries of the folder `dir`, no entry looked at on its own. Its access time stays as
/// `list_nodes` leaves it. Unsupported where a listing gives no file numbers (Windows).
Result<ListedIds> list_ids(const std::string& dir);

/// Creates the folder `path`, which must not exist (code 183 when it does, even as a link);
/// only its owner may enter it until `copy_folder_attributes` gives it its final rights.
Status make_folder_new(const std::string& path);

/// What copies left behind of their sources' attributes: extended attributes the target's file
/// system does not support (their names, and how many files and folders had any); copies that
/// could not take their source's group (a user hands a file only to groups it belongs to),
/// which keep no rights for the group they got instead; copies that lost their set-user-ID or
/// set-group-ID bits, their owner or group not being the source's; copies made without the
/// capabilities root gave their source (`security.capability`, which only root sets); and
/// copies whose times the target's file system cannot hold (a date before 13 December 1901 or
/// past 19 January 2038 on ext4 of 128-byte inodes or on xfs without `bigtime`), which the
/// kernel set to the nearest it holds, and the bounds they were set to. Copies by their own
/// paths, the first few of each.
struct AttributesLeft {
    static constexpr size_t FEW = 3;
    std::set<std::string> names;
    uint64_t items = 0;
    uint64_t groups = 0;
    std::vector<std::string> groups_few;
    uint64_t set_ids = 0;
    std::vector<std::string> set_ids_few;
    uint64_t capabilities = 0;
    std::vector<std::string> capabilities_few;
    uint64_t times = 0;
    std::vector<std::string> times_few;
    // The earliest time the target holds (seconds since 1970), where an earlier time of a copy
    // was raised to it; the latest, where a later one was lowered to it.
    std::optional<int64_t> earliest_held;
    std::optional<int64_t> latest_held;

    /// Adds what `more` found, its few after these (as many as there is room for).
    void add(const AttributesLeft& more) {
        names.insert(more.names.begin(), more.names.end());
        items += more.items;
        groups += more.groups;
        set_ids += more.set_ids;
        capabilities += more.capabilities;
        times += more.times;
        if (more.earliest_held) earliest_held = more.earliest_held;
        if (more.latest_held) latest_held = more.latest_held;
        for (const auto& [few, more_few] :
             {std::pair{&groups_few, &more.groups_few}, std::pair{&set_ids_few, &more.set_ids_few},
              std::pair{&capabilities_few, &more.capabilities_few},
              std::pair{&times_few, &more.times_few}})
            for (const std::string& path : *more_few)
                if (few->size() < FEW) few->push_back(path);
    }
};

/// Copies the regular file `src` to the new file `dst` (which must not exist) with its
/// attributes, as described above. With `left`, an extended attribute the target's file system
/// does not support is added there instead of failing the copy. Both are reached from the
/// folders `memo` keeps open, when given.
Status copy_file_new(const std::string& src, const std::string& dst, AttributesLeft* left = nullptr,
                     FolderMemo* memo = nullptr);

/// Gives the file `existing` the further name `path`, which must not exist (a hard link). An
/// `Unsupported` error where the file system has no such names (or no more for this file).
/// Both are reached from the folders `memo` keeps open, when given.
Status link_file_new(const std::string& existing, const std::string& path,
                     FolderMemo* memo = nullptr);

/// Gives the folder `dst` the owner, rights, extended attributes and times of folder `src`;
/// `left` as for `copy_file_new`. With `atime_ns`, that access time instead of the one `src`
/// has now (the one read before `src` was listed, which a listing may have changed). The
/// permission bits `shut` (of 077) are left out of its rights (a folder that gets rights of
/// its own afterwards lets nobody in meanwhile; platform/rights.hpp).
Status copy_folder_attributes(const std::string& src, const std::string& dst,
                              AttributesLeft* left = nullptr,
                              std::optional<int64_t> atime_ns = std::nullopt, uint32_t shut = 0);

/// Whether this process may read the file `path` (a link is not followed): nothing when it
/// may, else why not. Asked of the system without opening the file (Linux: the effective
/// user's access, ACLs included; root reads any file of a local file system). From the folder
/// `memo` keeps open for it, when given.
Status may_read(const std::string& path, FolderMemo* memo = nullptr);

/// The room the extended attributes of `path` that a copy carries take (see `copy_file_new`):
/// their names' and values' bytes, in all and of the largest one. Both 0 where it has none
/// (and on Windows, where a copy's streams and attributes go with its content).
struct AttributeBytes {
    uint64_t total = 0;
    uint64_t largest = 0;
};
Result<AttributeBytes> attribute_bytes(const std::string& path);

/// An extended attribute that a file system refused to take.
struct AttributeRefusal {
    std::string name;
    uint64_t bytes = 0;  // its value's
    Error error;
};

/// Gives `trial`, a file or folder this process made as a stand-in for the copy of `src` (a
/// file or folder alike), the extended attributes of `src` that a copy carries, as
/// `copy_file_new` gives them: nothing when it took them (an attribute of a kind its file
/// system does not support at all is left out, as a copy leaves it out), else the first one
/// refused. Windows: nothing (no attributes are carried apart from the content).
std::optional<AttributeRefusal> try_attributes(const std::string& src, const std::string& trial);

/// Whether the file system of the empty file `path` (made by this process) takes a file of
/// `size` bytes: an error (Linux: EFBIG) when its files may not be as large, so that a copy
/// would fail at that size. No data is written: the kernel is asked of the size with a hole
/// punched past the end, and where a file's own kind limits it further (ext4 without extents)
/// the file is given the size as a hole and then none. Windows: nothing known, no error.
Status takes_size(const std::string& path, uint64_t size);

/// A handle on the file system of a folder, for flushing what was written to it since.
class VolumeFlush {
  public:
    /// Opens the folder `dir`; later `flush` reports write-back failures from then on.
    static Result<VolumeFlush> open(const std::string& dir);
    VolumeFlush(VolumeFlush&& o) noexcept;
    VolumeFlush& operator=(VolumeFlush&& o) noexcept;
    VolumeFlush(const VolumeFlush&) = delete;
    VolumeFlush& operator=(const VolumeFlush&) = delete;
    ~VolumeFlush();

    /// Writes every file and folder of the file system that is still in memory to disk.
    Status flush();

  private:
    explicit VolumeFlush(intptr_t fd) : fd_(fd) {}
    intptr_t fd_ = -1;
};

/// Writes the new file `path` (which must not exist) of `size` bytes, its content made a piece
/// at a time by `fill` (the piece's offset in the file and the piece to fill, at most 4 MiB),
/// so that what is held in memory stays small whatever the size. A failed write leaves what
/// was written so far.
Status write_new_file_in_pieces(
    const std::string& path, uint64_t size,
    const std::function<void(uint64_t at, std::span<char> piece)>& fill);

/// Flushes the entries of the folder `dir` (names added, renamed or removed) to disk.
Status flush_folder(const std::string& dir);

/// Whether `e`, a failure to rename a folder, is what another program's hold on the folder or
/// on something in it gives: a busy folder; on Windows also a sharing or lock violation or
/// access denied, which an open handle below the folder gives.
bool is_held_failure(const Error& e);

/// Creates a link at `link` (which must not exist) that leads to the absolute folder `target`.
Status make_folder_link(const std::string& link, const std::string& target);

/// Whether `make_folder_link` makes a link to a folder that does not exist yet, so that a
/// trial of a link before its target is made tells what the real one will meet: true on
/// POSIX, where a symbolic link's text is not looked at; false on Windows, where Wine refuses
/// a junction to a missing folder (the trial is left out there).
bool links_to_missing_folders();

/// The text a link at `path` holds.
Result<std::string> read_link(const std::string& path);

/// The folder that holds an entry, held open so that every change made beside that entry
/// is made by name relative to the folder held, wherever its path leads meanwhile (a mount
/// over it, a folder renamed on the way). Linux holds a descriptor; Windows holds the path
/// and acts through it as before, and cannot exchange two names.
class HeldParent {
  public:
    /// Holds the folder of the absolute `path`, after the gate of every removal and rename
    /// (platform/remove.hpp) judged `path`.
    static Result<HeldParent> open(const std::string& path);
    HeldParent(HeldParent&& o) noexcept { swap(o); }
    HeldParent& operator=(HeldParent&& o) noexcept {
        HeldParent taken(std::move(o));
        swap(taken);  // what this held goes with `taken`
        return *this;
    }
    HeldParent(const HeldParent&) = delete;
    HeldParent& operator=(const HeldParent&) = delete;
    ~HeldParent();

    /// The last name of the path it was opened for.
    const std::string& name() const { return name_; }

    /// Nothing when the gate still passes the path it was opened for, that path's folder is
    /// still the folder held, and the entry `name()` in it is still the one of identity
    /// (`dev`, `ino`): the entry gone is a not-found error, anything else another error.
    Status still_holds(uint64_t dev, uint64_t ino) const;
    /// Facts of the entry `name` itself.
    Result<NodeFacts> facts(std::string_view name) const;
    /// Renames the entry `from` to `to`, never replacing anything (`rename_new`).
    Status rename(std::string_view from, std::string_view to) const;
    /// Whether `exchange` can work here at all: false on Windows, which exchanges no names;
    /// on Linux true, and the file system answers at the exchange.
    bool may_exchange() const;
    /// Exchanges the entries `a` and `b` in one step: each takes the other's name, and
    /// neither name is missing at any moment. An `Unsupported` error where the file system
    /// cannot (and on Windows), with nothing changed.
    Status exchange(std::string_view a, std::string_view b) const;
    /// Makes the link `name` (which must not exist) to the absolute folder `target`
    /// (`make_folder_link`).
    Status link(std::string_view name, const std::string& target) const;
    /// Gives the entry `name` itself (a link is not followed) the owner and group of the entry
    /// `like`, as far as this process may: root any; another user changes nothing (a link it
    /// makes is its own already), which is no failure. Windows: nothing to do, a junction has
    /// the rights its folder hands it.
    Status own_like(std::string_view name, std::string_view like) const;
    /// Removes the link `name`; anything else there is left alone and fails.
    Status remove_link(std::string_view name) const;

  private:
    HeldParent() = default;
    void swap(HeldParent& o) noexcept {
        std::swap(fd_, o.fd_);
        dir_.swap(o.dir_);
        name_.swap(o.name_);
        path_.swap(o.path_);
    }
    intptr_t fd_ = -1;  // Linux: the folder held
    std::string dir_;   // the folder's path, for messages (and Windows' acts)
    std::string name_;
    std::string path_;  // the path it was opened for, cleaned
};

}  // namespace qmk::platform
