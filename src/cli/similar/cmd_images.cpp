// similar-images: similar pictures of a scanned folder through the picture
// hash cache, with picture sequences set apart, and two traces of the
// grouping: --show follows a path text through the groups, --r23 groups again
// by the whole-picture hash alone (the "batch-7" grouping) and shows where the
// pictures of its first group of long pictures are grouped now.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cli/console.hpp"
#include "cli/shortage.hpp"
#include "cli/similar/similar.hpp"
#include "cli/textfmt.hpp"
#include "core/duplicates/simimages.hpp"
#include "core/tree/text.hpp"
#include "core/walk/zones.hpp"
#include "platform/clock.hpp"

namespace qmk::similar {

namespace {

using Groups = std::vector<std::vector<uint32_t>>;

// Default minimum picture size in KB, passed to min_size_arg with the --min-kb option.
constexpr uint64_t DEFAULT_MIN_KB = 100;
// Default similarity threshold; the same value reaches the whole-picture trace, so both groupings
// are compared at one threshold.
constexpr uint32_t PICTURE_THRESHOLD = 4;

// One indented line per picture: dimensions, size in KB to one decimal right-aligned to eight
// characters, then the path; for example 153,600 bytes prints "150.0 KB".
std::string picture_line(const simimages::Image& p) {
    return "      " + std::to_string(p.width) + "x" + std::to_string(p.height) + "  " +
           cli::fmt::right(cli::fmt::fixed(static_cast<double>(p.size) / 1024.0, 1), 8) + " KB  " +
           cli::display_text(p.path) + "\n";
}

// Pictures in no group are not counted; no groups give 0.
uint64_t group_members(const Groups& groups) {
    uint64_t n = 0;
    for (const auto& g : groups) n += g.size();
    return n;
}

// The whole-picture grouping and where the pictures of its first group of
// long pictures stand in `groups`.
void whole_picture_trace(const std::vector<simimages::Image>& images, const Groups& groups,
                         uint32_t threshold, const std::vector<bool>& skip) {
    // Grouped with the same threshold and skip list as the main grouping, so the two can be set
    // side by side.
    const Groups whole = simimages::group_whole(images, threshold, skip);
    console::out("batch-7 grouping (whole-picture hash): " + std::to_string(whole.size()) +
                 " groups, " + std::to_string(group_members(whole)) + " pictures\n");
    // The first group whose every member is long; std::all_of is true for an empty range, so an
    // empty group would also be taken.
    const auto long_group = std::find_if(whole.begin(), whole.end(), [&](const auto& g) {
        return std::all_of(g.begin(), g.end(), [&](uint32_t i) {
            return simimages::is_long(images[i].width, images[i].height);
        });
    });
    // With no all-long group only the count line above is printed.
    if (long_group == whole.end()) return;
    const simimages::Image& lead = images[long_group->front()];
    console::out("  its first group of long pictures: " + std::to_string(long_group->size()) +
                 " x " + std::to_string(lead.width) + "x" + std::to_string(lead.height) +
                 " (lead " + cli::display_text(lead.path) + ")\n");

    // (position in `groups`, members of the long group found there), in order of finding.
    std::vector<std::pair<size_t, uint64_t>> found;
    // Members of the long group that sit in no group of `groups`.
    uint64_t alone = 0;
    for (uint32_t member : *long_group) {
        // A linear search of every group for each member: cost grows with members times all group
        // sizes.
        const auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& group) {
            return std::find(group.begin(), group.end(), member) != group.end();
        });
        if (g == groups.end()) {
            ++alone;
            continue;
        }
        const auto pos = static_cast<size_t>(g - groups.begin());
        const auto seen =
            std::find_if(found.begin(), found.end(), [&](const auto& f) { return f.first == pos; });
        if (seen == found.end()) {
            found.emplace_back(pos, 1);
        } else {
            ++seen->second;
        }
    }
    // Stable sort by count, largest first, so ties keep the order of finding; for example
    // (3,2),(0,5),(7,2) becomes (0,5),(3,2),(7,2).
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<uint64_t> counts;
    counts.reserve(found.size());
    for (const auto& f : found) counts.push_back(f.second);
    console::out("  now: " + std::to_string(found.size()) + " groups " + list_text(counts) + " + " +
                 std::to_string(alone) + " not similar to any other\n");
    // Positions are printed one-based, so index 0 shows as "#1".
    for (const auto& [pos, count] : found) {
        console::out("    new group #" + std::to_string(pos + 1) + " (" + std::to_string(count) +
                     " of them, group size " + std::to_string(groups[pos].size()) + "): lead " +
                     cli::display_text(images[groups[pos].front()].path) + "\n");
    }
}

// The groups that hold pictures whose path contains `text`.
void show_trace(const std::vector<simimages::Image>& images, const Groups& groups,
                const std::string& text) {
    // Matching ignores case: the needle is lowered once and each path is lowered at every test.
    const std::string needle = text::to_lower(text);
    auto matches = [&](uint32_t i) {
        return text::to_lower(images[i].path).find(needle) != std::string::npos;
    };
    uint64_t matching = 0;
    // This count covers all readable pictures, grouped or not, so it can exceed in_groups.
    for (uint32_t i = 0; i < images.size(); ++i) matching += matches(i) ? 1 : 0;
    const std::vector<size_t> shown = groups_matching_show(groups, images, needle);
    uint64_t in_groups = 0;
    std::vector<uint64_t> sizes;
    for (size_t g : shown) {
        sizes.push_back(groups[g].size());
        // Only matching members of the shown groups are counted, not the whole groups.
        for (uint32_t i : groups[g]) in_groups += matches(i) ? 1 : 0;
    }
    console::out("--show " + cli::display_text(needle) + ": " + std::to_string(matching) +
                 " pictures match, " + std::to_string(in_groups) + " of them in " +
                 std::to_string(shown.size()) + " groups (sizes " + list_text(sizes) + ")\n");
    // Every member of a shown group is printed, with no MEMBERS_SHOWN cap as in the main listing.
    for (size_t k = 0; k < shown.size(); ++k) {
        const auto& g = groups[shown[k]];
        std::string text_out =
            "  [" + std::to_string(k + 1) + "] group of " + std::to_string(g.size()) + ":\n";
        for (uint32_t i : g) text_out += picture_line(images[i]);
        console::out(text_out);
    }
}

}  // namespace

// The tree lock is held for the whole command; pictures of the listed extensions at or above the
// minimum size are hashed through the cache, the command ends if any could not be read, sequences
// are found, then grouping, cache save, statistics, the top groups and the optional traces follow
// in that order.
void images(cli::Args args) {
    TimedScan s = scan_or_usage(args);
    auto guard = s.result.state->tree.lock();
    const Tree& tree = *guard;

    const uint64_t min_bytes = min_size_arg(args, "--min-kb", DEFAULT_MIN_KB, 10);
    const uint32_t threshold = threshold_arg(args, PICTURE_THRESHOLD);

    const std::string cache_file = simimages::Cache::file();
    simimages::Cache cache =
        fresh_arg(args, cache_file) ? simimages::Cache{} : simimages::Cache::load(cache_file);
    simimages::Progress progress;

    const uint64_t t0 = platform::monotonic_ns();
    const std::vector<uint8_t> zones = zones::zones(tree, 0);
    std::vector<dupes::Candidate> cands = simimages::candidates(
        tree, 0, zones, min_bytes, {"png", "jpg", "jpeg", "webp", "bmp", "gif"},
        native_root(tree, args[0]));
    // Counted before cands is moved into hash_all; images.size() then gives the readable part of
    // it.
    const size_t cand_count = cands.size();
    const std::vector<simimages::Image> images =
        simimages::hash_all(std::move(cands), cache, progress);
    // A picture nobody could open leaves the groups short: no answer then.
    cli::end_if_short(progress.short_of.load());
    // Measured from t0, so this includes zones and candidate search as well as hashing.
    const double hash_ms = platform::elapsed_ms(t0);
    const auto [sequences, in_sequence] = simimages::sequences(images);
    // With --with-sequences an empty list replaces in_sequence; the main grouping and the
    // whole-picture trace get the same list.
    const std::vector<bool> skip =
        cli::has_flag(args, "--with-sequences") ? std::vector<bool>{} : in_sequence;
    const Groups groups = simimages::group(images, threshold, skip);
    // Excludes the cache save and all printing.
    const double total_ms = platform::elapsed_ms(t0);

    [[maybe_unused]] const Status saved = cache.save(cache_file);

    uint64_t seq_pictures = 0;
    uint64_t seq_bytes = 0;
    // Sequence totals are reported whether or not sequence pictures were grouped.
    for (const auto& q : sequences) {
        seq_pictures += q.members.size();
        seq_bytes += q.total;
    }
    console::out("frame sequences: " + std::to_string(sequences.size()) + " (" +
                 std::to_string(seq_pictures) + " pictures, " +
                 cli::fmt::fixed(static_cast<double>(seq_bytes) / 1'048'576.0, 1) + " MB)\n");

    // Sums every member but the first of each group; for example members of 200, 180 and 150 KB
    // add 330 KB.
    uint64_t extra = 0;
    for (const auto& g : groups)
        for (size_t k = 1; k < g.size(); ++k) extra += images[g[k]].size;
    // Integer division: a minimum of 150,000 bytes prints as 146 KB.
    console::out(
        "scan " + cli::fmt::fixed(s.ms, 0) + " ms; pictures >= " +
        std::to_string(min_bytes / 1024) + " KB: " + std::to_string(cand_count) + " (" +
        std::to_string(images.size()) + " readable); read " +
        cli::fmt::fixed(static_cast<double>(progress.read_bytes.load()) / 1'073'741'824.0, 2) +
        " GB, " + std::to_string(progress.cache_hits.load()) + " cache hits; hashing " +
        cli::fmt::fixed(hash_ms, 0) + " ms, total " + cli::fmt::fixed(total_ms, 0) +
        " ms; threshold " + std::to_string(threshold) + ": " + std::to_string(groups.size()) +
        " groups, " + std::to_string(group_members(groups)) + " pictures, extra copies " +
        cli::fmt::fixed(static_cast<double>(extra) / 1'048'576.0, 1) + " MB\n");

    const uint64_t top = top_arg(args);
    for (size_t k = 0; k < groups.size() && k < top; ++k) {
        const auto& g = groups[k];
        std::string text_out = "  group of " + std::to_string(g.size()) + ":\n";
        // At most MEMBERS_SHOWN pictures per group are listed, though the group size line gives
        // the full count.
        for (size_t m = 0; m < g.size() && m < MEMBERS_SHOWN; ++m)
            text_out += picture_line(images[g[m]]);
        console::out(text_out);
    }

    // Both traces run after the main listing, --r23 first, and either can be given without the
    // other.
    if (cli::has_flag(args, "--r23")) whole_picture_trace(images, groups, threshold, skip);
    if (auto show = cli::arg_value(args, "--show")) show_trace(images, groups, *show);
}

}  // namespace qmk::similar
