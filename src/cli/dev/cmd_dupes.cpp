// dupes: the duplicate finder measured on a real folder.
//
// Without --split: two searches in a row over a cache file of the command's own in the
// temporary folder, cold and then warm, removed before and after. With --split: one search over
// the product's digest cache, then the copies programs need set apart. A search that could not
// read a file even alone, for want of descriptors or memory, ends the command with the line
// that says so: its groups would be fewer than there are.
//
// The command's cache has a fixed name in a folder that other users of a shared temporary
// folder could have made: the file is used only inside a folder that is really ours (no link,
// our owner, writable by nobody else), and otherwise the warm run gets the cold run's cache
// from memory instead of from the file.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/shortage.hpp"
#include "cli/textfmt.hpp"
#include "core/duplicates/dupes.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/walk/scan.hpp"
#include "core/walk/zones.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/fileread.hpp"
#include "platform/fs.hpp"

namespace qmk::cli {

namespace {

using fmt::GIB;
using fmt::MIB;

double gb(uint64_t bytes) { return static_cast<double>(bytes) / GIB; }
double mb(uint64_t bytes) { return static_cast<double>(bytes) / MIB; }

uint64_t total_wasted(const std::vector<dupes::Group>& groups) {
    uint64_t sum = 0;
    for (const auto& g : groups) sum += g.wasted;
    return sum;
}

size_t count_candidates(const std::vector<std::vector<dupes::Candidate>>& groups) {
    size_t n = 0;
    for (const auto& g : groups) n += g.size();
    return n;
}

struct Target {
    std::string path;
    uint64_t min = 0;
};

Target read_args(Args args) {
    if (args.empty() || args[0].starts_with("--")) usage();
    Target t;
    t.path = args[0];
    uint64_t n = 1;
    if (auto v = arg_value(args, "--min-mb"))
        if (auto parsed = parse_unsigned(*v)) n = *parsed;
    // Sizes beyond 64 bits stand for "no file is large enough".
    t.min = n > std::numeric_limits<uint64_t>::max() / 1'048'576
                ? std::numeric_limits<uint64_t>::max()
                : n * 1'048'576;
    return t;
}

// The scanned folder, its tree locked to the end of the command.
struct DupesScan {
    scan::ScanResult result;
    std::optional<scan::Guarded<Tree>::Guard> guard;
    std::string native_root;
    const Tree& tree() const { return **guard; }
};

void scan_folder(const std::string& path, DupesScan& s) {
    auto r = scan::scan(path);
    if (!r) {
        end_if_short(r.error());
        console::err("掃描失敗 / scan failed: " + r.error().message + "\n");
        end_process(exit::FAILED);
    }
    s.result = std::move(*r);
    s.guard.emplace(s.result.state->tree.lock());
    // A Windows root names a folder through the drive table; files open below its local path.
    if (s.tree().style() == pathstyle::Style::Windows)
        if (auto nt = scan::nt_path(path)) s.native_root = nt->native;
}

std::vector<dupes::Group> search(const DupesScan& s, uint64_t min, dupes::HashCache& cache,
                                 dupes::Progress& progress, size_t& cand_files, double& ms) {
    const uint64_t t0 = platform::monotonic_ns();
    auto cands = dupes::candidates(s.tree(), 0, min, {}, s.native_root);
    cand_files = count_candidates(cands);
    auto groups = dupes::find(std::move(cands), cache, progress);
    // Groups that leave out a file nobody could open are no answer.
    end_if_short(progress.short_of.load());
    ms = platform::elapsed_ms(t0);
    return groups;
}

void show_list(const Tree& t, const std::string& label, const std::vector<dupes::Group>& groups) {
    console::out(label + ": " + std::to_string(groups.size()) + " groups, saves " +
                 fmt::fixed(gb(total_wasted(groups)), 2) + " GB\n");
    for (size_t i = 0; i < groups.size() && i < 10; ++i) {
        const dupes::Group& g = groups[i];
        console::out("  " + fmt::right(std::to_string(i + 1), 2) + ". " +
                     display_text(t.name(g.ids.front())) + " — " + std::to_string(g.ids.size()) +
                     " copies x " + fmt::fixed(mb(g.size), 1) + " MB, saves " +
                     fmt::fixed(mb(g.wasted), 1) + " MB\n");
    }
}

void dupes_split(const Target& target) {
    DupesScan s;
    scan_folder(target.path, s);
    const std::string cache_file = dupes::HashCache::file();
    dupes::HashCache cache = dupes::HashCache::load(cache_file);
    dupes::Progress progress;
    size_t cand_files = 0;
    double ms = 0;
    auto groups = search(s, target.min, cache, progress, cand_files, ms);
    (void)cache.save(cache_file);
    console::out("hashing " + fmt::fixed(ms, 0) + " ms (" + fmt::fixed(gb(progress.read_bytes), 2) +
                 " GB read, " + std::to_string(progress.cache_hits.load()) + " cache hits)\n");
    show_list(s.tree(), "BEFORE (batch 3, every group)", groups);

    const uint64_t t0 = platform::monotonic_ns();
    const std::vector<uint8_t> zone = zones::zones(s.tree(), 0);
    auto [main_list, set_apart] = dupes::split_program_copies(
        groups, [&zone](uint32_t id) -> uint8_t { return id < zone.size() ? zone[id] : 0; });
    console::out("zones + split " + fmt::fixed(platform::elapsed_ms(t0), 0) + " ms\n");
    show_list(s.tree(), "AFTER main list (ordinary files only)", main_list);
    show_list(s.tree(), "AFTER set apart: copies programs need", set_apart);
}

}  // namespace

void cmd_dupes(Args args) {
    const Target target = read_args(args);
    if (has_flag(args, "--split")) {
        dupes_split(target);
        return;
    }
    DupesScan s;
    scan_folder(target.path, s);

    std::string folder = platform::temp_dir();
    if (!folder.empty() && folder.back() != '/') folder.push_back('/');
    folder += "rs-quaymark-fixtures";
    const std::string cache_file = folder + "/cli-hash-cache.bin";
    std::optional<dupes::HashCache> carried;  // when the file cannot be trusted
    // A file that could not be removed (with few descriptors left the removal's checks may not
    // find one) is not read: the first run is cold either way.
    if (Status gone = platform::remove_file(cache_file); !gone && !gone.error().is_not_found())
        carried.emplace();
    for (int run = 1; run <= 2; ++run) {
        dupes::HashCache cache = carried ? std::move(*carried) : dupes::HashCache::load(cache_file);
        carried.reset();
        dupes::Progress progress;
        size_t cand_files = 0;
        double ms = 0;
        auto groups = search(s, target.min, cache, progress, cand_files, ms);

        bool saved = false;
        if (platform::create_dirs(folder) && platform::is_private_folder(folder))
            saved = cache.save(cache_file).has_value();
        if (!saved) carried = std::move(cache);

        console::out("run " + std::to_string(run) + ": candidate files " +
                     std::to_string(cand_files) + ", duplicate groups " +
                     std::to_string(groups.size()) + ", read " +
                     fmt::fixed(gb(progress.read_bytes), 2) + " GB, cache hits " +
                     std::to_string(progress.cache_hits.load()) + ", " + fmt::fixed(ms, 0) +
                     " ms, saves " + fmt::fixed(gb(total_wasted(groups)), 2) + " GB\n");
        if (run != 1) continue;
        for (size_t i = 0; i < groups.size() && i < 5; ++i) {
            const dupes::Group& g = groups[i];
            console::out("  " + fmt::right(fmt::fixed(mb(g.size), 1), 8) + " MB x" +
                         std::to_string(g.ids.size()) + "  saves " + fmt::fixed(mb(g.wasted), 1) +
                         " MB\n");
            for (uint32_t id : g.ids)
                console::out("      " + display_text(s.tree().path(id)) + "\n");
        }
    }
    (void)platform::remove_file(cache_file);
}

}  // namespace qmk::cli
