// Places that no removal or rename may take away whole, and the gate that
// every removal and rename of the program passes.
//
// The places come from the machine: on Linux a fixed table (the system and
// program folders, "/" and every folder directly under it), every mount point
// of /proc/self/mountinfo, the home folder ($HOME and the account's), the
// folder that holds the home folders, the Trash folders and the folder of the
// running program; on Windows the drive and share roots, the Windows folder,
// the program folders, the users' folder and the home folder, from the
// environment. Each call reads the machine afresh, except within a
// `GateSession` (below), which reads it once.
//
// A path is judged in two forms, and refused when either form is: as typed
// (made absolute and clean: "//", "/./" and ".." folded, no trailing
// separator) and with its parent resolved through links (the last component
// stays as typed, so removing a link itself is judged by the link's place).
// So "//usr/lib/x", "/home/u/.." and "~/link-to-usr/lib" are all refused.
//
// A path handed to an entry point that changes files first means what the
// system's own resolution names (`change_target`): on Linux a ".." goes where
// the kernel goes, so "A/link/../x" is the "x" beside the link's target, not
// "A/x"; Windows folds ".." as text before the kernel sees the path, and so
// does its backend here. What that path names is then judged by identity as
// well: the device and file number of the target and of every folder above it
// are looked up among those of the guarded places, and a match is judged as
// the place's own path continued by the names below it. So a second path to
// a guarded place (a bind mount of "/", of /usr or of the home folder) is
// refused like the place itself. On Linux each mount met on the way up is
// looked up in the mount table too: the target's path within that mount's
// file system (the mount's root there and the names below it) is judged as
// seen through every mount of the same file system that shows it, so a bind
// mount of a folder under a guarded place (/opt/app bound elsewhere) is
// refused as well. The other way round, a target takes with it every mount of
// its file system whose root lies at or under the target's own path there:
// removing the source of a bind empties what the mount point shows, so each
// such mount point is judged too (the source of a bind at /home/bob or
// /opt/app is refused), unless it lies inside the target itself. A target
// seen through an overlay is judged as its upper layer as well, where a
// change through the overlay lands. A walk up that cannot reach the top, or
// whose names cannot be told, refuses (`Place::Unknown`); the top is known
// when it is the process root, also in a chroot whose mount the table leaves
// out. A folder that may not be searched cannot be walked up from: that is
// the permission error of `change_target`, not a place.
//
// One call that judges many paths (a list to delete or to send to the Trash)
// opens a `GateSession`: the places are then read once, and a folder met again
// is judged from what the walk up from it found the first time, as long as
// the machine has not changed meanwhile (see `GateSession`).
//
// An empty place (a variable set to "") never protects or exempts anything.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/mounttable.hpp"
#include "platform/pathtext.hpp"
#include "platform/result.hpp"

namespace qmk::platform {

/// Why a path is guarded. The order is the order of the checks.
enum class Place : uint8_t {
    None,        // an ordinary place
    Empty,       // the empty path
    Relative,    // not an absolute path
    Unknown,     // where it lies cannot be told (the walk up from it cannot reach the top)
    Root,        // "/", a drive root ("C:\") or a network share's root
    TopLevel,    // a folder directly under "/"
    MountPoint,  // where a file system is mounted
    Trash,       // a Trash folder (the home Trash; ".Trash" or ".Trash-<uid>" directly in a
                 // mount point), or anything in it
    System,      // a system folder or anything in it (its temporary folder's contents excepted)
    Programs,    // a folder of installed programs, or anything in it
    Own,         // the running program's folder, or anything in it
    Users,       // the folder that holds the home folders, or a home folder in it
    Home,        // the user's own home folder
    Shared,      // shared program data (/var/lib, /var/cache, /var/log, /srv): warn only
};

/// True for the places a removal is refused on (every place but `None` and `Shared`).
constexpr bool is_refused(Place p) { return p != Place::None && p != Place::Shared; }

/// The identity of a guarded place: what its path leads to.
struct PlaceId {
    uint64_t dev = 0;  // device (Linux) or volume serial number (Windows)
    uint64_t ino = 0;  // file number
    std::string path;  // the place's clean path
};

/// One folder of the chain from a folder up to the top, as the walk up met it.
struct ChainLevel {
    uint64_t dev = 0;  // identity (0/0: unknown, matches nothing)
    uint64_t ino = 0;
    uint64_t mount = 0;  // id of the mount it was reached through; 0 when not known
    std::string name;    // its name in the folder above; empty at the top
};

/// The guarded places of one machine, each list holding clean absolute paths.
struct GuardedPlaces {
    bool posix = true;                       // POSIX rules (bytes, "/"); else Windows rules
    std::vector<std::string> mounts;         // refused when equal
    std::vector<std::string> trash;          // refused at or under
    std::vector<std::string> system;         // refused at or under ...
    std::vector<std::string> system_temp;    // ... except strictly inside one of these
    std::vector<std::string> system_shared;  // ... and except at or under one of these
    std::vector<std::string> programs;       // refused at or under
    std::vector<std::string> own;            // refused at or under
    std::vector<std::string> users;          // refused when equal or a direct child
    std::vector<std::string> homes;          // refused when equal
    std::vector<std::string> shared;         // warned at or under
    std::vector<PlaceId> ids;                // identities of the top and of the places above
    std::vector<MountView> mount_table;      // Linux: every mount of this process
    ChainLevel top;                          // Linux: the process root (its identity and mount)
    uint64_t session = 0;                    // the `GateSession` they were read for; 0: none
};

/// The guarded places of this machine, read afresh.
GuardedPlaces guarded_places();

/// The environment variables that name the guarded places of Windows. The Windows
/// backend reads them, and so does the core's protection verdict on every system.
struct WindowsPlaceVars {
    std::string_view windows[2];   // the Windows folder: the first one that is set
    std::string_view programs[3];  // the program folders
    std::string_view shared;       // shared program data
    std::string_view home;         // the home folder, whose parent holds the home folders
    std::string_view temp[2];      // the temporary folders
};
inline constexpr WindowsPlaceVars WINDOWS_PLACE_VARS = {
    {"SystemRoot", "windir"},
    {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"},
    "ProgramData",
    "USERPROFILE",
    {"TEMP", "TMP"},
};

/// `path` made absolute and clean by its text alone: POSIX paths fold "//",
/// "/./" and ".." (".." at the top stays at "/") and lose a trailing "/";
/// Windows paths read "/" as "\" and fold the same way below their drive or
/// share. Nothing for an empty or relative path.
inline std::optional<std::string> clean_path(std::string_view path, bool posix) {
    return pathstyle::clean(posix ? pathstyle::Style::Posix : pathstyle::Style::Windows, path);
}

/// The place of a clean absolute path among `places` (no file system access).
Place place_in(const GuardedPlaces& places, std::string_view clean);

/// The forms a path is judged in: the clean typed form, then (when it
/// differs and the parent exists) the form with its parent resolved through
/// links. Empty for an empty or relative path.
std::vector<std::string> judged_forms(std::string_view path);

/// The strongest place over several forms of one path: the first refused
/// place, else `Shared` when a form is shared, else `None`.
Place strongest_place(const GuardedPlaces& places, const std::vector<std::string>& forms);

/// The strongest place of a path over its judged forms; `Empty` and
/// `Relative` for those paths.
Place place_of(std::string_view path, const GuardedPlaces& places);

/// The gate of every removal and rename: the refused place of what `path`
/// names on this machine (`change_target`), or `None` when it may be removed
/// (or cannot be resolved, which the removal itself then reports).
Place removal_refusal(std::string_view path);

/// The place of a path by identity. `chain` holds the identities of the
/// target (first), its folder, and so on up to the top; `clean` is the
/// target's clean path, whose last names continue a place found up the
/// chain. The first refused place met, nearest first; `None` otherwise.
/// An identity of 0/0 is unknown and matches nothing.
Place place_by_identity(const GuardedPlaces& places,
                        const std::vector<std::pair<uint64_t, uint64_t>>& chain,
                        std::string_view clean);

/// What the walk up from a folder found of it.
struct FolderPlaces {
    std::vector<std::string> paths;  // the clean paths it is known by, sorted, each once
    uint64_t dev = 0;                // the file system of the mount it was reached through
    std::string in_fs;               // its path within that file system; empty when not known
};

/// The places of the folder at the bottom of `chain` (the folder first, the
/// top last). Its paths: the names joined from the top; each guarded place
/// of `places.ids` met on the chain, continued by the names below it; and for
/// each mount met (the levels reached through one mount id, the highest being
/// its root), the folder's path within the mount's file system (the mount's
/// root there and the names below) seen through every mount of
/// `places.mount_table` on the same device that shows it, and, for an
/// overlay, in its upper layer, which a change through the overlay writes.
/// Nothing when a mount of the chain is not in the table, unless it is the
/// mount of the top and the top is the process root (`places.top`): in a
/// chroot the table leaves out the mount that holds the root.
std::optional<FolderPlaces> folder_paths(const GuardedPlaces& places,
                                         const std::vector<ChainLevel>& chain);

/// The strongest place of entry `entry` (its name and identity) of a folder
/// `folder` (`folder_paths`) reached through mount `folder_mount`: each folder
/// path continued by the name, a guarded place the entry itself is, and, when
/// the entry is the root of a mount of its own, that mount's root seen through
/// every mount that shows it. An entry also takes with it every mount of its
/// file system whose root lies at or under the entry's own path there (the
/// source of a bind mount): the mount points of those are judged as well.
/// `Unknown` when the entry's mount is not in the table; otherwise as
/// `strongest_place`.
Place entry_place(const GuardedPlaces& places, const FolderPlaces& folder, uint64_t folder_mount,
                  const ChainLevel& entry);

/// The place by identity of entry `name` of an opened folder `dir` (the
/// backend's handle: a descriptor on Linux, a HANDLE on Windows) whose clean
/// path is `clean`: the chain is read from the opened folder up, not from the
/// path text. On Linux as `entry_place` over the folder's `folder_paths`
/// (`Unknown` when the walk up cannot reach the top or tell the names; a
/// name of `clean` stands only where it leads to the folder met); on Windows
/// as `place_by_identity`.
Place identity_place(const GuardedPlaces& places, intptr_t dir, std::string_view name,
                     std::string_view clean);

/// A path for an entry point that changes files: what it names, and its place.
struct ChangeTarget {
    std::string path;           // clean; what the system's resolution names
    Place place = Place::None;  // strongest over the text forms and the identity
};

/// The one gate of every entry point that deletes, trashes or moves: `path`
/// resolved as the system resolves it (Linux: a path holding ".." through
/// the kernel's walk, its last name kept unless it is ".."; Windows: ".."
/// folded as text), then judged in its text forms and by identity. `Empty`
/// and `Relative` for those paths. An error only when a path holding ".."
/// cannot be resolved (a folder on its way is missing or unreadable), and
/// when the target's folder may not be searched (Linux, code 5).
Result<ChangeTarget> change_target(std::string_view path, const GuardedPlaces& places);

/// A short English description of a place, for error messages.
std::string_view place_text(Place p);

/// One call's gate over many paths. While one lives on a thread, the Linux
/// gate on that thread (`guarded_places`, `change_target`, `identity_place`
/// and the removals and renames that use them) reads the guarded places and
/// the mount table once, and judges a folder met again (the same device, file
/// number and mount) from the paths the walk up from it found the first time:
/// each further entry of that folder costs its own look and the text
/// judgement. What it keeps stands only while the machine is as it was:
/// when the mount table changed (a mount or an unmount anywhere in this
/// namespace) the places are read again and every folder is walked again,
/// and a folder's judgement stands only while its birth time and the
/// kernel's path of it are what they were (a folder renamed, or removed and
/// its file number given to a new one, is walked again). Sessions nest: an
/// inner one is the outer one. A session belongs to its thread and lives for
/// one call. The Windows gate reads the places at each call.
class GateSession {
  public:
    GateSession();
    ~GateSession();
    GateSession(const GateSession&) = delete;
    GateSession& operator=(const GateSession&) = delete;

    /// The backends' own: the session of this thread, or null.
    struct State;
    static State* current();

  private:
    std::unique_ptr<State> own_;
};

/// What a session knows a folder by: its device, file number and the mount it
/// was reached through.
struct FolderKey {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t mount = 0;
    bool operator<(const FolderKey& o) const {
        return std::tie(dev, ino, mount) < std::tie(o.dev, o.ino, o.mount);
    }
};

/// What a session keeps of a folder it judged.
struct KnownFolder {
    uint64_t born = 0;   // its birth time in nanoseconds; 0 where the file system keeps none
    std::string kernel;  // the kernel's path of it then; empty when it could not tell
    std::optional<FolderPlaces> places;  // nothing when where it lies could not be told
    uint64_t checked = 0;  // the judgement (`session_judgement`) that last found it unchanged
};

/// The places `given` as they stand now: when `given` are the places of the
/// session of this thread, that session's, read again first when the mount
/// table changed since they were read (which also forgets every folder);
/// else `given` themselves. `change_target`, where every judgement of a path
/// starts, looks at the mount table; the steps after it in the same
/// judgement pass `look` false and take the session's places as they are.
const GuardedPlaces& live_places(const GuardedPlaces& given, bool look = true);

/// The backends' own, for the session of this thread: its places; what it
/// keeps of a folder (null when not met yet); keeping it.
const GuardedPlaces& session_places(GateSession::State& s);
KnownFolder* session_folder(GateSession::State& s, const FolderKey& key);
void remember_folder(GateSession::State& s, const FolderKey& key, KnownFolder known);
/// The number of the judgement under way: one more at each `change_target`,
/// so that a folder checked once is not checked again by the steps of the
/// same judgement.
uint64_t session_judgement(const GateSession::State& s);

}  // namespace qmk::platform
