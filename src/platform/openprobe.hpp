// Whether some other descriptor or mapping of a file is open anywhere on the machine: a
// question the kernel answers for every process, whoever runs it and in whatever PID
// namespace, where a scan of /proc sees only the processes it may read.
//
// On Linux the answer is a write lease (fcntl F_SETLEASE, F_WRLCK). The kernel grants one
// only while the asking descriptor is the file's sole opener: any other descriptor, a mapping
// (which keeps its file open after its descriptor is closed) or a program running from the
// file refuses it. The probe opens the file for reading (no link followed, never blocking, a
// non-regular file never opened), takes the lease and drops it at once. Only the file's owner
// may take a lease, and a process allowed CAP_LEASE (root) on any file; the system may have
// leases turned off: such a file is `Unknown`. A lease sees only the openers of the file it
// is taken on. On FUSE, NFS, CIFS and 9p the kernel grants one (or none) without knowing who
// else has the file open (the server, another client, a process that opens the folder a FUSE
// mount shows): a file there is `Unknown` too, unless an opener of this very view refuses
// the lease. An overlay grants one on its own file, which another process
// passes by when it opens the layer's file beneath directly (a container's host does): such
// a file is asked about once more as that file, which `Beneath` finds. The caller must hold
// none of the file open itself, or its own descriptor counts as another opener; two names of
// one file (hard links) are one file, to be asked about once.
//
// While a lease stands, a process that opens the file waits until it is dropped, and the
// holder is told by a signal: SIGIO unless asked otherwise, whose default ends the process.
// The probe asks for SIGURG, whose default is to be ignored (this program never handles it).
// The lease stands for the time between two fcntl calls.
//
// On Windows a file open in another program refuses the rename of its folder, which a move
// makes right after asking: nothing is opened here (an open without sharing would itself make
// another program's open fail at that moment), and every file answers `No`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/folders.hpp"

namespace qmk::platform {

enum class OpenElsewhere : uint8_t {
    No,       // no other descriptor or mapping of the file is open
    Yes,      // another one is (or another lease stands on it)
    Unknown,  // the file could not be asked about: another user's, a file system without
              // leases, gone or no longer a regular file
};

/// What one thread's run of probes learnt of the file systems it met: whether leases there
/// see every opener, asked once a device. Kept for one run only (a device number freed by an
/// unmount may name another file system later).
class ProbeRun {
  public:
    /// A run whose files' folders are kept open while it lasts when `keep_folders`.
    explicit ProbeRun(bool keep_folders = false) : folders_(keep_folders) {}
    /// Whether the leases of the device `dev`, whose open file `fd` is, are blind.
    bool blind(uint64_t dev, int fd);
    /// The folders of the run's files, kept open while it lasts.
    FolderMemo& folders() { return folders_; }

  private:
    std::vector<std::pair<uint64_t, bool>> seen_;
    FolderMemo folders_;
};

/// Whether anybody else has the regular file `path` open or mapped (see above). Safe to call
/// from many threads at once, each about another file, each thread with its own `run` (when
/// given).
OpenElsewhere probe_open_elsewhere(const std::string& path, ProbeRun* run = nullptr);
/// The same, leaving the lease standing where the answer is `No` and the file opened is the
/// one of identity `dev`, `ino`: `kept` gets its descriptor, to be handed to a `HeldLeases`
/// (-1 when none is kept). Windows keeps none.
OpenElsewhere probe_open_elsewhere(const std::string& path, ProbeRun* run, uint64_t dev,
                                   uint64_t ino, intptr_t& kept);

/// Leases that probes found free and left standing, by the identity of their files, so that
/// nobody opens one of those files unseen until it is removed: an opener waits for the lease,
/// and the lease tells that somebody waits. A removal takes each over (`take`) and unlinks
/// the file's names under it; every lease not taken is dropped, and its descriptor closed,
/// by `release` or when the set goes. Filled on one thread, then asked and taken from on any
/// number at once.
class HeldLeases {
  public:
    HeldLeases() = default;
    HeldLeases(HeldLeases&& o) noexcept = default;
    HeldLeases& operator=(HeldLeases&& o) noexcept;
    HeldLeases(const HeldLeases&) = delete;
    HeldLeases& operator=(const HeldLeases&) = delete;
    ~HeldLeases() { release(); }

    /// How many more descriptors leases may be kept on, as the limit on them leaves room: half
    /// of those free beyond what a removal holds its folders with, and a margin.
    static size_t room();

    /// Holds the leases kept as `kept` (the descriptor of each, or -1 for none) on the files of
    /// the identities `keys`, one for one, instead of those held before, which are dropped.
    void hold(const std::vector<std::pair<uint64_t, uint64_t>>& keys,
              const std::vector<intptr_t>& kept);
    bool empty() const { return keys_.empty(); }

    /// Whether the lease on the file (`dev`, `ino`) still stands with nobody waiting for it
    /// (nobody opened the file since it was taken): nothing when none is held on that file.
    std::optional<bool> undisturbed(uint64_t dev, uint64_t ino) const;
    /// The descriptor of the lease on the file (`dev`, `ino`), handed over with the lease (the
    /// caller drops both); -1 when none is held on it.
    intptr_t take(uint64_t dev, uint64_t ino);
    /// Whether it holds a lease on the file (`dev`, `ino`), not taken yet.
    bool holds(uint64_t dev, uint64_t ino) const;
    /// The files (by identity, sorted) whose leases, not taken yet, somebody waits for, or
    /// that stand no more.
    std::vector<std::pair<uint64_t, uint64_t>> disturbed() const;
    /// This process's descriptors the leases not taken yet stand on, sorted.
    std::vector<intptr_t> descriptors() const;
    /// Drops every lease not taken, and closes its descriptor.
    void release();

  private:
    // The slot of the file (`dev`, `ino`) in `keys_`, or -1.
    ptrdiff_t find(uint64_t dev, uint64_t ino) const;
    // The backends' own: whether the lease held by `fd` stands with nobody waiting for it;
    // the lease dropped and `fd` closed.
    static bool standing(intptr_t fd);
    static void drop(intptr_t fd);

    std::vector<std::pair<uint64_t, uint64_t>> keys_;  // sorted
    std::unique_ptr<std::atomic<intptr_t>[]> fds_;     // one for each key; -1 once taken
};

/// The entries beneath the folders of an overlay. What an overlay shows is an entry of one of
/// its layers: of its upper folder or, where that has none of the name, of its lower folders
/// in their order, at the same path below them. Another process can hold that entry itself
/// (opened by its path in the layer), whose identity differs from the overlay's entry. Linux
/// only: Windows has no overlays, and nothing is ever beneath.
class Beneath {
  public:
    /// For the entries below the folder `folder`: when it lies on an overlay, the layers'
    /// folders at its place (the mount's upper and lower folders from the mount table, as
    /// the kernel resolves them, followed by the mount's root and the folder's path below
    /// the mount point); none elsewhere.
    explicit Beneath(const std::string& folder);

    /// Whether the folder lies on an overlay whose layers were found.
    bool any() const { return !layers_.empty(); }
    /// False when the folder lies on an overlay whose layers could not be found (one given by
    /// a relative path, or gone): what a process holds beneath it cannot be told.
    bool known() const { return known_; }

    /// The layer's entry beneath `rel`, a relative path below the folder ("/" between names):
    /// its path and identity, from the first layer that has an entry of that name, when that
    /// entry is a regular file or a folder; nothing otherwise (no such entry, or one that
    /// hides the name, as a whiteout does).
    struct Entry {
        std::string path;
        uint64_t dev = 0;
        uint64_t ino = 0;
    };
    std::optional<Entry> entry(std::string_view rel) const;

  private:
    std::vector<std::string> layers_;  // the folder's place in each layer, the upper first
    bool known_ = true;
};

}  // namespace qmk::platform
