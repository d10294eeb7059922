// The parallel folder walk: a folder on disk becomes a `Tree`.
//
// `scan::scan` = `scan::prepare` (root checks, a tree holding the root) +
// `scan::run` (the walk on a pool of its own, then `Tree::finish`). One job
// per folder: the job lists its folder into a private batch, takes an id
// range and a name range for it under a short lock, copies the batch into
// storage that never moves, and spawns jobs for the subfolders it will enter.
// Jobs run depth first (a worker takes its newest job; idle workers steal the
// oldest), which keeps few folders pending. The nodes move into the tree once
// the last job has ended, and folder totals are summed in one pass over the
// ids from the highest down, which every child id being above its parent's
// makes exact whatever the order of the jobs.
//
// Unreadable folders are tree data (`flag::UNREADABLE`, counted in
// `errors`), not failures; the walk fails only when its root cannot be used,
// when its thread pool cannot be built, or when the pacing clock would
// overflow. Symbolic links and mount points are counted and never entered.
//
// Paths: a root that begins with a drive ("C:...") or "\\" follows the
// Windows rules of `nt_path`; any other root is a path of this machine, made
// absolute against the current folder. The tree's root name is the WTF-8
// form of the root's bytes, so every name maps back to the bytes on disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tree/tree.hpp"
#include "core/walk/exclude.hpp"
#include "platform/dirlist.hpp"
#include "platform/result.hpp"

namespace qmk::scan {

/// A value behind a mutex: `lock()` gives access for as long as the guard lives.
template <typename T>
class Guarded {
  public:
    class Guard {
      public:
        Guard(std::unique_lock<std::mutex> lk, T& v) : lk_(std::move(lk)), v_(&v) {}
        T& operator*() const { return *v_; }
        T* operator->() const { return v_; }

      private:
        std::unique_lock<std::mutex> lk_;
        T* v_;
    };

    Guarded() = default;
    explicit Guarded(T v) : v_(std::move(v)) {}

    Guard lock() { return Guard(std::unique_lock<std::mutex>(m_), v_); }
    std::optional<Guard> try_lock() {
        std::unique_lock<std::mutex> lk(m_, std::try_to_lock);
        if (!lk.owns_lock()) return std::nullopt;
        return Guard(std::move(lk), v_);
    }

  private:
    std::mutex m_;
    T v_{};
};

struct ScanOptions {
    std::size_t threads = 0;                          // 0: automatic
    std::shared_ptr<const exclude::Matcher> exclude;  // folders to leave out
    uint32_t rate_limit = 0;                          // folder requests per second, 0: unlimited
    bool low_priority = false;                        // nice +10 on the walk's threads
};

/// The rate limit: requests are spaced `interval_ns` apart across all threads.
struct Pacing {
    uint64_t next_ns = 0;
    uint64_t interval_ns = 0;
};

/// Takes the next request slot at or after `now_ns`; false when advancing the
/// next slot would overflow the clock (the walk cannot go on).
[[nodiscard]] bool take_slot(Pacing& p, uint64_t now_ns, uint64_t& slot_ns);

/// The shared handle of one walk; counters and `current_path` may be read at
/// any time, `stop` set by any holder. The tree is complete once `run` returns.
struct ScanState {
    std::string root;         // the normalised root text (UTF-8 for display)
    uint64_t started_ns = 0;  // monotonic, when `prepare` ran
    Guarded<Tree> tree;
    Guarded<std::string> current_path;
    std::atomic<uint64_t> files{0}, dirs{0}, bytes{0}, alloc{0};
    std::atomic<uint64_t> errors{0};
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> throttled_us{0};
    std::atomic<uint64_t> excluded_count{0};
    std::atomic<uint64_t> elapsed_us{0};
    Guarded<std::optional<Pacing>> pacing;
    Guarded<std::shared_ptr<const exclude::Matcher>> exclude;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::atomic<bool> root_lost{false};
};

struct ScanStats {
    std::string root;
    std::string storage;
    uint64_t files = 0;
    uint64_t dirs = 0;
    uint64_t bytes = 0;
    uint64_t alloc = 0;
    uint64_t errors = 0;
    double elapsed_ms = 0;
    std::size_t threads = 0;
    std::size_t nodes = 0;
    std::size_t index_bytes = 0;
    uint64_t requests = 0;
    double requests_per_sec = 0;
    double throttled_ms = 0;
    bool stopped = false;
};

/// A root as text and as the paths that open it.
struct NtPath {
    std::string text;    // normalised root text (WTF-8): the tree's root name
    std::u16string nt;   // Windows rules: the NT path ("\??\C:\x"); empty for a POSIX root
    std::string native;  // the bytes handed to this machine's file system (empty: none)
};

/// Normalises a root. Errors: "cannot make an empty path absolute" for an
/// empty path; the system's error when it cannot be made absolute.
Result<NtPath> nt_path(std::string_view path);

/// The Windows rules alone: `path` made absolute by the full-path rules
/// ("\\?\" kept as given; a relative path against `cwd`, itself a Windows
/// path), then normalised. `native` is left empty.
Result<NtPath> nt_path_windows(std::string_view path, std::string_view cwd = {});

// Windows attribute bits, as listings report them.
inline constexpr uint32_t ATTR_HIDDEN = 0x2;
inline constexpr uint32_t ATTR_SYSTEM = 0x4;
inline constexpr uint32_t ATTR_DIRECTORY = 0x10;
inline constexpr uint32_t ATTR_REPARSE_POINT = 0x400;

struct SubdirEntry {
    uint32_t index = 0;       // of its node in `DirBatch::nodes`
    uint32_t name_start = 0;  // in `DirBatch::sub_names` (bytes) or `wide_names` (units)
    uint32_t name_len = 0;
    std::string lower_name;  // display form lower-cased (full Unicode)
    bool generated = false;  // set by `mark_generated`
};

/// The entries of one listed folder, before they join the tree.
struct DirBatch {
    std::vector<Node> nodes;    // `name_off` relative to `names`, no parent yet
    std::string names;          // WTF-8 names
    std::string sub_names;      // native names of subfolders to enter
    std::u16string wide_names;  // UTF-16 names of subfolders to enter (Windows listings)
    std::vector<SubdirEntry> subdirs;
    uint64_t size = 0, alloc = 0;
    uint32_t files = 0, dirs = 0;
    uint32_t newest = 0;

    /// An entry listed by name bytes of this machine.
    void push_native(std::string_view name, uint32_t attrs, uint64_t size, uint64_t alloc,
                     uint32_t mtime, bool generated);
    /// An entry listed with a UTF-16 name.
    void push_wide(std::u16string_view name, uint32_t attrs, uint64_t size, uint64_t alloc,
                   uint32_t mtime, bool generated);
    void clear();

    std::string_view sub_name(const SubdirEntry& e) const {
        return std::string_view(sub_names).substr(e.name_start, e.name_len);
    }

  private:
    void push_node(std::size_t name_off, uint32_t attrs, uint64_t size, uint64_t alloc,
                   uint32_t mtime, bool generated);
};

/// Lists the folder at `native_path` into `batch`; true when the listing
/// reached its end (entries pushed before a failure stay).
bool read_directory(platform::DirLister& lister, std::string_view native_path, DirBatch& batch,
                    bool generated);

/// Marks the subfolders of a batch that hold generated output: cache folder
/// names, and names whose marker files all stand in the same folder.
void mark_generated(DirBatch& batch);

/// `mtime` of a listing: seconds since 1970, clamped to 0..0xFFFFFFFF.
uint32_t clamp_mtime(int64_t unix_seconds);

struct Prepared {
    std::shared_ptr<ScanState> state;
    NtPath root;
};

/// The root checks and a tree holding only the root node. Fails for an empty
/// root, one that cannot be read, one that is not a folder ("不是資料夾"; a
/// link to a folder is not one) and one longer than 1023 bytes.
Result<Prepared> prepare(std::string_view root,
                         platform::DirLister& lister = platform::native_dir_lister());

/// Walks, finishes the tree and returns the statistics. Fails only when the
/// pool cannot be built or the pacing clock would overflow.
Result<ScanStats> run(const std::shared_ptr<ScanState>& state, const NtPath& root,
                      const ScanOptions& options,
                      platform::DirLister& lister = platform::native_dir_lister());

struct ScanResult {
    std::shared_ptr<ScanState> state;
    ScanStats stats;
};

/// `prepare`, then `run`.
Result<ScanResult> scan(std::string_view root, const ScanOptions& options = {},
                        platform::DirLister& lister = platform::native_dir_lister());

/// Most threads a walk will start, whatever it is asked for.
inline constexpr std::size_t MAX_THREADS = 1024;

/// Threads of a walk: the option when not 0, else the processor count (4
/// when that is 0), at most 4 on a rotating disk; never above MAX_THREADS.
std::size_t pool_threads(std::size_t option, unsigned processors, std::string_view storage);

}  // namespace qmk::scan

namespace qmk {
using scan::ScanOptions;
using scan::ScanState;
using scan::ScanStats;
}  // namespace qmk
