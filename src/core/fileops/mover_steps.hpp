// The steps of a move, shared by the mover's own files and by nobody else: callers use
// mover.hpp. One file a phase:
//   mover_walk.cpp     the walk of a folder, and telling two walks apart
//   mover_places.cpp   the source and the target judged before anything is written
//   mover_copy.cpp     the copy beside the target, checked file by file and flushed
//   mover_holders.cpp  who holds the source: the scan of processes and the kernel's probe
//   mover_switch.cpp   the switch (copy at the target, source and link exchanged) and its
//                      rollback
//   mover_remove.cpp   the removal of the old copy
//   mover_text.cpp     what the user is told
//   mover.cpp          `move_out`, which runs them in order, and the backend's `FileOps`
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fileops/mover.hpp"
#include "core/fileops/mover_access.hpp"
#include "platform/error.hpp"
#include "platform/holders.hpp"
#include "platform/mounttable.hpp"
#include "platform/movefs.hpp"
#include "platform/places.hpp"
#include "platform/remove.hpp"
#include "platform/watch.hpp"

namespace qmk::mover {

// The mark a partial folder carries from the moment it is made: only a folder holding it is
// ever deleted as the leftover of an earlier run.
inline constexpr std::string_view MARK_NAME = ".ferrovane-partial-copy";
inline constexpr std::string_view MARK_TEXT =
    "Ferrovane: an unfinished copy of a folder being moved; nothing else lives here.\n";
inline constexpr std::string_view CANCELLED = "已取消，原資料夾沒有任何變動。";
// The start of what a move says that ran out of memory.
inline constexpr std::string_view NO_MEMORY = "記憶體不足，搬移無法完成";
inline constexpr std::string_view HELD_BY_OTHERS = "這些檔案正在被其他程式使用：";
// The end of a refusal before anything was written.
inline constexpr std::string_view NOTHING_DONE = "；為了安全沒有開始搬移，原資料夾沒有任何變動。";

// Files by identity (device, file number): what the steps note of the files of several names
// of a walk, looked up once for each name.
struct FileIdHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& id) const noexcept {
        const uint64_t mixed =
            (id.second ^ (id.first << 32 | id.first >> 32)) * 0x9E3779B97F4A7C15ULL;
        return static_cast<size_t>(mixed ^ mixed >> 29);
    }
};
template <typename T>
using ByFileId = std::unordered_map<std::pair<uint64_t, uint64_t>, T, FileIdHash>;

// Memory that ran out in jobs run at once, kept here instead of thrown out of the jobs, and
// thrown again on the caller's thread once the jobs are over: the other jobs stop at their next
// step, and what the move wrote meanwhile is known to the steps that put it back.
class MemoryShortage {
  public:
    // Runs `job`; memory it runs out of is noted.
    template <typename Job>
    void guard(Job&& job) {
        try {
            job();
        } catch (const std::bad_alloc&) {
            ran_out_.store(true, std::memory_order_relaxed);
        }
    }
    bool ran_out() const { return ran_out_.load(std::memory_order_relaxed); }
    // Throws std::bad_alloc when a job ran out; on the caller's thread, once the jobs are over.
    void rethrow() const {
        if (ran_out()) throw std::bad_alloc();
    }

  private:
    std::atomic<bool> ran_out_{false};
};

// ---- the walk (mover_walk.cpp)

std::string join(const std::string& dir, std::string_view name);
// The folder that holds `path`; the path itself for a root.
std::string parent_of(const std::string& path);
// `path` relative to `root`; nothing when it does not lie below it.
std::optional<std::string> relative(const std::string& root, const std::string& path);
// `walk` of `folder` (the same list, the same first refusal), its folders listed at once by a
// crew of threads (core/common/crew.hpp) until an entry is refused.
Said<FileList> walk_at_once(const std::string& folder);

// What a listing saw of each entry, by its path relative to the walked folder (a folder's
// with "/" appended): size (none for a folder, whose size means nothing), file number,
// modification and change times.
using Seen = std::map<std::string, std::tuple<uint64_t, uint64_t, int64_t, int64_t>>;

// With `identity`, every fact; without, only what a copy takes over (sizes and modification
// times), for telling a copy of a tree.
Seen seen_of(const FileList& list, const std::string& root, bool identity);
// The first relative path at which two listings differ; nothing when they agree.
std::optional<std::string> first_difference(const Seen& a, const Seen& b);
// The same of the walks `a` of `root_a` and `b` of `root_b`, by every fact.
std::optional<std::string> first_difference(const FileList& a, const std::string& root_a,
                                            const FileList& b, const std::string& root_b);
// The walk `list` of `root` as the delete engine lists a tree: the root first, each folder
// after the folder that holds it, the files of a folder together. Nothing when a path of it
// is not found below a folder listed before it.
std::optional<platform::TreeListing> removal_listing(const std::string& root, const FileList& list);
// What a listing of every folder of the walk `list` of `root` finds now, the names and file
// numbers the folders hold (no entry looked at on its own): `known` false where a folder cannot
// be listed so; else the relative path of the first entry added, gone or replaced since the
// walk, or nothing.
struct Relisted {
    bool known = false;
    std::optional<std::string> changed;
};
Relisted relisted(const std::string& root, const FileList& list);
// Whether the real folder `copy` holds the tree of the real folder `original` as a move
// leaves it.
bool is_copy_of(const FileOps& ops, const std::string& original, const std::string& copy);

// ---- the places (mover_places.cpp)

// A folder given by the caller: as written (for messages) and as handed to the system.
struct Place {
    std::string shown;
    std::string native;  // empty when the drive is not in the drive table
};

Place place_of(std::string_view text);

struct Checked {
    FileList list;
    uint64_t total = 0;
    int64_t root_atime_ns = 0;  // the source folder's access time, read before the walk
};

// Everything that must hold before anything is written, then the walk of the source and the
// room at the target. `repair`: a switch an earlier run left half done may be put back.
Said<Checked> check_places(const FileOps& ops, const Place& src, const Place& tgt, bool repair);
// A real folder carrying the mark of an unfinished copy.
bool is_marked_partial(const FileOps& ops, const std::string& partial);
// Removes a partial folder left by an earlier run, but only one that carries the mark.
void clear_leftover_partial(const FileOps& ops, const std::string& partial);

// ---- the switch (mover_switch.cpp)

// The paths and the state of one move, for the switch and its rollback.
struct Switch {
    const FileOps* ops = nullptr;
    Place src;
    Place tgt;
    std::string partial;  // native
    std::string partial_shown;
    std::string moving;  // native
    std::string moving_shown;
    bool target_made = false;  // this run renamed its copy to the target
    bool link_made = false;    // this run made the link at the source path
    // Changes to the source since before the copy.
    platform::ChangeWatch* watch = nullptr;
    // Extended attributes the target's file system does not support, capabilities, groups and
    // times the copy could not keep.
    platform::AttributesLeft attributes_left;
    // The moved top folder's rights, judged by who could reach the source and who reaches the
    // target (mover_access.hpp): whom they keep out and keep in as before, who lost access.
    TopFolderRights access;
    // The mount that shows the source, as it was before the copy; nothing when not known.
    std::optional<platform::MountView> src_mount;
    // Files of several names in the source some of whose names the copy made files of their
    // own, the target's file system having no hard links for them, or no more: by identity as
    // walked, with how many names were copied apart.
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> names_split;
    // The folder that holds the source, held from the first check on: the switch changes
    // nothing beside the source but by name in it.
    std::optional<platform::HeldParent> parent;
    std::string moving_name;  // the moving folder's name in it
    uint64_t src_dev = 0;     // the source folder as walked
    uint64_t src_ino = 0;
    std::optional<int64_t> src_atime_ns;  // its access time before the walk listed it
    bool checked = false;                 // the copy is complete and checked
    bool link_waiting = false;            // this run's link waits under the moving name
    bool exchanged = false;               // the source and the link exchanged their names
    bool aside = false;                   // the source was renamed to the moving name
    // The look at the switch walks the tree again: false where the watch sees every change and
    // a listing of its folders once the watch stood found the walk's entries.
    bool rewalk = true;
    // Memory set aside from before the copy until the move is over, given back when memory
    // runs out, for what puts things back.
    std::unique_ptr<char[]> reserve;
    // The leases on the old copy's files, kept from the look at the switch until the removal
    // takes each over: nobody opens one of those files unseen meanwhile.
    platform::HeldLeases leases;
};

// `message` once the copy (in the partial folder, or at the target) is removed: only while
// the source is whole, else the copy stays and the message says what became of the source and
// where the copy is. When some of a removed copy stays, the message says where, and whether
// the next run clears it or the user must.
std::string with_copy_removed(const Switch& s, const FileList& list, std::string message);
// The copy at the target, the link beside the source exchanged with it (or the source aside
// and the link at its path), the link read back. A message when it did not happen:
// everything is then as it was, or the message says where the data is.
std::optional<std::string> switch_over(Switch& s, const FileList& list, int64_t root_mtime_ns,
                                       const StageProbe& probe);
// The switch, stopped part way by something else than its own steps (memory that ran out),
// undone as a failed step of it is: `message` followed by what became of it.
std::string undo_switch(Switch& s, const FileList& list, const std::string& message);

// ---- the copy (mover_copy.cpp)

// The copy in the partial folder (made, with its mark): copied, checked and on disk, with
// `meanwhile` run (when set) once the check passed, while the copy is still being written out.
// A message when it failed (the partial folder is then removed again by the caller).
std::optional<std::string> make_checked_copy(Switch& s, const FileList& list, Progress& progress,
                                             const std::function<Hook(uint64_t)>& hook,
                                             uint64_t copy_start,
                                             const std::function<void()>& meanwhile,
                                             MoveResult& result);

// ---- holders (mover_holders.cpp)

// What the kernel says of the files of a walk: the identities of the files that some other
// descriptor or mapping holds open anywhere on the machine, and how many files could not be
// asked about.
struct OpenFiles {
    std::vector<platform::FileKey> keys;
    size_t unknown = 0;
    std::vector<std::string> unknown_few;  // the first five of those, as walked
    // Files of an overlay: their own identity and that of the layer's file beneath them.
    std::vector<std::pair<platform::FileKey, platform::FileKey>> beneath;
};

// The scan of processes (`platform::scan_held`), its processes looked at on a crew of threads.
platform::HeldScan scan_held_at_once(std::span<const intptr_t> passed_over = {});

// The files of a walk of `walked`, now found below `now` (the same folder under another name,
// or `walked` itself), asked of the kernel. With `leases`: a file whose lease it holds is not
// asked (see `FileOps::remove_old_copy`); where it holds none yet, the leases of the files found
// free are kept standing in it (as far as the descriptors allow), so that nobody opens one
// unseen until the removal takes it over.
OpenFiles open_elsewhere(const std::vector<FileEntry>& files, const std::string& walked,
                         const std::string& now, platform::HeldLeases* leases = nullptr);
// `held` (sorted) with the files open elsewhere added, and those whose layer's file beneath
// an overlay is held, sorted: all are refused alike.
void add_held(std::vector<platform::FileKey>& held, const OpenFiles& open);

// Why the old copy may not be deleted: processes that hold entries of it (their relative
// paths), or the first entry that changed.
struct Unsafe {
    std::vector<std::string> held;
    std::string changed;
};

// The old copy, now at `now_root`, against the walk `before` of `before_root`: walked again and
// compared, unless `walk` is false (where `watch` is known to see every change made to it, but
// for what a file's names outside the tree reach: such files are looked at again). Its files'
// leases are kept in `leases` (see `open_elsewhere`) while it is safe to drop; once it is not,
// they are dropped.
std::optional<Unsafe> unsafe_to_drop(const FileOps& ops, const FileList& before,
                                     const std::string& before_root, int64_t root_mtime_ns,
                                     const std::string& now_root, platform::ChangeWatch* watch,
                                     bool walk = true, platform::HeldLeases* leases = nullptr);
// Whether a watch set on the folders of a tree that the mount `m` shows sees every change made
// to them.
bool watch_sees_all(const std::optional<platform::MountView>& m);

// ---- the old copy (mover_remove.cpp)

// The old copy goes last, once the new names are on disk, unless it is not safe to: then it
// stays under its moving name and the note says why and where both copies are.
void drop_old_copy(Switch& s, const FileList& list, int64_t root_mtime_ns, MoveResult& result);
// The backend's removal of a tree, asking `stop` (when set) before each run of a folder's
// entries and each folder it removes; once that answers true, the rest stays.
Status remove_tree_stopping(std::string_view path, const std::function<bool()>& stop);
// What removing `folder` left behind: its path alone when it cannot be walked, else up to 20
// of its files (the folder's path when it holds none).
std::vector<std::string> left_behind(const std::string& folder);
// The backend's removal of the old copy (`FileOps::remove_old_copy`).
OldCopyRemoval remove_old_copy_natively(const std::string& path, const FileList& list,
                                        const std::string& walked,
                                        const std::function<bool()>& stop, bool unchanged,
                                        platform::HeldLeases* leases);

// ---- what the user is told (mover_text.cpp)

// The system's text of an error, without the path a lower layer may have put before it.
std::string os_text(const Error& e);
// An error whose message is `msg`, for the user.
Error said(std::string msg);
std::string corner_quoted(std::string_view s);
// "a、b、c".
std::string joined(const std::vector<std::string>& paths);
// `rel` below the folder shown as `shown` ("" is the folder itself).
std::string shown_under(const std::string& shown, const std::string& rel);
std::vector<std::string> shown_all(const std::string& shown, const std::vector<std::string>& rels);
std::string in_use_text(const std::vector<std::string>& paths);
std::string leftover_text(const std::string& shown);
std::string unwatched_text(const Error& e, uint64_t folders);
std::string changed_during_copy(const std::string& what);
std::string changed_at_switch(const std::string& what);
std::string changed_during_move(const std::string& what);
// A source that is a btrfs snapshot's placeholder of a subvolume it did not take.
std::string placeholder_text(const std::string& shown);
// A temporary name (shown) too long for its folder, `e` saying so: the source's moving name
// when `moving`, else the target's partial name.
std::string temporary_name_text(const std::string& shown, const Error& e, bool moving);
// What a live mount uses below the source shown as `shown`.
std::string mount_use_text(const std::string& shown, const platform::MountUse& use);
// The source (shown) lying inside an overlay's layer (`use.layer`, from `layer_holding`).
std::string layer_holding_text(const std::string& shown, const platform::MountUse& use);
// An entry of the source (shown) that a mount stands on.
std::string mounted_on_text(const std::string& shown);
// A folder of the old copy (shown) that something mounted over while it was removed.
std::string mounted_during_removal_text(const std::string& shown);
// An entry of the source (shown) marked unchangeable.
std::string marked_text(const std::string& shown);
// Why the old copy's removal stopped by itself (`e`, its first failure), and where both copies
// are (`part`: some of the old copy was removed).
std::string old_copy_failed_text(const Switch& s, const Error& e, bool part);
// The move done, but memory ran out before its old copy was all removed: where what is left of
// it is, and where the new one is.
std::string moved_short_of_memory_text(const Switch& s);
std::string vanished_text(const std::string& rel);
// What became of a source found no longer whole, for the user.
std::string source_gone_text(const std::string& shown);
std::string source_unreadable_text(const std::string& shown, const std::string& why);
std::string files_gone_text(const std::vector<std::string>& few, size_t count);
// Where the copy stays beside a source no longer whole: `complete` when it is checked;
// `at_target` when it has the target name (and no link leads to it).
std::string copy_kept_text(const std::string& shown, bool complete, bool at_target);
// `message` without its last words that say the source is as it was, and without its full
// stop, for what is said instead.
std::string without_claim(std::string message);
std::string unchecked_text(const std::string& rel, const Error& e);
// What a failure to write at the target (`e`) says: the system's text, and that a quota was
// reached where it was.
std::string target_error_text(const Error& e);
// A folder of the copy (its mark, its flush included) that could not be made at the target.
std::string folder_not_made_text(const Error& e);
// The target (shown) taken by an entry; `link`: the text of the link that stands there, and
// `nowhere`: nothing is where it leads.
std::string target_taken_text(const std::string& shown, const std::optional<std::string>& link,
                              bool nowhere);
// A file of the source (shown) this process may not read (`e` says why).
std::string unreadable_text(const std::string& shown, const Error& e);
// A file of the source (shown) of `gb` GB, larger than the target's file system takes.
std::string too_large_text(const std::string& shown, const std::string& gb, const Error& e);
// An extended attribute of the source's entry (shown) that the target's file system refused.
std::string attribute_refused_text(const std::string& shown, const platform::AttributeRefusal& r);
// A move that needs `needed` GB where the target's quota leaves `left`.
std::string quota_short_text(const std::string& needed, const std::string& left);
std::string both_copies(const Switch& s, bool part);
// Files split from their other names, subvolumes made folders, attributes, capabilities, groups
// and times the copy could not keep, whom the moved top folder keeps out and who lost access
// to it, what the target's
// mount changes (a file system in memory, programs that do not run there), and files nothing
// could look into.
void add_remarks(const Switch& s, const FileList& list, const platform::HeldScan& scan,
                 const OpenFiles& open, MoveResult& result);

}  // namespace qmk::mover
