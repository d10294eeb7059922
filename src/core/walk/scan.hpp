// The parallel folder walk: a folder on disk becomes a `Tree`.
//
// `scan::scan` = `scan::prepare` (root checks, a tree holding the root) +
// `scan::run` (the walk on a pool of its own). One job per folder: the job
// lists its folder into a private batch, takes an id range and a name range
// for it under a short lock, writes the batch into the tree's own arrays,
// pinned so that they never move (scan_store), and spawns jobs for the
// subfolders it will enter. Jobs run depth first (a worker takes its newest
// job; idle workers steal the oldest), which keeps few folders pending.
//
// What `Tree::finish` and the summing of folder totals would do over the whole
// tree once the last job had ended is done folder by folder while the walk
// runs: each folder counts the jobs of its subfolders still running, and the
// worker that ends the last job of a folder's subtree settles the folder (sums
// its children's totals, sorts its range of the size order, picks its
// category), then does the same for the folder above when that one is done
// too. The results are those of the whole-tree steps, byte for byte, whatever
// the order of the jobs; when the last job ends, the tree is finished.
//
// Unreadable folders are tree data (`flag::UNREADABLE`, counted in
// `errors`), not failures; the walk fails when its root cannot be used, when
// the pacing clock would overflow, when
// descriptors or memory run out, and when the tree outgrows what a tree can
// address (a partial tree is never a success). Memory running out anywhere in
// the walk (its rooms, its threads' stacks) ends it with one error made before
// the walk starts (`NO_MEMORY`), so the way out allocates nothing. Under a
// limit on the address space (RLIMIT_AS) the walk starts the workers the limit
// leaves room for; where the system starts none (no room for a stack, or the
// user's threads all taken) the calling thread walks alone. It lets the
// workers share the main heap where a heap
// of their own would not fit, and its rooms take what the limit leaves after
// the heap and the workers' stacks; a tree that outgrows them leaves them where
// the memory allows (scan_store), and once the walk ends the rooms give back
// what the tree does not hold.
// Under a limit on open descriptors (RLIMIT_NOFILE) the walk counts those the
// process holds as it starts and shares what the limit leaves: no more workers
// than can each hold the two a listing takes at most, and a quarter of the rest
// for the handles of folders waiting to be walked. A folder is open only while
// it is listed (or while its handle keeps it for its subfolders). A listing
// that still finds no descriptor free, another part of the process having taken
// it, waits for another listing to end and tries again; one that finds none
// with no other listing open ends the walk with `NO_DESCRIPTORS`.
// Symbolic links and mount points below the root are counted and never
// entered; each folder is opened relative to its parent's handle and must be
// the folder its parent's listing saw, so a folder swapped for a link while the
// walk runs is never followed (see `platform::DirLister::list_in`).
//
// The walk is split by idea: roots are normalised in scan_path, one folder's
// listing becomes a batch in scan_batch, batches land in the node store of
// scan_store, and the workers are a `workpool`; this file holds the walker.
// The tree's root name is the WTF-8 form of the root's bytes, so every name
// maps back to the bytes on disk.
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
#include "core/walk/scan_batch.hpp"
#include "core/walk/scan_path.hpp"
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
    std::size_t threads = 0;  // workers that ran: fewer than asked where a limit left no room
    std::size_t nodes = 0;
    std::size_t index_bytes = 0;
    uint64_t requests = 0;
    double requests_per_sec = 0;
    double throttled_ms = 0;
    bool stopped = false;
};

struct Prepared {
    std::shared_ptr<ScanState> state;
    NtPath root;
};

/// The root checks and a tree holding only the root node. Fails for an empty
/// root, one that cannot be read, one that is not a folder ("不是資料夾"; a
/// link to a folder is followed) and one longer than 1023 bytes.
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

/// The message of a walk that ran out of memory (its error has the code NOT_ENOUGH_MEMORY and
/// the errno ENOMEM): whatever it had listed is no tree.
inline constexpr std::string_view NO_MEMORY = "記憶體不足，掃描無法容納整個資料夾樹";

/// The message of a walk that found no descriptor to open a folder with, even with no other
/// listing of its own holding one (its error has the code TOO_MANY_OPEN_FILES and the errno
/// the system gave, EMFILE or ENFILE).
inline constexpr std::string_view NO_DESCRIPTORS = "檔案描述子不足，掃描無法開啟資料夾";

/// The message of a walk whose tree would have more entries, or name bytes, than a tree can
/// address.
inline constexpr std::string_view TOO_MANY_ENTRIES = "資料夾樹的項目或名稱超過一個樹能容納的數量";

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
