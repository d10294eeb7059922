// Places that no removal or rename may take away whole, and the gate that
// every removal and rename of the program passes.
//
// The places come from the machine: on Linux a fixed table (the system and
// program folders, "/" and every folder directly under it), every mount point
// of /proc/self/mountinfo, the home folder ($HOME and the account's), the
// folder that holds the home folders, the Trash folders and the folder of the
// running program; on Windows the drive and share roots, the Windows folder,
// the program folders, the users' folder and the home folder, from the
// environment. Each call reads the machine afresh; nothing is cached.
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
// refused like the place itself.
//
// An empty place (a variable set to "") never protects or exempts anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pathtext.hpp"
#include "platform/result.hpp"

namespace qmk::platform {

/// Why a path is guarded. The order is the order of the checks.
enum class Place : uint8_t {
    None,        // an ordinary place
    Empty,       // the empty path
    Relative,    // not an absolute path
    Root,        // "/", a drive root ("C:\") or a network share's root
    TopLevel,    // a folder directly under "/"
    MountPoint,  // where a file system is mounted
    Trash,       // a Trash folder (".Trash", ".Trash-<uid>", the home Trash), or anything in it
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

/// The same for entry `name` of an opened folder `dir` (the backend's handle:
/// a descriptor on Linux, a HANDLE on Windows) whose clean path is `clean`:
/// the chain is read from the opened folder up, not from the path text.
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
/// cannot be resolved (a folder on its way is missing or unreadable).
Result<ChangeTarget> change_target(std::string_view path, const GuardedPlaces& places);

/// A short English description of a place, for error messages.
std::string_view place_text(Place p);

}  // namespace qmk::platform
