// Folder listing for the walk.
//
// One call lists one folder: it opens the folder, reads its entries in large
// batches into the calling thread's 128 KiB buffer and describes each entry
// with the facts the tree keeps. Symbolic links are never followed and mount
// points never entered: both come back as folders or files with `reparse` set.
//
// A walk lists its root by path (a root that is a link to a folder is
// followed) and every other folder through `list_in`: relative to the handle
// its parent's listing left, by name, never through a link, and only when it
// is still the folder the parent's listing saw (same device and file id). A
// folder swapped for a link or for another folder while the walk runs is
// refused, whatever its depth, and each folder costs the same whatever its
// depth. Handles keep a descriptor open only up to a bound, which the walk
// sets at its root; past it a handle remembers how to reach its folder from
// the nearest ancestor still open. A listing holds at most two descriptors:
// its folder's, and on the way there the one it steps from.
//
// The walk takes a `DirLister` by reference so tests can hand in a lister
// that fails or hides entries for chosen paths; `native_dir_lister` is the
// real one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/result.hpp"

namespace qmk::platform {

/// One listed entry. `name` points into the listing buffer and is valid only
/// during the `DirSink::entry` call.
struct DirEntry {
    std::string_view name;     // raw name bytes, never "." or ".."
    uint64_t size = 0;         // apparent size (a link's own size)
    uint64_t alloc = 0;        // allocated bytes
    int64_t mtime = 0;         // last write, Unix seconds (may be negative)
    bool is_dir = false;       // a folder, a link to a folder, or a mount point
    bool reparse = false;      // a symbolic link or a mount point: never entered
    bool system = false;       // a device, FIFO or socket
    bool stat_failed = false;  // listed, but its facts could not be read (sizes 0)
    uint64_t dev = 0;          // the volume and file id the listing saw (0: unknown)
    uint64_t ino = 0;
};

/// What a listing leaves for opening the listed folder's subfolders; opaque.
class DirHandle {
  public:
    virtual ~DirHandle() = default;
};
using DirRef = std::shared_ptr<const DirHandle>;

/// A folder to list: a root (opened by path), or a folder below the parent
/// whose listing left `parent` (listed by path when it left none), by its name
/// there and with the identity that listing saw. `path` is the full native
/// path, for messages and for listers that work by path. A root also says how
/// many folders the handles of its walk may keep open, its own among them.
struct DirPlace {
    std::string_view path;
    bool root = false;
    DirRef parent;
    std::string_view name;
    uint64_t dev = 0;
    uint64_t ino = 0;
    std::size_t keep_open = 0;  // for a root; 0: a quarter of the limit on descriptors
};

class DirSink {
  public:
    virtual void entry(const DirEntry& e) = 0;

  protected:
    ~DirSink() = default;
};

/// Facts about a folder given by path (the root of a walk).
struct PathFacts {
    bool is_dir = false;   // a folder, or a link to one
    bool is_link = false;  // a symbolic link (or reparse point) itself
    int64_t mtime = 0;     // of the folder (a link's target when it is one)
};

class DirLister {
  public:
    virtual ~DirLister() = default;

    /// Facts about `path`; the last component is not followed when it is a link.
    virtual Result<PathFacts> facts(std::string_view path) = 0;

    /// Lists the folder at `path`, handing every entry but "." and ".." to
    /// `sink` in listing order. Success when the listing reached its end. An
    /// error when the folder could not be opened, when a read failed part-way
    /// (the entries handed over so far stand), or when the facts of an entry
    /// could not be read (that entry was handed over with `stat_failed` and the
    /// listing went on). An entry that vanishes between the listing and the
    /// reading of its facts is left out silently.
    virtual Status list(std::string_view path, DirSink& sink) = 0;

    /// Lists the folder at `place` as `list` does and, when `keep` is not
    /// null, sets it to a handle for listing the folder's subfolders (or
    /// leaves it null when it has none). A root given as a link to a folder is
    /// followed. This lister lists by path and leaves no handle.
    virtual Status list_in(const DirPlace& place, DirSink& sink, DirRef* keep) {
        (void)keep;
        return list(place.path, sink);
    }
};

/// The lister of this machine. Shared; safe to use from any number of threads.
DirLister& native_dir_lister();

/// Bytes in each thread's listing buffer.
inline constexpr std::size_t LIST_BUFFER_BYTES = 131072;

}  // namespace qmk::platform
