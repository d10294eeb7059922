// File operations: protected places, delete failure texts, the delete engine
// and the Recycle Bin.
//
// Protected places: before anything is deleted or moved, `protection_reason`
// says whether a path is a place that must not be touched, and why, in one
// sentence for the user. Windows paths are judged by the rules of the
// Windows variables (the Windows folder, the program folders, the users'
// folder...). POSIX paths are judged the same way against the machine's own
// table (platform/places.hpp: "/", every folder directly under it, the mount
// points, the system and program folders, the home folders, the Trash
// folders), in two forms: as typed (made clean) and with the parent resolved
// through links; the stronger verdict wins. A variable set to "" protects
// and exempts nothing.
//
// The delete engine lists a tree breadth-first, then removes its files in
// parallel on a crew of threads it starts within the limits on memory and
// threads and the caller's oneTBB arena (core/common/crew.hpp), and its
// folders from the deepest up, all through the one descriptor-based primitive
// (platform/remove.hpp): it never follows a link, never enters another file
// system, and a folder swapped for a link after the listing is never entered.
// Every entry point that removes (`delete_tree`, `delete_paths`,
// `remove_file_forced`, `recycle_paths`) refuses, whatever its caller, "/",
// the places no removal may take whole (by path and by identity, so a bind
// mount of one is refused too), and empty or relative paths; a path means
// what the system's own resolution names ("A/link/../x" is the "x" beside the
// link's target on Linux). A folder that cannot be listed blocks the
// pre-check and, like one that survives, counts as a failure of the delete.
//
// The delete engine's removals go through a `platform::Remover`, the backend's
// own unless the caller (a test) hands in one that makes chosen acts fail.
//
// On Linux the hard-link table is keyed by (device, file number) from the
// listing itself, so tracking links costs no further call per file there.
//
// The Recycle Bin is the shell's on Windows and the freedesktop.org Trash on
// Linux (platform/trash.hpp); nothing is ever deleted in its place, and a
// path no Trash could take keeps the Trash's own reason in its sentence.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tree/tree.hpp"
#include "platform/places.hpp"
#include "platform/remove.hpp"
#include "platform/result.hpp"

namespace qmk::ops {

// ---- Protected places ----

/// The places judged protected, as normalised folder paths; the first six
/// lists come from the Windows variables and the program's own folder.
struct ProtectedRoots {
    std::vector<std::string> windows;
    std::vector<std::string> programs;
    std::vector<std::string> program_data;
    std::vector<std::string> users;
    std::vector<std::string> own;
    std::vector<std::string> temp;
    /// The machine's own places, for POSIX paths (clean, not normalised).
    platform::GuardedPlaces machine;
};

/// "/" read as "\", full Unicode lower case, one leading "\\?\" and every
/// trailing "\" removed.
std::string normalize(std::string_view path);

/// The variable's value normalised; nothing when unset or not valid Unicode.
std::optional<std::string> env_root(std::string_view name);

/// The roots of this process's environment and machine, read at every call.
ProtectedRoots protected_roots();

/// `path` (normalised) equals a root or lies below one; empty roots never match.
bool at_or_under_any(const std::vector<std::string>& roots, std::string_view path);
/// `path` (normalised) lies below a root, not equal to it; empty roots never match.
bool strictly_under_any(const std::vector<std::string>& roots, std::string_view path);

inline constexpr std::string_view ANTIVIRUS_DIRS[] = {
    "\\programdata\\sentinel",
    "\\programdata\\kaspersky lab",
    "\\programdata\\microsoft\\windows defender",
    "\\program files\\sentinelone",
    "\\programdata\\avast software",
    "\\programdata\\eset",
};

/// A security-software folder (or anything in one) on any drive.
bool is_antivirus_path(std::string_view path);

/// The security-software places of one tree.
struct Protected {
    bool whole = false;         // the tree's root lies in such a folder (`ids` empty then)
    std::vector<uint32_t> ids;  // the folders found, in the order of ANTIVIRUS_DIRS
};
Protected antivirus_ids(const tree::Tree& tree);

/// Why a place must not be touched.
struct Verdict {
    std::string reason;
    bool warn_only = false;  // a caller may go on after warning (shared program data)
};

/// The verdict for `path`, or nothing when it may be touched.
std::optional<Verdict> protection_reason(std::string_view path, const ProtectedRoots& roots);

/// The sentence of a place a removal is refused on (`platform::is_refused`).
std::string place_refusal_text(platform::Place p);

/// The reason a removal of `path` is refused by every delete entry point
/// ("/", places no removal takes whole, empty and relative paths); nothing
/// when it may go ahead.
std::optional<std::string> removal_refusal_text(std::string_view path);

/// The sentence of the guarded place a removal was refused for while it ran (a folder met
/// below the target that shows a guarded place, or one renamed into such a place), when
/// `failure` is the gate's refusal; nothing for any other failure.
std::optional<std::string> refusal_text(const Error& failure);

/// The reason nothing may be made at `path`, which need not exist yet: judged before anything
/// is made on the way to it. The removal refusal of `path`; and when folders on the way are
/// missing, that of the first of them, judged through the existing folder above it (its
/// identity shows a bind mount of a guarded place) when that place takes in everything below
/// it (a system, program or Trash folder). Nothing when it may be made.
std::optional<std::string> making_refusal_text(std::string_view path);

// ---- Failure texts ----

/// A Windows path longer than 259 UTF-16 units (which the Recycle Bin cannot take).
bool too_long_for_windows(std::string_view path);

/// The sentence for the user when deleting `path` failed with `failure`: the fixed
/// sentences for a path too long, a missing item, a file in use, an entry marked unchangeable
/// (`path` itself or the folder that holds it), no permission and a folder not emptied; for
/// any other cause the system's own text of the failure.
std::string delete_failure_text(std::string_view path, const std::optional<Error>& failure);

/// The entry marked unchangeable (immutable or append-only) that keeps `path` from going:
/// `path` itself; with `below`, then the first folder left below it (the nearest first), then
/// the first file left there; then the folder that holds `path`. Nothing when none is marked
/// (always on Windows). A folder that a delete left standing holds only what failed, so
/// `below` costs a listing of what is left.
std::optional<std::string> unchangeable_entry(std::string_view path, bool below);

/// The sentence for an entry marked unchangeable, naming it.
std::string unchangeable_text(std::string_view entry);

/// The system's own text of `failure` when its cause is none that the fixed sentences
/// name; nothing when one of them names it, or when the failure is no answer of the system.
std::optional<std::string> system_cause_text(const Error& failure);

/// The sentence for a folder whose contents all went while the folder itself stayed, with
/// the system's own answer `failure` for the folder (a btrfs subvolume the kernel keeps, a
/// folder another program works in): no guess at files in use or rights.
std::string folder_itself_text(const Error& failure);

// ---- Delete engine ----

struct Listing {
    std::vector<std::pair<std::string, uint64_t>> files;  // display path, listed size
    std::vector<std::string> folders;                     // the root first, parents first
};

struct Step {
    enum class Kind : uint8_t { Listed, Examined, Deleting };
    Kind kind = Kind::Listed;
    uint64_t files = 0;  // files listed or examined so far
    uint64_t total = 0;  // `Examined`: files in all
};

struct Precheck {
    uint64_t files = 0;
    std::optional<std::string> blocked;
    std::optional<int32_t> os_error;  // the failure's Windows-style code, 0 when none
    std::optional<Error> error;       // the failure itself
    double ms = 0;
};

struct DeleteReport {
    std::optional<std::string> first_failure;
    uint64_t deleted_files = 0;
    uint64_t deleted_bytes = 0;
    uint64_t freed_bytes = 0;
    uint64_t failed = 0;
    uint64_t failed_bytes = 0;
    bool cancelled = false;
    std::optional<std::string> refused;  // why the whole delete was refused
    std::optional<Error> first_error;    // why `first_failure` stayed, when known
};

struct Outcome {
    std::string path;
    std::optional<std::string> error;
    bool ok = false;
};

/// Whether every deleted file is asked for its identity and link count.
inline std::atomic<bool> TRACK_LINKS{true};

/// The sentence of a path not deleted because the caller stopped.
inline constexpr std::string_view STOPPED = "已停止，沒有刪除。";

using Cancel = std::atomic<bool>;

Listing list_tree(std::string_view root, const Cancel& cancel,
                  const std::function<void(uint64_t)>& progress);

/// Files (folder links included) and the sum of their listed sizes.
std::pair<uint64_t, uint64_t> measure(std::string_view root);

/// Whether the tree `root` could be deleted now, changing nothing: the first folder that cannot
/// be listed; else the root when it is marked unchangeable, the first folder that could not be
/// removed from the folder that holds it (nearest the root first), then the first file, each
/// judged as the backend's removal would meet it (`Remover::check_entries`).
Precheck check_deletable(std::string_view root, const Cancel& cancel,
                         const std::function<void(const Step&)>& progress,
                         platform::Remover& remover = platform::native_remover());

/// `check_deletable` of a tree listed a moment ago, not listed again: `listing` as the
/// backend's listing gives it (folders each after its parent, the root first, the entries of
/// a folder together). The root is opened afresh and each folder reached must still be the one
/// listed; an entry is judged as it is now. (The gate's look at the folders a listing holds
/// by their identities acts at their removal, not in this prediction, here as after the
/// backend's own listing.)
Precheck check_listed_deletable(std::string_view root, platform::TreeListing listing,
                                const Cancel& cancel,
                                platform::Remover& remover = platform::native_remover());

DeleteReport delete_tree(std::string_view root, const Cancel& cancel,
                         const std::function<void(uint64_t)>& per_file,
                         const std::function<void(const Step&)>& progress,
                         platform::Remover& remover = platform::native_remover());

/// `delete_tree` of a tree listed a moment ago by a walk of it, not listed again: `listing` as
/// for `check_listed_deletable`. Only what it lists goes: each folder reached must still be
/// the one listed, each entry is removed as listed (under a lease, its identity, size and
/// time as listed, when the remover leases), and an entry it does not list keeps its folder.
DeleteReport delete_listed_tree(std::string_view root, platform::TreeListing listing,
                                const Cancel& cancel, const std::function<void(uint64_t)>& per_file,
                                platform::Remover& remover = platform::native_remover());

/// Removes one entry (a link itself, never its target).
Status remove_file_forced(std::string_view path);

struct LinkInfo {
    uint64_t id = 0;   // file number
    uint64_t dev = 0;  // volume
    uint32_t links = 1;
};
std::optional<LinkInfo> link_info(std::string_view path);

std::vector<Outcome> delete_paths(const std::vector<std::string>& paths, Cancel& stop,
                                  const std::function<bool(size_t, size_t)>& progress,
                                  platform::Remover& remover = platform::native_remover());

// ---- Recycle Bin ----

struct RecycleResult {
    int32_t code = 0;  // 0 when every path was sent
    bool aborted = false;
    /// Paths that were not sent, each with its sentence for the user.
    std::vector<std::pair<std::string, std::string>> failed;
};

struct BinInfo {
    uint64_t items = 0;
    uint64_t bytes = 0;
    std::optional<uint64_t> capacity;
    bool nuke_on_delete = false;
};

RecycleResult recycle_paths(const std::vector<std::string>& paths, bool warn_permanent);

BinInfo recycle_bin_capacity(std::string_view volume_root);

std::optional<uint32_t> reg_dword(std::string_view subkey, std::string_view value);

}  // namespace qmk::ops
