// Removing and renaming: the one way the program deletes or renames anything.
//
// Descriptors, not paths. A tree is opened at its root without following a
// link; every folder below is reached only from the root's descriptor,
// through one openat(O_NOFOLLOW|O_DIRECTORY) per listed name, and each step
// must find the folder the listing saw (same device and file number). Entries
// are removed with unlinkat relative to their folder's descriptor. So a
// folder swapped for a link, or for another folder, between the listing and
// the removal is never entered: that step fails and its entries stay.
//
// One file system. A folder on another device, or the root of a mount, is
// listed as a `Mount` entry and never entered; removing it fails (busy), and
// the failure is the caller's to report.
//
// Few descriptors, no climb from the root. The tree keeps two (its root and
// the root's parent). A pass over the listing (listing it, checking or
// removing its entries, removing its folders) goes through a `Descent`: the
// folders on the way down to the last folder reached, held open, so the next
// folder is reached from its nearest held ancestor, one checked step per
// folder, and a pass costs the same per folder however deep the tree. A
// descent keeps at most its share of a budget (a quarter of the descriptor
// limit, never more than 512, for all descents together, read when the pass
// starts); past it, it keeps the newer half of its folders and every other
// one of the older half. A folder above the deepest one held (the way back up
// of the pass that removes folders) is reached through ".." from the nearest
// held folder below it when that is shorter, each step checked like a step
// down, so a deep chain costs a step per folder at any budget. A descent
// lives for one pass: a folder moved away between two passes is not reached
// again by the next one.
//
// The gate. `RemovalTree::open`, `remove_entry`, `remove_tree` and
// `rename_new` refuse, whatever the caller, an empty or relative path and
// every place the gate of platform/places.hpp refuses, judged on what the
// path names, on the folder actually opened and by identity. A tree stays
// judged only while the machine does (the rule is told there in full): when
// the mount table changes the tree is judged again; a folder listed that a
// mount shows elsewhere (a bind's source, an overlay's layer) refuses the
// tree before anything goes; and a run of entries goes only while its
// folder is where the listing found it, which is made sure of before the
// run unless it was fewer than two runs' worth of entries before (`RUN`):
// from the kernel's path of the folder held, or past PATH_MAX from a folder
// above whose path the kernel can give and the listed names down from it; a
// few steps up by name to a folder made sure of, or a step down by name from
// one, stand in for the whole way. A folder that moved is judged again where
// it lies now. A refusal stops every removal of the tree that follows, of
// folders too. A removal by runs takes at most `RUN` entries of a folder at
// a time. Windows makes none of these checks while a tree is removed: it has
// no mount table, and its backend keeps its own ways.
//
// Never replaced, never copied. `rename_new` fails when the target exists
// and when it lies on another file system; nothing is copied in its place.
//
// The test jail. A test executable installs a guard that every removal and
// rename calls first with the real path of what it is about to remove or
// rename (on Linux the kernel's path of the opened folder followed by the
// name); the guard stops the process when the path lies outside the test's
// jail. The program itself installs none: its removals do not pay for it.
//
// Thread safety: a `RemovalTree` is read-only after `open`; `list`,
// `check_entries`, `remove_entries` and `remove_folder` may run on many
// threads at once (each on its own part of the listing, each thread with its
// own `Descent`). A `HeldFolder` may be used by many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/openprobe.hpp"
#include "platform/places.hpp"
#include "platform/result.hpp"

namespace qmk::platform {

/// What a listed entry is.
enum class EntryKind : uint8_t {
    File,   // a file, FIFO, socket or device: removed with unlink
    Link,   // a symbolic link (to anything): removed itself, never followed
    Mount,  // a folder of another file system, or a mount root: never entered
};

/// How a removal unlinks a regular file of a tree.
enum class Unlink : uint8_t {
    Plain,  // at once
    // Under a write lease held across its own unlink (Linux; the lease of openprobe.hpp):
    // taken, found still standing, the file unlinked, the lease asked for again and dropped.
    // While it stands, whoever opens the file waits; it is not granted while anybody else has
    // the file open or mapped. A file that somebody has open or mapped, or opens before its
    // unlink, stays (code 32, SHARING_VIOLATION); so do another file found at the listed name
    // (code 3, "no longer the file that was listed") and the file written since the listing,
    // by its modification time or size as seen once the lease stands: a writer that let go
    // before the lease (code 3, "changed since it was listed"). A file somebody began to open
    // during its unlink is gone, and the opener has it (code 33, LOCK_VIOLATION): the kernel
    // gives no way to take the name back. A file no lease can be had on because it is another
    // user's (only its owner may take one, or a process allowed CAP_LEASE) stays, since a
    // process of that user may hold it (code 5, `is_not_leased`). A file no lease can be had
    // on otherwise (one on a file system without leases, leases turned off) goes as `Plain`,
    // if it is the file listed, as listed; on FUSE, NFS, CIFS and 9p a lease sees only the
    // openers of this view of the file, and is taken all the same. On an overlay the lease is
    // taken on the layer's file beneath (`Beneath`) when it is found: whoever opens the
    // overlay's file opens that one too, and a process may open it directly, which the
    // overlay's own lease would not see. Two names of one file (hard links) are one file to
    // a lease: leased on two threads at once, each would find the other's descriptor an
    // opener. So the files listed with more than one name (or an unknown count) take turns
    // in the whole process, a name at a time; the others may go on many threads at once.
    // Where a caller hands in all the names of a file it listed (`remove_names`), they go
    // under one lease instead, one right after the other. Windows unlinks every file as
    // `Plain`: a file open there refuses its delete.
    Leased,
};

/// A folder of a listing. Folder 0 is the root.
struct ListedFolder {
    uint32_t parent = 0;  // index of the parent folder; 0 for the root itself
    std::string name;     // name in the parent folder (raw bytes); empty for the root
    uint64_t dev = 0;     // identity seen by the listing
    uint64_t ino = 0;
};

/// What keeps a folder from losing an entry: its owner (in a sticky folder only the owners
/// may remove it), marked immutable or append-only, the top of a mount (a file bound over).
struct RemovalBars {
    uint32_t uid = 0;
    bool pinned = false;
    bool mounted = false;
};

/// A listed entry that is not a folder of the tree.
struct ListedEntry {
    uint32_t folder = 0;   // index of the folder that holds it
    std::string name;      // raw name bytes
    uint64_t size = 0;     // size the listing saw (a link's own size; 0 for a mount)
    uint64_t dev = 0;      // device the listing saw (Linux; 0 where it gives none)
    uint64_t ino = 0;      // file number; with `dev`, the file's identity
    uint32_t nlink = 0;    // link count the listing saw; 0 when unknown
    int64_t mtime_ns = 0;  // modification time of a file the listing saw (Linux); 0 when unknown
    EntryKind kind = EntryKind::File;
    // What keeps its folder from losing it, when the listing saw it (Linux): the check before a
    // removal (`RemovalTree::check_entries`) then takes it as seen, else it looks.
    std::optional<RemovalBars> seen;
};

class HeldFolder;

/// One name of a file to remove with its other names (`RemovalTree::remove_names`): entry
/// `entry` of the listing, in the folder `dir` (as `RemovalTree::hold` gave it).
struct NameIn {
    const Result<HeldFolder>* dir = nullptr;
    size_t entry = 0;
};

/// The most entries of one folder a removal by runs (`remove_tree`, the
/// entries of a listing) acts on between two checks of the tree.
inline constexpr size_t RUN = 64;

/// A listing: folders in the order they were met (each after its parent) and
/// entries appended folder by folder, so the entries of one folder are adjacent.
struct TreeListing {
    std::vector<ListedFolder> folders;
    std::vector<ListedEntry> entries;
};

/// The folders on the way down to the last folder one thread reached in a
/// tree, held open for one pass over its listing (see the top of this file).
/// It belongs to one thread and one tree; what it holds is closed with it.
class Descent {
  public:
    Descent();
    Descent(const Descent&) = delete;
    Descent& operator=(const Descent&) = delete;
    ~Descent();

  private:
    friend class RemovalTree;
    struct Held {
        uint32_t folder = 0;
        uint32_t depth = 0;  // 1 for a folder of the root
        intptr_t fd = -1;
    };

    /// Depth of folder `f` (0 for the root), from the parents' depths.
    uint32_t depth_of(const TreeListing& listing, uint32_t f);
    /// True when folder `f` at depth `depth` is held.
    bool holds(uint32_t f, uint32_t depth) const;
    /// The handle of folder `f` at depth `depth` when it is held; -1 otherwise.
    intptr_t held_fd(uint32_t f, uint32_t depth) const;
    /// Closes every held folder deeper than `depth`.
    void cut_below(uint32_t depth);
    /// Holds `fd` for folder `f`, one deeper than the last held one; when the
    /// budget is spent, thins the older half first.
    void push(uint32_t f, uint32_t depth, intptr_t fd);
    intptr_t top() const { return path_.back().fd; }
    /// The shallowest folder held deeper than `depth`; null when none is.
    const Held* held_below(uint32_t depth) const;
    /// Counts one folder opened on the way (see `descent_steps`).
    static void stepped();

    std::vector<Held> path_;        // by depth, not always every depth; the root is not in it
    std::vector<uint32_t> depths_;  // depth of the folders met so far, by index
    long budget_;                   // descriptors all descents may hold, read for this pass
};

/// The backends' own: closes a descriptor (handle) that a `Descent` or a
/// `HeldFolder` holds, and the number all descents together may hold (read
/// afresh at each call).
void close_held(intptr_t fd);
long held_budget();

/// Folders the descents of this process have opened on their way (down by
/// name, or up through ".."): what the passes over a tree cost, one step per
/// folder when all goes well, for the tests and benchmarks that watch it.
uint64_t descent_steps();

/// One folder of a listing held open, to act on its entries from any thread.
class HeldFolder {
  public:
    HeldFolder() = default;
    HeldFolder(HeldFolder&& o) noexcept : fd_(o.fd_), folder_(o.folder_) { o.fd_ = -1; }
    HeldFolder& operator=(HeldFolder&& o) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();

    uint32_t folder() const { return folder_; }

  private:
    friend class RemovalTree;
    intptr_t fd_ = -1;
    uint32_t folder_ = 0;
};

class Remover;

/// The backends' own: where a tree lay when it was opened, and what its
/// removal has made sure of since (Linux; none on Windows).
struct TreePlace;

/// A folder tree opened for removal.
class RemovalTree {
  public:
    /// Opens the folder `root` for removal: the gate, then the folder itself
    /// without following a link. A link or a file at `root` is refused (code
    /// 267, "not a folder"): remove those with `remove_entry`. `listing` is
    /// started with the root as folder 0.
    static Result<RemovalTree> open(std::string_view root, TreeListing& listing);

    RemovalTree(RemovalTree&& o) noexcept;
    RemovalTree& operator=(RemovalTree&& o) noexcept;
    RemovalTree(const RemovalTree&) = delete;
    RemovalTree& operator=(const RemovalTree&) = delete;
    ~RemovalTree();

    /// The root as given (cleaned of a trailing separator).
    const std::string& root() const { return root_; }
    /// Device (volume) of the tree.
    uint64_t device() const { return dev_; }

    /// Lists folder `folder` of `listing`: its folders on the same file system
    /// are appended to `listing.folders`, everything else to `listing.entries`.
    /// An error when the folder cannot be reached (it is gone, or no longer the
    /// folder the listing saw), opened or read; the entries met so far stay.
    /// An entry that vanishes while being looked at is left out.
    Status list(TreeListing& listing, uint32_t folder) const;
    /// The same within a pass: `descent` is where the previous folder was reached.
    Status list(TreeListing& listing, uint32_t folder, Descent& descent) const;

    /// Takes `given`, a listing of this tree made a moment ago by a walk of it (as `list`
    /// leaves one: the root first, each folder after the folder that holds it, the entries of
    /// a folder together), as `listing` instead of listing the tree: folder 0 as the tree was
    /// opened, and its folders looked up among what the mounts show, as `list` looks up those
    /// it finds. Nothing more is taken on trust: each folder is reached by name and must be
    /// the folder listed, and each entry is acted on as listed.
    void adopt(TreeListing& listing, TreeListing given) const;

    /// Reaches folder `folder` (from the nearest folder `descent` holds) and
    /// holds it open for `remove_entries` and `check_entries` on any thread.
    Result<HeldFolder> hold(const TreeListing& listing, uint32_t folder, Descent& descent) const;

    /// Called for each entry before it is acted on; false skips it (a cancel).
    using Proceed = std::function<bool(size_t entry)>;
    /// Called for each entry with the outcome of the act (skipped entries too,
    /// with a `Cancelled` error).
    using Done = std::function<void(size_t entry, const Status& outcome)>;

    /// Removes entries [first, last) of the listing, in order. A link or a
    /// mount is removed itself. When a folder cannot be reached every entry of
    /// it gets that error.
    void remove_entries(const TreeListing& listing, size_t first, size_t last,
                        const Proceed& proceed, const Done& done) const;
    /// The same for entries [first, last) of the one folder `dir` (as `hold`
    /// gave it: when it failed, each entry gets its error), each regular file
    /// unlinked as `how` says; `beneath`, for `Leased`, the layers beneath the
    /// tree's root when it lies on an overlay; `leases`, for `Leased`, leases kept standing on
    /// files of the tree (on no overlay), each taken over from there instead of taken anew.
    void remove_entries(const Result<HeldFolder>& dir, const TreeListing& listing, size_t first,
                        size_t last, const Proceed& proceed, const Done& done,
                        Unlink how = Unlink::Plain, const Beneath* beneath = nullptr,
                        HeldLeases* leases = nullptr) const;

    /// Removes the names `names` of one regular file, listed in any folders of the tree (all
    /// with the file's identity), together: as `Plain`, each at once; as `Leased`, under one
    /// lease taken through the first name and held across every unlink (see `Unlink`). Each
    /// name is found to be the file listed once the lease stands, before any goes: a name
    /// skipped, in a folder not reached, replaced or changed, or the file held, keeps every
    /// name, the cause's error told first and then given to the others as well. An opener
    /// that comes while they go keeps the names not gone yet (code 32); one that comes as the
    /// last goes has the file (code 33). `leases` as for `remove_entries`.
    void remove_names(std::span<const NameIn> names, const TreeListing& listing,
                      const Proceed& proceed, const Done& done, Unlink how,
                      HeldLeases* leases = nullptr) const;

    /// Predicts, without changing anything, whether each of entries [first,
    /// last) could be removed now, and why not: the folder's write and search
    /// rights, its sticky bit, immutable and append-only attributes of the
    /// entry and its folder, a read-only file system, a mount.
    void check_entries(const TreeListing& listing, size_t first, size_t last,
                       const Proceed& proceed, const Done& done) const;
    /// The same for entries [first, last) of the one folder `dir`.
    void check_entries(const Result<HeldFolder>& dir, const TreeListing& listing, size_t first,
                       size_t last, const Proceed& proceed, const Done& done) const;

    /// Removes folder `folder` (emptied by now) from its parent; folder 0 is
    /// the root itself. A folder that is gone counts as removed.
    Status remove_folder(const TreeListing& listing, uint32_t folder) const;
    /// The same within a pass (folders in any order that puts children first).
    Status remove_folder(const TreeListing& listing, uint32_t folder, Descent& descent) const;

    /// The display path of a folder or an entry: the root and the names joined
    /// with the root's separator.
    std::string folder_path(const TreeListing& listing, uint32_t folder) const;
    std::string entry_path(const TreeListing& listing, size_t entry) const;

  private:
    friend Status remove_tree(std::string_view, Remover&);
    friend Status remove_trash_entry(std::string_view, std::string_view, std::string_view);
    RemovalTree() = default;

    /// Lists the whole tree below folder 0, removes every entry, then every
    /// folder, the deepest first and the root last, going on past failures;
    /// the first failure. Each act goes through `remover`.
    Status remove_everything(TreeListing& listing, Remover& remover) const;

    /// Hands each of entries [first, last) of the folder `dir` to `act(fd,
    /// entry)`, unless `proceed` skips it (`stopped` is its error) or the
    /// folder could not be held (each entry gets that error).
    template <class Act>
    static void each_entry(const Result<HeldFolder>& dir, size_t first, size_t last,
                           const Proceed& proceed, const Done& done, const char* stopped,
                           Act&& act) {
        for (size_t i = first; i < last; ++i) {
            if (!proceed(i)) {
                done(i, Error::cancelled(stopped));
                continue;
            }
            if (!dir) {
                done(i, dir.error());
                continue;
            }
            act(dir->fd_, i);
        }
    }

    /// The descriptor of folder `f` within a pass (held by `descent`, or the root's).
    Result<intptr_t> reach(const TreeListing& listing, uint32_t f, Descent& descent) const;
    /// Reaches folder `f` at `depth` up through ".." from a folder `descent`
    /// holds below it, when that takes fewer than `down` steps; false (and
    /// nothing changed but what was opened and closed) when it cannot.
    bool climb(const TreeListing& listing, uint32_t f, uint32_t depth, size_t down,
               Descent& descent) const;

    /// A refusal found already, or nothing.
    Status still_allowed() const;
    /// Nothing while a run of `entries` entries of the folder `dir` holds may
    /// go (see the top of this file): the tree judged again when the mount
    /// table changed since it was judged, and the folder's place checked.
    Status still_allowed(const TreeListing& listing, const Result<HeldFolder>& dir,
                         size_t entries) const;
    /// Folders [from, end) of `listing` were just listed: one that a mount
    /// shows elsewhere refuses the tree.
    void listed(const TreeListing& listing, size_t from) const;
    friend class Remover;

    struct Watch;
    /// A watch of the mount table, for `open` to start before it judges the tree.
    static std::shared_ptr<Watch> start_watch();
    /// The tree is open: `places` are those it was judged against (`gated`:
    /// by the gate, so a change of the mount table judges it again).
    void opened(const GuardedPlaces& places, bool gated);
    /// The refusal of the tree for good as `p`; for `Unknown`, of this act only.
    Error refuse(Place p) const;
    /// The tree judged again, as the mount table stands now; with `listing`,
    /// every folder of it looked up among what the mounts show.
    Place judged_again(const TreeListing& listing) const;
    /// Linux's own: `opened`, and where the tree lies now taken down for `in_place`.
    void watch_where(const GuardedPlaces& places, bool gated);
    /// The backends' own: whether folder `f` of `listing`, held as `fd`,
    /// still lies where the listing found it, before a run of `entries` entries.
    bool in_place(const TreeListing& listing, uint32_t f, intptr_t fd, size_t entries) const;
    /// Linux's own: `in_place` asked of the whole way, with no help from the
    /// folders made sure of already; past PATH_MAX from the folder `from`
    /// above `f` held as `from_fd` (the root when `from_fd` is -1).
    bool whole_way_in_place(const TreeListing& listing, uint32_t f, intptr_t fd, uint32_t from = 0,
                            intptr_t from_fd = -1) const;
    /// The backends' own: the place of the folder held as `fd`, which moved,
    /// where it lies now.
    static Place moved_place(intptr_t fd);

    std::shared_ptr<Watch> watch_;  // null where no check is made while removing (Windows)
    std::string root_;
    intptr_t root_fd_ = -1;    // the root folder
    intptr_t parent_fd_ = -1;  // the folder that holds the root
    std::string root_name_;    // the root's name in its parent
    uint64_t dev_ = 0;
    std::string
        kernel_root_;  // Linux: the kernel's path of the root when opened; empty past PATH_MAX
    std::shared_ptr<TreePlace> place_;  // Linux: for `in_place`
};

/// The acts of removal as the jobs that delete or rename call them. This one
/// is the backend itself (`native_remover`); a test derives from it to make
/// chosen acts fail and calls the base for the rest. A call covers a folder or
/// a run of a folder's entries, never a single file of a tree, so going
/// through it costs nothing that shows.
class Remover {
  public:
    Remover() = default;
    /// A remover whose `remove_entries` unlinks each regular file as `how` says.
    explicit Remover(Unlink how) : unlink_(how) {}
    Remover(const Remover&) = delete;
    Remover& operator=(const Remover&) = delete;
    virtual ~Remover() = default;

    virtual Result<RemovalTree> open(std::string_view root, TreeListing& listing);
    virtual Status list(const RemovalTree& tree, TreeListing& listing, uint32_t folder,
                        Descent& descent);
    virtual Result<HeldFolder> hold(const RemovalTree& tree, const TreeListing& listing,
                                    uint32_t folder, Descent& descent);
    virtual void remove_entries(const RemovalTree& tree, const Result<HeldFolder>& dir,
                                const TreeListing& listing, size_t first, size_t last,
                                const RemovalTree::Proceed& proceed, const RemovalTree::Done& done);
    /// Removes the names of a run of files, file after file (the names of one file adjacent,
    /// with its identity), each file's names together (`RemovalTree::remove_names`).
    virtual void remove_names(const RemovalTree& tree, std::span<const NameIn> names,
                              const TreeListing& listing, const RemovalTree::Proceed& proceed,
                              const RemovalTree::Done& done);
    virtual void check_entries(const RemovalTree& tree, const Result<HeldFolder>& dir,
                               const TreeListing& listing, size_t first, size_t last,
                               const RemovalTree::Proceed& proceed, const RemovalTree::Done& done);
    virtual Status remove_folder(const RemovalTree& tree, const TreeListing& listing,
                                 uint32_t folder, Descent& descent);
    virtual Status remove_entry(std::string_view path);
    virtual Status rename_new(std::string_view from, std::string_view to);

    /// Whether the names of a file listed more than once in the tree last opened are to be
    /// removed together (`remove_names`): under leases, on a tree on no overlay, where a
    /// name's lease is taken on its layer's file instead.
    bool removes_names_together() const;

    /// For `Leased`: the leases kept standing on files of the trees it removes (see
    /// `HeldLeases`), each file's taken over from there where one is held.
    void take_leases(HeldLeases* leases) { leases_ = leases; }

  private:
    Unlink unlink_ = Unlink::Plain;
    std::optional<Beneath> beneath_;  // `Leased`: the layers beneath the tree opened
    HeldLeases* leases_ = nullptr;
};

/// The backend's removal, shared; safe to use from any number of threads.
Remover& native_remover();

/// Removes the file, link, FIFO... or empty folder at `path` itself, after the
/// gate; a link is removed, never followed.
Status remove_entry(std::string_view path);

/// Whether entries of the folder `folder` could be added, renamed and removed now, predicted
/// as `RemovalTree::check_entries` predicts them, without changing anything: nothing when they
/// could, else why not (its write and search rights, an immutable or append-only folder, a
/// read-only file system or subvolume). Windows answers that they could: a rename or removal
/// there says itself why it failed.
Status may_change_entries(std::string_view folder);

/// Removes `path` with everything below it, one entry after the other on the
/// calling thread (for small trees: temporary folders, partial copies). A file
/// or link at `path` is removed itself. The first failure is returned, and
/// whatever could not be removed stays (with the folders that hold it).
Status remove_tree(std::string_view path);
/// The same, every act through `remover`.
Status remove_tree(std::string_view path, Remover& remover);

/// Takes one entry out of a Recycle Bin for good. On Linux: `name` directly
/// inside folder `sub` ("files" or "info") of `trash_dir`, which must be the
/// Trash folder of its own file system itself (in its typed form, and where it
/// really leads a Trash place of the gate as well). On Windows: `sub` is empty
/// and `name` an item ("$R...") or metadata file ("$I...") directly inside
/// `trash_dir`, a user's folder directly inside a "$Recycle.Bin" folder (not a
/// link). The entry is removed like any tree here: a folder with everything
/// below it through the same handles, a file or link itself. This is the
/// gate's one exception for the Recycle Bin: nothing else inside one can be
/// removed, and every other place stays refused.
Status remove_trash_entry(std::string_view trash_dir, std::string_view sub, std::string_view name);

/// Renames `from` to `to`, both absolute, never replacing anything: an
/// existing `to` fails with code 183 (already exists), another file system
/// with code 17; nothing is ever copied. `from` passes the gate.
Status rename_new(std::string_view from, std::string_view to);
/// The same, judged against `places` already read (for a caller that renames many).
Status rename_new(std::string_view from, std::string_view to, const GuardedPlaces& places);

/// The error of a file that `Unlink::Leased` keeps because it is another user's, whose
/// openers no lease of the caller's can see: "PATH: another user's file, not to be leased",
/// code 5 (access denied).
Error not_leased_error(std::string_view path);

/// Whether `e` is the error of a file kept as another user's (`not_leased_error`).
bool is_not_leased(const Error& e);

/// The gate's error for `path`, refused because it is (or takes with it) the place `p`:
/// "PATH: refused: " and the place's text, with code 5 (access denied).
Error refusal_error(std::string_view path, Place p);

/// The place a removal or rename was refused for, when `e` is the gate's refusal; nothing
/// for any other error.
std::optional<Place> refused_place(const Error& e);

/// The test seam: a guard that each removal and rename calls with "remove" or
/// "rename" and the real path first. Installed only by test executables.
using RemovalGuard = void (*)(std::string_view op, std::string_view path);
void install_removal_guard(RemovalGuard guard);

/// The guard in force, null in the program.
RemovalGuard removal_guard();

/// Calls the guard, when one is installed, for a removal or rename by path
/// (`path` absolute; its folder is resolved first). For the backends' other
/// files that remove or rename (atomic writes, output files).
void guard_path(std::string_view op, const std::string& path);

}  // namespace qmk::platform
