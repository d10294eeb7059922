// similar-folders: folder pairs with the same content in a scanned folder,
// through the data folder's digest cache (shared with the duplicate finder),
// one statistics line and the best pairs.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cli/console.hpp"
#include "cli/shortage.hpp"
#include "cli/similar/similar.hpp"
#include "cli/textfmt.hpp"
#include "core/duplicates/dupes.hpp"
#include "core/duplicates/simfolders.hpp"
#include "core/walk/zones.hpp"
#include "platform/clock.hpp"

namespace qmk::similar {

namespace {

using cli::fmt::GIB;
using cli::fmt::MIB;
// Caps the pairs kept after keep_topmost; the listing below is limited again by the top argument,
// so at most this many lines of pairs are ever printed.
constexpr size_t MAX_PAIRS = 100;

// Bytes as MiB with one decimal, for example 5,242,880 bytes gives "5.0".
std::string mb(uint64_t bytes) { return cli::fmt::fixed(static_cast<double>(bytes) / MIB, 1); }

}  // namespace

void folders(cli::Args args) {
    TimedScan s = scan_or_usage(args);
    // The tree lock is taken here and held until the function returns, through candidate search,
    // content reading, cache saving and printing.
    auto guard = s.result.state->tree.lock();
    const Tree& tree = *guard;
    const std::string native = native_root(tree, args[0]);

    const std::string cache_file = dupes::HashCache::file();
    // When fresh_arg says so for this cache file, the run starts from an empty cache; either way
    // the cache is saved after the content check.
    dupes::HashCache cache =
        fresh_arg(args, cache_file) ? dupes::HashCache{} : dupes::HashCache::load(cache_file);
    std::mutex cache_lock;
    dupes::Progress progress;

    const uint64_t t0 = platform::monotonic_ns();
    // Zones are worked out once for root 0 and shared by candidate search and every file-pair
    // list, so both see the same zones.
    const std::vector<uint8_t> zones = zones::zones(tree, 0);
    simfolders::Options opts;
    // The same min_share is used for candidate search and for the content check in confirm.
    opts.min_share = 0.5;
    opts.min_shared = 10'485'760;
    opts.min_file = 4096;
    opts.max_bucket = 64;
    opts.max_pairs = 200;
    const std::vector<simfolders::Pair> cands = simfolders::candidates(tree, 0, zones, opts);
    // Measured from t0, so this time includes the zone computation.
    const double cand_ms = platform::elapsed_ms(t0);

    std::vector<std::pair<simfolders::Pair, std::vector<simfolders::FilePair>>> work;
    work.reserve(cands.size());
    // Each candidate gets its file pairs, paired by the native form of the root argument; work
    // keeps candidate order for confirm.
    for (const simfolders::Pair& p : cands)
        work.emplace_back(p, simfolders::file_pairs(tree, p.a, p.b, zones, native));
    std::vector<simfolders::Pair> pairs =
        simfolders::confirm(std::move(work), opts.min_share, cache_lock, cache, progress);
    // A pair checked without a file nobody could open has a share that is not its own.
    cli::end_if_short(progress.short_of.load());
    // Topmost pairs are chosen before the cap, so the cap trims the filtered list.
    simfolders::keep_topmost(tree, pairs);
    if (pairs.size() > MAX_PAIRS) pairs.resize(MAX_PAIRS);
    const double total_ms = platform::elapsed_ms(t0);

    // A failed save does not change the output or end the command.
    [[maybe_unused]] const Status saved = cache.save(cache_file);

    console::out("scan " + cli::fmt::fixed(s.ms, 0) + " ms; candidates " +
                 std::to_string(cands.size()) + " (by path + size, " + cli::fmt::fixed(cand_ms, 0) +
                 " ms); after content check " + std::to_string(pairs.size()) + " pairs; read " +
                 cli::fmt::fixed(static_cast<double>(progress.read_bytes.load()) / GIB, 2) +
                 " GB, " + std::to_string(progress.cache_hits.load()) + " cache hits; total " +
                 cli::fmt::fixed(total_ms, 0) + " ms\n");
    const uint64_t top = top_arg(args, 10);
    for (size_t i = 0; i < pairs.size() && i < top; ++i) {
        const simfolders::Pair& p = pairs[i];
        // The share is shown as a percentage right-aligned to five characters, for example a ratio
        // of 0.873 prints " 87.3".
        console::out("  " + cli::fmt::right(cli::fmt::fixed(p.ratio * 100, 1), 5) + " %  shared " +
                     cli::fmt::right(mb(p.shared), 8) + " MB  (A " + mb(p.bytes_a) + " MB, B " +
                     mb(p.bytes_b) + " MB)\n      A " + cli::display_text(tree.path(p.a)) +
                     "\n      B " + cli::display_text(tree.path(p.b)) + "\n");
    }
}

}  // namespace qmk::similar
