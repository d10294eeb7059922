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
// An empty place (a variable set to "") never protects or exempts anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
};

/// The guarded places of this machine, read afresh.
GuardedPlaces guarded_places();

/// `path` made absolute and clean by its text alone: POSIX paths fold "//",
/// "/./" and ".." (".." at the top stays at "/") and lose a trailing "/";
/// Windows paths read "/" as "\" and fold the same way below their drive or
/// share. Nothing for an empty or relative path.
std::optional<std::string> clean_path(std::string_view path, bool posix);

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

/// The gate of every removal and rename: the refused place of `path` on this
/// machine, or `None` when it may be removed.
Place removal_refusal(std::string_view path);

/// A short English description of a place, for error messages.
std::string_view place_text(Place p);

}  // namespace qmk::platform
