// Moving a folder to another drive and leaving a link in its place, so that every program that
// used the old path still finds its files.
//
// `move_out` never risks the data. It copies the whole folder beside the target under the
// temporary name "<target>.qmk-partial" (made fresh, with a mark file inside that tells a
// leftover of an earlier run from anybody else's folder), checks every copied file against its
// source by size and BLAKE3 digest, flushes the copy to disk, and only then switches. The
// folder that holds the source is held open from the first check on (a descriptor on Linux),
// and every change beside the source is made by name in it: a folder mounted over that path
// meanwhile takes no part, and right before the first of them the path must still name the
// folder held. The copy takes the target name; a link (a junction on Windows, an absolute
// symbolic link on Linux) to it is made under "<source>.qmk-moving" and exchanged with the
// source in one step, so that the source path is never missing; where the file system cannot
// exchange two names (and on Windows), the link goes again, the source is renamed to
// "<source>.qmk-moving" and the link made at the source path. The link is read back, and
// the old copy is deleted last, after it was listed again and found unchanged and unheld. At
// every moment one complete, checked copy exists under a known name. Renames never replace
// anything, and a rollback goes back the way the switch came, deletes only what this run
// created and stops at its first failure, saying where the data is.
//
// A copy is deleted after a failure only while its source is whole (every file of the walk
// still in it, the same file): otherwise it stays, under its partial name or at the target
// without a link, and the message says what became of the source and where the copy is.
//
// A run killed half way leaves its folders under their temporary names. The next move looks
// for them before it looks at the source: a moving folder whose source path is missing is
// renamed back (the way a rollback goes) only when a complete copy of it stands at the target
// or in the partial folder, which tells what the switch left from a folder of that name that
// somebody else made; a link under the moving name that leads to the target, beside the
// source folder, is what a switch killed before the exchange left, and goes; any other moving
// folder, and a partial folder without its mark, is named to the user and left as it is.
//
// The source walk refuses links, mount points, devices, FIFOs and sockets inside the source.
// On Linux neither an open file nor a process working inside a folder stops a rename, so a
// move is refused while a process holds the source (/proc: a file or folder of it open or
// mapped, or its working or root folder in it), and the old copy is deleted only when, after
// the switch, no process holds it and nothing in it changed since the walk: a process that
// entered the source after the first look, or a file written during the switch, keeps the
// old copy under its moving name, and the result says where both copies are. The scan of
// /proc does not see every process (another user's, one outside the mover's PID namespace),
// so the kernel is also asked of each file, wherever the scan looks, whether any other
// descriptor or mapping of it is open anywhere (platform/openprobe.hpp): such a file is held
// as if the scan had found it. A file of an overlay is also asked about, and known to the
// scan, as the layer's file beneath it, which a process may hold by its own path (a
// container's host does). What neither sees, a process working inside the source that
// holds no file open, the watch still may: every folder of the source is watched for changes
// from before the copy until the old copy is gone (platform/watch.hpp); a change seen stops
// the deletion and keeps what is left of the old copy. Such a process may also open a file
// while the old copy is deleted: each file goes under a lease held across its own unlink
// (platform/remove.hpp, `Unlink::Leased`), so an opener waits meanwhile, and a file somebody
// holds or opens, or an entry the walk did not list, stops the deletion and keeps the rest
// likewise; only what the walk listed is ever deleted. A file of another user, which only
// that user (or root) may take a lease on, stays in the old copy and the note names it: a
// process of that user may hold it, and neither the scan nor a lease can tell. A source the
// watch cannot cover (more folders than the system lets be watched) is refused before
// anything is written, with the limit and the count. The result's note also says how many
// files the kernel could not be asked about when the scan missed processes, and which files
// keep another name (a hard link) outside the source, which the move splits from the moved
// copy, which subvolumes nested in the source became plain folders at the target, which
// files could not keep their group (a user hands a file only to a group it belongs to; such a
// copy keeps no rights for the group it got) or lost their set-user-ID and set-group-ID bits,
// which lost the capabilities only root may set (a user's move), and which have times the
// target's file system cannot hold (past January 2038 on some). It also says what the
// target's mount changes: a file system in memory, emptied at restart; programs that do not
// run there (noexec) or run without their set-ID rights and capabilities (nosuid).
//
// A move harms nothing around the source: the link left there has the source folder's owner
// and group (root's link in a sticky folder such as /tmp would lock the folder's owner out of
// its own path), and the moved top folder lets in nobody the folders above the source kept
// out, judged by each one's owner, group, ACL and bits as the kernel judges them; an ACL entry
// of its own keeps in a user or group a folder above let through, where the target keeps ACLs
// (mover_access.hpp). The note says whom it keeps out as before and who lost access.
//
// What the move can know it cannot finish is refused before anything is written, with its
// cause: a source that is a btrfs snapshot's placeholder of a subvolume (never handed to a
// rename or an exchange, which would abort the pool's transaction); a temporary name longer
// than its folder's file system takes; an entry of the source, a folder as well as a file,
// that could not be removed afterwards (named itself, or as the folder marked unchangeable
// that holds it, or as a file a mount stands on); a folder or file inside the source that a
// live mount uses (a bind mount's root, an overlay's upper, lower or work folder), named with
// the mount; a side whose file system cannot rename a folder without the risk of replacing
// (FUSE file systems such as ntfs-3g), and a link text (the target's whole path) longer than
// the source's file system takes, both found by trying them on an empty folder and a link of
// the move's own beside the source and at the target, removed again; a target path where any
// entry stands, a link that leads nowhere too; a file the moving user may not read; a file
// larger than the target's file system takes, and an extended attribute it cannot hold, both
// found by trying them on entries of the move's own in a folder beside the target (the size
// asked of the system without writing anything), removed again. The room checks count what
// the copy makes there (`space_needed`, `inodes_needed`), against the disk's room and against
// a quota the system shows (a btrfs subvolume's quota group); a quota the copy meets anyway is
// named as the quota.
//
// Listings leave the access times of the source's folders as they were where the user may
// (the folders' owner, or root), as reads of its files do; the copy's folders take the access
// times read before the walk listed them, which another user's listing changes.
//
// The target is judged as the source is, before anything is written there: a target at or
// under a guarded place (platform/places.hpp), by its text or by the identity of its nearest
// existing folder (a bind mount of such a place), is refused.
//
// The file operations of a move (facts, create, copy, rename, link, remove) go through a
// `FileOps`, the backend's unless the caller (a test) hands in one that makes chosen steps fail.
//
// Paths: a Windows path "X:\..." is served through the drive table (platform/volume.hpp); other
// paths are this machine's. Messages name paths as the caller wrote them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/blake3.hpp"
#include "platform/fs.hpp"
#include "platform/holders.hpp"
#include "platform/movefs.hpp"
#include "platform/openprobe.hpp"
#include "platform/result.hpp"
#include "platform/volume.hpp"
#include "platform/watch.hpp"

namespace qmk::mover {

/// The names beside the target and the source that a move works under: the copy being made,
/// and the source while it is switched.
inline constexpr std::string_view PARTIAL = ".qmk-partial";
inline constexpr std::string_view MOVING = ".qmk-moving";

/// Progress and cancellation, owned by the caller; every field is atomic (relaxed).
struct Progress {
    std::atomic<uint64_t> bytes_done{0};  // copied, then (from phase 2) checked
    std::atomic<uint64_t> bytes_total{0};
    std::atomic<uint64_t> files_done{0};  // copied
    std::atomic<uint64_t> files_total{0};
    std::atomic<uint8_t> phase{0};  // 1 copy, 2 check, 3 switch, 4 removing the old copy, 5 done
    std::atomic<bool> cancel{false};
};

/// The per-file hook's answer.
enum class Hook : uint8_t { Go = 0, Cancel = 1, FailWrite = 2, Corrupt = 3 };

struct MoveResult {
    std::string from;
    std::string to;
    std::vector<std::string> leftovers;  // what removing the old copy left behind
    uint64_t bytes = 0;
    uint64_t files = 0;
    double copy_ms = 0;
    double verify_ms = 0;
    double flush_ms = 0;  // writing the checked copy to disk before the switch
    // What the user should know: why the old copy was kept and where both copies are, which
    // files keep other names outside the source, how many files could not be checked.
    std::string note;
    std::string kept;  // the old copy's path as shown when it was kept; else empty
    // Memory ran out once the move stood (while the old copy was removed, or the note made):
    // the note says what of the old copy is left, and where.
    bool memory_ran_out = false;
};

/// One file of a walk: its path and what the listing saw.
struct FileEntry {
    std::string path;  // native path
    uint64_t size = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    uint32_t nlink = 0;      // names the file has (hard links); 0 when not known
    uint64_t allocated = 0;  // bytes of the blocks it holds: less than `size` for a sparse file
    // What keeps its folder from losing it, as the listing saw (platform::NodeFacts).
    uint32_t uid = 0;
    bool pinned = false;
    bool mounted = false;
};

/// A folder of a walk (the walked folder itself excluded).
struct FolderEntry {
    std::string path;  // native path
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    int64_t atime_ns = 0;  // as read before the folder itself was listed
};

/// A walk: the files (the file list that drives copy and check) and the folders below.
struct FileList {
    std::vector<FileEntry> files;
    std::vector<FolderEntry> folders;  // each after its parent
};

/// Answers of a step that can fail with a message for the user.
template <typename T>
using Said = Result<T>;  // the error's `message` is the text to show

/// Points of the switch where a test may act on the file system (a stand-in for another
/// program): called on the mover's thread.
/// In the order they come: BeforeSwitch, TargetRenamed, LinkWaiting (only where the file
/// system exchanges two names), SourceRenamed, LinkMade.
enum class Stage : uint8_t {
    BeforeSwitch,   // the copy is checked and flushed; nothing renamed yet
    SourceRenamed,  // the source waits under its moving name (the link at its path, when
                    // the two were exchanged)
    TargetRenamed,  // the copy has the target name; the source is where it was
    LinkMade,       // the link stands at the source path, the source found unchanged
    LinkWaiting,    // the link waits under the moving name, to be exchanged with the source
};
using StageProbe = std::function<void(Stage)>;

/// What the removal of the old copy met, by paths relative to it (`FileOps::remove_old_copy`).
/// Each one stopped the removal, and what was not removed yet stays.
struct OldCopyRemoval {
    Status status;        // the removal's first failure, as `remove_tree` gives it
    std::string held;     // a file somebody has open or mapped, or opened before its unlink
    std::string reached;  // a file somebody began to open as it was unlinked: it is gone
    std::string changed;  // an entry the walk did not list, another entry at a listed name,
                          // a file written since, or one gone before its turn
    size_t removed = 0;   // entries and folders removed
    // Files of another user, which no lease could be had on (a process of that user may hold
    // them unseen): each stays, the removal of the rest goes on. The first five, and how many.
    std::vector<std::string> not_leased;
    size_t not_leased_count = 0;
};

/// The steps of a move that touch files, one function each.
struct FileOps {
    /// Facts of `path`, a link followed when `follow`.
    std::function<Result<platform::FileInfo>(const std::string& path, bool follow)> stat;
    /// What `path` itself is; a link is described, not followed.
    std::function<Result<platform::NodeFacts>(const std::string& path)> facts;
    /// Makes the new folder `path`.
    std::function<Status(const std::string& path)> create;
    /// Copies the file `src` to the new file `dst`; extended attributes the target's file
    /// system does not support are added to `left` instead of failing the copy. `folders`
    /// keeps the folders of a run of copies open, when given.
    std::function<Status(const std::string& src, const std::string& dst,
                         platform::AttributesLeft& left, platform::FolderMemo* folders)>
        copy;
    /// Renames without replacing anything.
    std::function<Status(std::string_view from, std::string_view to)> rename;
    /// Makes the link `link` to the absolute folder `target`.
    std::function<Status(const std::string& link, const std::string& target)> link;
    /// Removes one entry itself.
    std::function<Status(std::string_view path)> remove;
    /// Removes a folder with everything below it. `stop` (when set) is asked before each run of
    /// a folder's entries and each folder is removed; once it answers true, nothing more is
    /// removed.
    std::function<Status(std::string_view path, const std::function<bool()>& stop)> remove_tree;
    /// Removes the old copy, the folder `path` whose walk `list` was made at `walked`: only
    /// what that walk listed, each file under a lease held across its own unlink
    /// (`platform::Unlink::Leased`), on many threads. A file somebody holds or opens, a file
    /// written since the walk, an entry the walk did not list, or `stop` answering true stops
    /// it everywhere (each thread at its next file): the rest stays. A file of another user,
    /// which no lease can be had on, stays alone, with the folders that hold it. `stop` is
    /// asked on one thread at a time, before each run of a folder's entries and before each
    /// folder. `unchanged`: the caller found `path` still what `list` lists a moment ago and
    /// `stop` has seen every change since, so `list` is the removal's listing as it stands;
    /// otherwise `path` is walked once more to tell. `leases` (when given) holds leases kept
    /// standing on files of it since they were found free: one somebody waits for (an opener
    /// since) keeps the whole old copy before anything goes; each file's lease is taken over
    /// from there instead of taken anew; all it still holds are dropped once it is over.
    std::function<OldCopyRemoval(const std::string& path, const FileList& list,
                                 const std::string& walked, const std::function<bool()>& stop,
                                 bool unchanged, platform::HeldLeases* leases)>
        remove_old_copy;
    /// Starts watching the folder `top` and the folders of its walk `list` for changes.
    std::function<Result<platform::ChangeWatch>(const std::string& top, const FileList& list)>
        watch;
    /// The disk `path` lies on, a link followed (`platform::disk_of`: every subvolume and bind
    /// mount of one file system is one disk); nothing when it cannot be told.
    std::function<std::optional<uint64_t>(const std::string& path)> disk;
    /// The switch's steps beside the source, by name in the folder that holds it
    /// (`platform::HeldParent`): a rename that replaces nothing; two names exchanged in one
    /// step (an `Unsupported` error where the file system cannot); a link made; a link removed.
    std::function<Status(const platform::HeldParent& in, std::string_view from,
                         std::string_view to)>
        rename_in;
    std::function<Status(const platform::HeldParent& in, std::string_view a, std::string_view b)>
        exchange_in;
    std::function<Status(const platform::HeldParent& in, std::string_view name,
                         const std::string& target)>
        link_in;
    std::function<Status(const platform::HeldParent& in, std::string_view name)> unlink_in;
    /// Gives the copied file `existing` the further name `path` (a hard link); an
    /// `Unsupported` error where the target's file system has no such names. `folders` as for
    /// `copy`.
    std::function<Status(const std::string& existing, const std::string& path,
                         platform::FolderMemo* folders)>
        link_file;
};

/// The backend's file operations (platform/fs.hpp, movefs.hpp and remove.hpp).
const FileOps& native_file_ops();

/// What the target's file system makes of the files a copy writes there.
struct TargetKind {
    uint64_t block = 4096;      // the unit files take space in
    uint64_t link_limit = 0;    // the most names one file may have; 0 when no copy reaches it
    uint64_t inline_limit = 0;  // files of 1 to this many bytes live in the metadata (btrfs)
};

/// The files a copy of the walk `list` makes at the target: a file of several names in the list
/// once, but each of its names past the target's `link_limit` a file of its own (the copy gives
/// the first file as many names as the target lets it have, and copies each name after that
/// alone).
uint64_t files_made(const FileList& list, const TargetKind& target);

/// The bytes a move of the walk `list` needs free on the target: what its copy takes there
/// (the blocks each file made holds, so a sparse file's holes count nothing; a file kept
/// inline in the metadata the items that hold it, twice, as btrfs keeps its metadata on one
/// device; a block for each folder, for the partial folder and for its mark) and the 64 MiB
/// the move leaves free beside it. The refusal for want of room shows this figure as what is
/// needed.
uint64_t space_needed(const FileList& list, const TargetKind& target);

/// The inodes a move of the walk `list` needs free on the target: the files made, the folders,
/// the partial folder and its mark.
uint64_t inodes_needed(const FileList& list, const TargetKind& target);

/// Checks that the source can be moved to the target: (total bytes, number of files).
Said<std::pair<uint64_t, uint64_t>> check(std::string_view source, std::string_view target,
                                          const FileOps& ops = native_file_ops());

/// Moves `source` to `target` (see above). Files are copied many at once by threads the move
/// starts itself, as many as the limits on memory and threads leave room for (none beside the
/// caller's where they leave room for no other; a thread the system refuses is one fewer,
/// never a failure, never the end of the process). `hook`, when set, is called on the caller's
/// thread for each copied file in list order as the copies complete, with the number of files
/// copied so far (files after it may be copied already: copies made past a stop are removed with
/// the partial folder). `probe` (tests only) is called at the points of the switch. Memory that
/// runs out ends the move as a failure
/// (`ran_out_of_memory`), with what it wrote put back.
Said<MoveResult> move_out(std::string_view source, std::string_view target, Progress& progress,
                          const std::function<Hook(uint64_t)>& hook,
                          const StageProbe& probe = nullptr,
                          const FileOps& ops = native_file_ops());

/// Whether the failed move `e` ended because memory ran out. What it wrote is put back as after
/// any other failure (the copy removed before the switch, the switch rolled back), and its
/// message says what could not be; a caller that has its own words for memory says them.
bool ran_out_of_memory(const Error& e);

/// "複製「{rel}」失敗：{error text}".
std::string copy_failed_text(std::string_view rel, const Error& e);

/// Walks `folder` depth first, refusing links, mount points and special files inside it.
Said<FileList> walk(const std::string& folder);

/// The root of the volume that holds `path` (`platform::volume_root`).
inline std::optional<std::string> volume_root(std::string_view path) {
    return platform::volume_root(path);
}

/// `path` with `suffix` appended, after trailing separators and "." components are dropped, so
/// that "D:\data\" and "/a/b/." name the folder itself, never a name inside it.
std::string with_suffix(std::string_view path, std::string_view suffix);

/// BLAKE3 digest of a whole file, read in 1 MiB blocks through one buffer.
Result<blake3::Digest> hash_file(const std::string& path);

/// Checks the copy of one listed file: nothing when it is good, else the message.
std::optional<std::string> verify_file(const std::atomic<bool>& cancel,
                                       std::atomic<uint64_t>& bytes_done, const std::string& source,
                                       const std::string& copy, const FileEntry& entry);

/// Display paths of at most 5 files of the list, in list order, that another program holds:
/// open or mapped (what /proc shows, every file) or not to be opened exclusively (Windows,
/// the first 5000 files).
std::vector<std::string> in_use_files(const std::vector<FileEntry>& files);

/// Paths of at most 5 entries of the walk `list` of `folder` that another program holds: first
/// its files, as `in_use_files` finds them; then `folder` itself and the folders below it
/// that a process works in (its working or root folder) or holds open (what /proc shows;
/// on Windows such a handle refuses the rename instead), as the scan `held` found them.
/// Paths are `folder` as `shown` plus the names below it.
std::vector<std::string> in_use_entries(
    const std::string& folder, const FileList& list, const std::string& shown,
    const std::vector<platform::FileKey>& held = platform::held_nodes());

/// Makes `link` (which must not exist) lead to the folder `target`.
Status make_junction(const std::string& link, const std::string& target,
                     const FileOps& ops = native_file_ops());

/// Entries the folder lists, -1 when it cannot be listed.
int64_t entry_count(const std::string& folder);

/// Removes `folder` with everything in it; what was left behind (its path alone when it
/// cannot be walked, else up to 20 of its files); empty when it is gone.
std::vector<std::string> remove_tree(const std::string& folder,
                                     const FileOps& ops = native_file_ops());

}  // namespace qmk::mover
