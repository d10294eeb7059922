// View benchmarks: `layout` (treemap layout and encoding of the scanned
// root), `search` (name queries from the command line) and `filter-bench`
// (eight fixed filter-bar queries and the treemap highlight they cause).
//
// Each scans its folder once, keeps the tree locked while it measures, and
// prints its figures; only the measured calls lie inside the timings.
#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/scanned.hpp"
#include "cli/textfmt.hpp"
#include "core/reports/search.hpp"
#include "core/reports/treemap.hpp"
#include "platform/clock.hpp"

namespace qmk::cli {
namespace {

using fmt::GIB;
using fmt::MIB;

/// A 32-bit floating value: the whole text, an optional leading "+".
std::optional<float> parse_float(std::string_view text) {
    // Strips one leading "+", then refuses an empty rest or a second sign, so "+1.5" gives 1.5
    // while "++1" and "-3" give nothing; from_chars must also consume the whole text, so "1.5x"
    // gives nothing.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    float v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// An option that is absent or whose value does not parse as a float falls back, so "--width abc"
// lays out at the default width.
float float_option(Args args, std::string_view name, float fallback) {
    if (auto v = arg_value(args, name))
        if (auto f = parse_float(*v)) return *f;
    return fallback;
}

// The folder must come first; a missing first argument or one that is an option goes to the usage.
void require_path(Args args) {
    if (args.empty() || args[0].starts_with("--")) usage();
}

std::string indexed_line(const Scanned& s) {
    return "indexed " + std::to_string(s.result.stats.nodes) + " nodes in " +
           fmt::fixed(s.result.stats.elapsed_ms, 0) + " ms\n";
}

// One fixed filter-bar query; query_of copies its fields into a search::Query, and a `cat` of
// nothing leaves the query's categories untouched.
struct FilterCase {
    std::string_view label;
    std::string_view text;
    std::optional<uint8_t> cat;
    uint64_t min_size;
    uint32_t older_than_days;
    bool files_only;
    bool installers;
    bool empty_dirs;
};

// 1024 × 1024 × 1024 = 1073741824 and 100 × 1048576 = 104857600, the byte thresholds for the "1GB"
// and "100MB" labels.
constexpr uint64_t ONE_GIB = 1073741824;
constexpr uint64_t HUNDRED_MIB = 104857600;

// Eight cases, each run in turn by cmd_filter_bench; the label is only printed, and the category
// numbers are passed through unchanged.
const std::array<FilterCase, 8> FILTER_CASES = {{
    {"類型:影片 大小>1GB 沒動>1年", "", 1, ONE_GIB, 365, true, false, false},
    {"類型:影片 大小>100MB 沒動>1年", "", 1, HUNDRED_MIB, 365, true, false, false},
    {"類型:影片 大小>100MB", "", 1, HUNDRED_MIB, 0, true, false, false},
    {"大小>100MB 沒動>1年", "", std::nullopt, HUNDRED_MIB, 365, true, false, false},
    {"安裝檔", "", std::nullopt, 0, 0, false, true, false},
    {"類型:暫存", "", 8, 0, 0, true, false, false},
    {"空資料夾", "", std::nullopt, 0, 0, false, false, true},
    {"*.mp4", "*.mp4", std::nullopt, 0, 0, false, false, false},
}};

search::Query query_of(const FilterCase& c) {
    search::Query q;
    q.text = std::string(c.text);
    if (c.cat) q.cats = {*c.cat};
    q.min_size = c.min_size;
    q.older_than_days = c.older_than_days;
    q.files_only = c.files_only;
    q.installers = c.installers;
    q.empty_dirs = c.empty_dirs;
    // Every filter case asks for at most 300 results, whatever its label.
    q.limit = 300;
    return q;
}

/// min, median (the 6th of ten) and max of times sorted ascending.
std::string min_median_max(std::vector<double> times) {
    // The vector is taken by value, so sorting here leaves the caller's copy in run order; index 5
    // needs at least six times, and both callers pass ten.
    std::sort(times.begin(), times.end());
    return "ms: min " + fmt::fixed(times.front(), 1) + " median " + fmt::fixed(times[5], 1) +
           " max " + fmt::fixed(times.back(), 1);
}

}  // namespace

void cmd_layout(Args args) {
    require_path(args);
    // Defaults 1200 by 520 apply to either dimension independently.
    const float w = float_option(args, "--width", 1200.0f);
    const float h = float_option(args, "--height", 520.0f);
    Scanned s;
    scan_locked(args[0], s);
    const Tree& t = s.tree();

    treemap::Layout kept;
    std::vector<double> times;
    // Five runs each time layout plus encoding together; the encoded bytes are dropped, and only
    // the last layout is kept for the counts below.
    for (int run = 0; run < 5; ++run) {
        const uint64_t t0 = platform::monotonic_ns();
        treemap::Layout l = treemap::layout(t, 0, w, h, treemap::LayoutOpts{});
        std::vector<uint8_t> bytes = treemap::encode(l);
        times.push_back(platform::elapsed_ms(t0));
        kept = std::move(l);
    }
    size_t merged = 0;
    for (const treemap::Rect& r : kept.rects)
        if (r.kind == treemap::kind::AGG) ++merged;
    // The byte count is derived from the kept layout: an 8-byte header, RECT_BYTES per rectangle,
    // and the name bytes.
    const size_t bytes = 8 + kept.rects.size() * treemap::RECT_BYTES + kept.names.size();
    // Rounds each time to two decimals: 3.14159 becomes 314.159, then 314, then 3.14.
    for (double& ms : times) ms = fmt::round_half_away(ms * 100.0) / 100.0;
    console::out_json("{\"scan_ms\":" + fmt::fixed(s.result.stats.elapsed_ms, 0) +
                      ",\"rects\":" + std::to_string(kept.rects.size()) + ",\"merged_tiles\":" +
                      std::to_string(merged) + ",\"bytes\":" + std::to_string(bytes) +
                      ",\"layout_encode_ms\":" + fmt::list(times) + "}\n");
}

void cmd_search(Args args) {
    require_path(args);
    Scanned s;
    scan_locked(args[0], s);
    console::out(indexed_line(s));
    const Tree& t = s.tree();
    // Every argument after the folder that does not start with "--" is searched as its own query.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i].starts_with("--")) continue;
        search::Query q;
        q.text = args[i];
        q.limit = 500;
        std::vector<double> times;
        size_t total = 0;
        // The time of each run comes from the search's own elapsed_ms, so result handling here is
        // outside it; the hit total is the last run's.
        for (int run = 0; run < 10; ++run) {
            const search::Found f = search::search(t, q);
            times.push_back(f.elapsed_ms);
            total = f.total;
        }
        // Only the "all" list is rounded to one decimal; min, median and max are taken from the
        // unrounded times.
        std::vector<double> shown = times;
        for (double& ms : shown) ms = fmt::round1(ms);
        console::out(fmt::left(display_text(args[i]), 14) + " hits " +
                     fmt::right(std::to_string(total), 8) + "  " + min_median_max(times) +
                     "  all " + fmt::list(shown) + "\n");
    }
}

void cmd_filter_bench(Args args) {
    require_path(args);
    Scanned s;
    scan_locked(args[0], s);
    console::out(indexed_line(s));
    const Tree& t = s.tree();
    for (const FilterCase& c : FILTER_CASES) {
        const search::Query q = query_of(c);
        // The warm-up result is overwritten by each timed run, so the printed hits come from the
        // last of the ten.
        search::Found found = search::search(t, q);  // warm-up, not timed
        std::vector<double> times;
        for (int run = 0; run < 10; ++run) {
            found = search::search(t, q);
            times.push_back(found.elapsed_ms);
        }
        // The highlight time covers both collecting the matching ids and summing their bytes for
        // the treemap; it is measured once, not repeated.
        const uint64_t t0 = platform::monotonic_ns();
        const std::vector<uint32_t> ids = search::matching_ids(t, q);
        const std::vector<uint64_t> lit = treemap::match_bytes(t, ids);
        const double hl_ms = platform::elapsed_ms(t0);
        console::out(fmt::left(c.label, 28) + " hits " +
                     fmt::right(std::to_string(found.total), 8) + " (" +
                     fmt::fixed(static_cast<double>(found.total_size) / GIB, 2) + " GB)  " +
                     min_median_max(times) + "  | treemap highlight " + fmt::fixed(hl_ms, 0) +
                     " ms (" + std::to_string(lit.empty() ? 0 : lit[0]) + " bytes lit)\n");
        // Shows up to three of the returned ids with their full path and size in MiB.
        for (size_t i = 0; i < found.ids.size() && i < 3; ++i) {
            const uint32_t id = found.ids[i];
            console::out("      " + display_text(t.path(id)) + " (" +
                         fmt::fixed(static_cast<double>(t.node(id).size) / MIB, 1) + " MB)\n");
        }
    }
}

}  // namespace qmk::cli
