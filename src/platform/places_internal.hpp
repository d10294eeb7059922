// The gate's own parts, for the platform's files and their tests (the layer
// check keeps every other file from including this): what the backends read
// of the machine besides the lists of places, the walk up from a folder and
// what it finds, and what a `GateSession` keeps. The rule they serve is told
// at the top of platform/places.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/mounttable.hpp"
#include "platform/places.hpp"

namespace qmk::platform {

/// A folder known by identity, and the clean path it is judged at.
struct PlaceId {
    uint64_t dev = 0;  // device (Linux) or volume serial number (Windows)
    uint64_t ino = 0;  // file number
    std::string path;
};

/// One folder of the chain from a folder up to the top, as the walk up met it.
struct ChainLevel {
    uint64_t dev = 0;  // identity (0/0: unknown, matches nothing)
    uint64_t ino = 0;
    uint64_t mount = 0;  // id of the mount it was reached through; 0 when not known
    std::string name;    // its name in the folder above; empty at the top
};

/// What the backends read of the machine besides the lists of places.
struct MachinePlaces {
    std::vector<PlaceId> ids;  // the top and the places a second path could reach, at their paths
    /// Linux: the folders whose contents a mount shows (the root of every mount,
    /// the upper and lower folders of every overlay), each at the mount point
    /// that shows it; sorted by identity.
    std::vector<PlaceId> shown;
    /// Linux: every mount of this process, an overlay's upper layer where the kernel resolves it.
    std::vector<MountView> mount_table;
    ChainLevel top;        // Linux: the process root (its identity and mount)
    uint64_t session = 0;  // the `GateSession` they were read for; 0: none
};

/// The machine part of `places`; an empty one when nothing was read.
const MachinePlaces& machine_of(const GuardedPlaces& places);

/// The strongest place over several forms of one path: the first refused
/// place, else `Shared` when a form is shared, else `None`.
Place strongest_place(const GuardedPlaces& places, const std::vector<std::string>& forms);

/// The place of a folder met below a target while it is removed: for a folder
/// of `shown`, the place of each mount point that shows it that does not lie
/// at or under `inside` (the target's own path, which goes with it), or
/// `MountPoint` when that is no refused place itself; `None` for any other folder.
Place met_place(const GuardedPlaces& places, uint64_t dev, uint64_t ino, std::string_view inside);

/// The place of a path by identity (the Windows walk up). `chain` holds the
/// identities of the target (first), its folder, and so on up to the top;
/// `clean` is the target's clean path, whose last names continue a place
/// found up the chain. The first refused place met, nearest first; `None`
/// otherwise. An identity of 0/0 is unknown and matches nothing.
Place place_by_identity(const GuardedPlaces& places,
                        const std::vector<std::pair<uint64_t, uint64_t>>& chain,
                        std::string_view clean);

/// What the walk up from a folder found of it.
struct FolderPlaces {
    std::vector<std::string> paths;  // the clean paths it is known by, sorted, each once
    uint64_t dev = 0;                // the file system of the mount it was reached through
    std::string in_fs;               // its path within that file system; empty when not known
    /// It is the top of what a rename from it can reach: the root of its mount, or of a btrfs
    /// subvolume below it (the folder above it has another mount or device). A Trash
    /// (".Trash", ".Trash-<uid>") stands directly in such a folder.
    bool reach_top = false;
    bool in_trash = false;  // it is such a Trash, or lies in one
};

/// The places of the folder at the bottom of `chain` (the folder first, the
/// top last). Its paths: the names joined from the top; each place of the
/// machine's `ids` and `shown` met on the chain, continued by the names below
/// it; and for each mount met (the levels reached through one mount id, the
/// highest being its root), the folder's path within the mount's file system
/// (the mount's root there and the names below) seen through every mount of
/// the table on the same device that shows it, and, for an overlay, in its
/// upper layer, which a change through the overlay writes. Nothing when a
/// mount of the chain is not in the table, unless it is the mount of the top
/// and the top is the process root: in a chroot the table leaves out the
/// mount that holds the root. Whether it is the top of its reach, or lies in
/// a Trash at one, comes from the identities of the chain.
std::optional<FolderPlaces> folder_paths(const GuardedPlaces& places,
                                         const std::vector<ChainLevel>& chain);

/// The strongest place of entry `entry` (its name and identity) of a folder
/// `folder` (`folder_paths`) reached through mount `folder_mount`: each folder
/// path continued by the name, a place of `ids` the entry itself is, and,
/// when the entry is the root of a mount of its own, that mount's root seen
/// through every mount that shows it. Then what removing the entry empties
/// elsewhere: each mount of its file system whose root lies at or under the
/// entry's own path there, and each point that shows the entry when it is a
/// folder of `shown`, judged unless it lies in the entry itself (the place
/// there, else `MountPoint`). `Trash` for a Trash at the top of a reach (the
/// folder one, and the entry named as a Trash) and for anything in one.
/// `Unknown` when the entry's mount is not in the table.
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

/// The folders an overlay uses, upper, work, then lower ones, each with its role: those it was
/// given as absolute paths, or (`relative`) those given as relative ones. Empty ones are left out.
std::vector<std::pair<const std::string*, MountUse::Role>> overlay_layers(const MountView& m,
                                                                          bool relative);

/// The folders at or below `top` (clean, absolute) that the relative layers of overlay `m` may
/// have been given from, told by the paths of `folders` (clean, absolute): a path that ends with
/// the names of one of them (folded as text) stands for the folder as many names above it; a
/// layer led by ".." tells nothing. In the order met, each once.
std::vector<std::string> working_folders_below(const std::string& top,
                                               const std::vector<WalkedFolder>& folders,
                                               const MountView& m);

/// The session of this thread, or null.
GateSession::State* gate_session();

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

/// For the session `s` of this thread: its places; what it keeps of a folder
/// (null when not met yet); keeping it.
const GuardedPlaces& session_places(GateSession::State& s);
KnownFolder* session_folder(GateSession::State& s, const FolderKey& key);
void remember_folder(GateSession::State& s, const FolderKey& key, KnownFolder known);
/// The number of the judgement under way: one more at each `change_target`,
/// so that a folder checked once is not checked again by the steps of the
/// same judgement.
uint64_t session_judgement(const GateSession::State& s);

}  // namespace qmk::platform
