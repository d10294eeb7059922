// The gate of every removal and rename: the places no change may take away
// whole, and the judgement of a path against them. This comment tells the
// whole rule; platform/places_internal.hpp holds the parts only the platform
// uses (identities, the walk up, what a session keeps).
//
// The places. On Linux a fixed table (the system and program folders, "/"
// and every folder directly under it), every mount point, the home folder
// ($HOME and the account's) and the folder that holds it, the Trash folders
// and the running program's folder; on Windows the drive and share roots and
// the Windows, program, users' and home folders the environment names. They
// are read at each call, or once for a `GateSession`. An empty place (a
// variable set to "") protects nothing.
//
// The path. What a path handed to a change means is what the system's own
// resolution names (`change_target`): on Linux a ".." goes where the kernel
// goes, so "A/link/../x" is the "x" beside the link's target; Windows folds
// ".." as text, and so does its backend. That path is refused when a place
// holds it by text (made absolute and clean, and with its folder resolved
// through links, `place_in`), or by identity:
// - the target and each folder above it are looked up among the places by
//   device and file number, and a match is judged as the place's path
//   continued by the names below it (a bind mount of "/", /usr or a home);
// - on Linux, each mount met on the way up shows the target's path within
//   its file system at every mount of that file system (a bind of /opt/app
//   elsewhere), and an overlay's changes land in its upper layer, judged
//   where the kernel resolves it;
// - a target takes with it what it shows elsewhere: every mount of its file
//   system whose root lies at or under it (by the table's text), and the
//   folders known by identity when the places are read: the root of every
//   mount and the upper and lower folders of every overlay. A target that is
//   one of them, or lies above one, is judged as the mount point that shows
//   it (unless that lies inside the target itself); one above is found when
//   its tree is listed, so a chroot, a link or ".." in the table changes nothing.
// A walk up that cannot reach the top, or tell the names, refuses
// (`Place::Unknown`); the process root is a top even when the table leaves
// its mount out (a chroot). A folder that may not be searched is the
// permission error of `change_target`, not a place.
//
// A judgement lasts only while the machine does. A session judges a folder
// met again from what it found the first time while the mount table, the
// folder's identity, birth time and kernel path stand. A tree's removal
// (platform/remove.hpp) is judged again when the mount table changes (its
// root, and every listed folder against the identities read afresh), and a
// run of its entries goes only while the folder it holds is still where the
// listing found it (the kernel's path of it, or past PATH_MAX the listed
// names from a folder above that the kernel can name; made sure of at most
// two runs' worth of entries before); a folder that moved is judged where it
// lies now. A refusal stops every removal of the tree that follows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
                 // mount point or in the top folder of a btrfs subvolume), or anything in it
    System,      // a system folder or anything in it (its temporary folder's contents excepted)
    Programs,    // a folder of installed programs, or anything in it
    Own,         // the running program's folder, or anything in it
    Users,       // the folder that holds the home folders, or a home folder in it
    Home,        // the user's own home folder
    Shared,      // shared program data (/var/lib, /var/cache, /var/log, /srv): warn only
};

/// True for the places a removal is refused on (every place but `None` and `Shared`).
constexpr bool is_refused(Place p) { return p != Place::None && p != Place::Shared; }

/// What the backends read of the machine besides the lists (identities, the
/// mount table): platform/places_internal.hpp.
struct MachinePlaces;

/// The guarded places of one machine, each list holding clean absolute paths.
struct GuardedPlaces {
    bool posix = true;                             // POSIX rules (bytes, "/"); else Windows rules
    std::vector<std::string> mounts;               // refused when equal
    std::vector<std::string> trash;                // refused at or under
    std::vector<std::string> system;               // refused at or under ...
    std::vector<std::string> system_temp;          // ... except strictly inside one of these
    std::vector<std::string> system_shared;        // ... and except at or under one of these
    std::vector<std::string> programs;             // refused at or under
    std::vector<std::string> own;                  // refused at or under
    std::vector<std::string> users;                // refused when equal or a direct child
    std::vector<std::string> homes;                // refused when equal
    std::vector<std::string> shared;               // warned at or under
    std::shared_ptr<const MachinePlaces> machine;  // the backends' own; null: nothing read
};

/// The guarded places of this machine, read afresh (the session's, within one).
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

/// The forms a path is judged in by text: the clean typed form, then (when
/// it differs and the parent exists) the form with its parent resolved
/// through links. Empty for an empty or relative path.
std::vector<std::string> judged_forms(std::string_view path);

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

/// The refused place of what `path` names on this machine (`change_target`),
/// or `None` when it may be removed (or cannot be resolved, which the removal
/// itself then reports).
Place removal_refusal(std::string_view path);

/// A folder or file that a live mount uses, found at or below a folder: moving or removing it
/// takes it from under the mount (a bind shows nothing more, an overlay lists nothing and
/// takes no writes).
struct MountUse {
    enum class Role : uint8_t {
        Bind,   // the root of a mount of its file system shown elsewhere (a bind mount's source)
        Upper,  // an overlay's upper folder
        Lower,  // one of an overlay's lower folders
        Work,   // an overlay's work folder
    };
    std::string below;  // its path below the folder ("" for the folder itself)
    std::string point;  // where the mount that uses it is mounted (in its own namespace)
    Role role = Role::Bind;
    int64_t pid = 0;  // a process of the other mount namespace the mount lives in; 0: this one's
    /// The other mount namespace the mount lives in when no process is in it: the file whose
    /// bind mount keeps it alive (`NamespaceMounts::held_by`).
    std::string held_by{};
    /// Set by `layer_holding` alone: the layer the folder lies inside, as its mount was given it
    /// (`below` is then empty).
    std::string layer{};
};

/// The overlays of this mount namespace and of every other one this process may read
/// (`other_namespace_mounts`), each namespace's table read once: what the overlay checks of one
/// change (`mount_use_within`, `layer_holding`, `layer_use_below`) look at, however many it asks.
///
/// A layer is the folder the kernel found when the overlay was mounted: its path followed
/// through every link inside the root of the namespace the overlay lives in (an absolute path or
/// link text starts again at that root, and ".." stops there, as `openat2` does with
/// RESOLVE_IN_ROOT), known by identity. A layer given as a relative path was looked up from the
/// folder the mounting program worked in, which no table tells; a folder is taken for it where
/// every relative layer of the mount leads to a folder, its upper and work folders on one mount
/// and the work folder holding the kernel's own "work". The folders tried are the folder asked
/// about and those above it, and after a walk the folders below it whose paths end with the
/// names of a layer of the mount.
struct LiveOverlays {
    /// This namespace's first (`pid` 0, no `held_by`, `root` empty: this process's own root);
    /// each table keeps its overlays alone.
    std::vector<NamespaceMounts> spaces;
};

/// The live overlays of every mount namespace this process may read, read afresh. Costs one look
/// at each process and one table read per namespace (`other_namespace_mounts`). Empty on
/// Windows.
LiveOverlays live_overlays();

/// The first folder or file at or below the folder `path` that a live mount uses (`MountUse`):
/// of this process's mount table, a bind's root by its path within the file system; of `live`,
/// an overlay's layer (resolved as `LiveOverlays` tells) that lies at or below the folder as the
/// kernel climbs ".." from the layer. A mount that stands at or inside `path` itself is one of
/// its entries, not a use; one that shows the folder itself elsewhere (a bind of it, an overlay
/// whose layer it is) is a use. Nothing when none is, when it cannot be told, and on Windows,
/// which has no mount table.
std::optional<MountUse> mount_use_within(const std::string& path, const LiveOverlays& live);

/// The overlay layer of `live` that the folder `path` is or lies inside: moved, it goes from under
/// the overlay (which then shows an empty folder that takes no writes, or a link it may not
/// reach). A layer is known by identity among the folders the kernel meets climbing ".." from
/// `path` (a bind mount of a folder inside a layer is not known). Upper, work and lower layers in
/// that order; this namespace's first. A layer that now leads into its own overlay (mounted over
/// it) tells nothing and is left out. For the folder itself the use is as `mount_use_within`
/// gives it (`layer` empty). Nothing when none is, and on Windows.
std::optional<MountUse> layer_holding(const std::string& path, const LiveOverlays& live);

/// A folder as a walk met it.
struct WalkedFolder {
    std::string path;  // clean, absolute
    uint64_t dev = 0;
    uint64_t ino = 0;
};

/// After a walk of the folder `path` that met `below` (the folders under it), the first layer of
/// an overlay of `live` given as a relative path from one of those folders that is the folder or
/// one of `below`, by identity: the layers of a mount are tried from each folder of `below`
/// whose path ends with the names of one of them (`working_folders_below`), as `LiveOverlays`
/// tells. The folder itself and those above it as working folders are `mount_use_within`'s.
/// Nothing when none is, and on Windows.
std::optional<MountUse> layer_use_below(const std::string& path,
                                        const std::vector<WalkedFolder>& below,
                                        const LiveOverlays& live);

/// A short English description of a place, for error messages.
std::string_view place_text(Place p);

/// One call's gate over many paths (a list to delete or to send to the
/// Trash). While one lives on a thread, the Linux gate on that thread reads
/// the places once, and judges a folder met again from what the walk up from
/// it found the first time, while the machine stands (see the top of this
/// file); a change of the mount table reads everything again. Sessions nest:
/// an inner one is the outer one. A session belongs to its thread and lives
/// for one call. The Windows gate reads the places at each call.
class GateSession {
  public:
    GateSession();
    ~GateSession();
    GateSession(const GateSession&) = delete;
    GateSession& operator=(const GateSession&) = delete;

    struct State;  // platform/places_internal.hpp

  private:
    std::unique_ptr<State> own_;
};

}  // namespace qmk::platform
