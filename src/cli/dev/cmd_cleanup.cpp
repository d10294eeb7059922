// Cleanup commands: `suggest` (the suggestion groups of the built-in rules,
// with --links what deleting each really frees, and with --list the items of
// one rule) and `small` (empty folders, zero-byte files and, with --check, the
// damaged pictures and archives). Both only read: nothing is deleted.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/scanned.hpp"
#include "cli/textfmt.hpp"
#include "core/cleanup/links.hpp"
#include "core/cleanup/rules.hpp"
#include "core/cleanup/smallstuff.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/walk/zones.hpp"
#include "platform/clock.hpp"

namespace qmk::cli {
namespace {

std::string gb_text(uint64_t bytes, int decimals = 2) {
    return fmt::fixed(static_cast<double>(bytes) / fmt::GIB, decimals);
}

std::string count(uint64_t n) { return std::to_string(n); }

uint64_t now_seconds() {
    const int64_t ns = platform::unix_time_ns();
    return ns > 0 ? static_cast<uint64_t>(ns / 1000000000) : 0;
}

void print_links(const Tree& t, const Scanned& s, const std::vector<rules::Rule>& all, uint64_t now,
                 bool exact) {
    const std::vector<rules::Group> groups = rules::evaluate(t, 0, all, now);
    std::vector<std::vector<uint32_t>> lists;
    lists.reserve(groups.size());
    for (const rules::Group& g : groups) lists.push_back(g.items);

    links::Progress progress;
    const uint64_t t0 = platform::monotonic_ns();
    const std::vector<links::HonestGroup> honest =
        links::honest_budget(t, lists, progress, exact ? 0 : links::SAMPLE_BUDGET, s.native_root);
    const double ms = platform::elapsed_ms(t0);
    console::out("link counts of " + count(progress.done.load()) + " files in " +
                 fmt::fixed(ms, 0) + " ms\n");

    uint64_t listed = 0, freed = 0;
    for (size_t i = 0; i < groups.size() && i < honest.size(); ++i) {
        const rules::Rule& rule = all[groups[i].rule];
        const links::HonestGroup& h = honest[i];
        if (rule.risk != rules::Risk::Risky && !rule.no_delete) {
            listed += h.total;
            freed += h.freed;
        }
        const double pct = static_cast<double>(h.linked_bytes) * 100.0 /
                           static_cast<double>(std::max<uint64_t>(h.total, 1));
        console::out(fmt::left(rule.id, 18) + " listed " + fmt::right(gb_text(h.total), 8) +
                     " GB  frees " + fmt::right(gb_text(h.freed), 8) + " GB  shared " +
                     fmt::right(gb_text(h.shared), 8) + " GB | " + fmt::right(count(h.files), 8) +
                     " files, checked " + fmt::right(count(h.checked_files), 7) +
                     (h.estimated ? " (sampled)" : "") + ", " +
                     fmt::right(count(h.linked_files), 7) + " with links>1, " +
                     fmt::right(fmt::fixed(pct, 1), 5) + "% of bytes linked, unreadable " +
                     count(h.unknown_files) + "\n");
    }
    console::out("headline (safe + review): listed " + gb_text(listed) + " GB -> really frees " +
                 gb_text(freed) + " GB\n");
}

}  // namespace

void cmd_suggest(Args args) {
    if (args.empty() || args[0].starts_with("--")) usage();
    Scanned s;
    scan_locked(args[0], s);
    const Tree& t = s.tree();
    const std::vector<rules::Rule>& all = rules::builtin();
    const uint64_t now = now_seconds();

    const uint64_t t0 = platform::monotonic_ns();
    const std::vector<rules::Group> groups = rules::evaluate(t, 0, all, now);
    const double ms = platform::elapsed_ms(t0);
    console::out("evaluated in " + fmt::fixed(ms, 0) + " ms\n");
    for (const rules::Group& g : groups) {
        const rules::Rule& rule = all[g.rule];
        console::out(fmt::right(gb_text(g.total), 8) + " GB  " +
                     fmt::right(count(g.items.size()), 6) + " items  " +
                     fmt::left(rules::risk_name(rule.risk), 7) + "  " + fmt::left(rule.id, 18) +
                     " " + rule.title + "\n");
    }

    if (has_flag(args, "--links")) print_links(t, s, all, now, has_flag(args, "--exact"));

    {
        const std::vector<rules::Group> again = rules::evaluate(t, 0, all, now);
        std::vector<bool> found(all.size(), false);
        for (const rules::Group& g : again)
            if (g.rule < found.size()) found[g.rule] = true;
        std::string line = "rules with nothing found: ";
        bool first = true;
        for (size_t i = 0; i < all.size(); ++i) {
            if (found[i]) continue;
            if (!first) line += ", ";
            line += all[i].id;
            first = false;
        }
        console::out(line + "\n");
    }

    if (has_flag(args, "--list")) {
        const std::string id = arg_value(args, "--list").value_or("node-modules");
        for (const rules::Group& g : rules::evaluate(t, 0, all, now)) {
            if (all[g.rule].id != id) continue;
            for (uint32_t item : g.items)
                console::out("ITEM\t" + count(t.node(item).size) + "\t" +
                             display_text(t.path(item)) + "\n");
        }
    }
}

void cmd_small(Args args) {
    if (args.empty() || args[0].starts_with("--")) usage();
    Scanned s;
    scan_locked(args[0], s);
    const Tree& t = s.tree();

    const uint64_t t0 = platform::monotonic_ns();
    const std::vector<uint8_t> zone_bytes = zones::zones(t, 0);
    const smallstuff::ExcludeFn nothing = [](uint32_t) { return false; };
    const smallstuff::SmallStuff small = smallstuff::small_stuff(t, 0, zone_bytes, nothing);
    const auto candidates = smallstuff::check_candidates(t, 0, zone_bytes, nothing);
    uint64_t candidate_bytes = 0;
    for (const auto& c : candidates) candidate_bytes += t.node(c.first).size;
    const double ms = platform::elapsed_ms(t0);

    console::out("empty folders " + count(small.empty_dirs.size()) + ", zero-byte files " +
                 count(small.zero_files.size()) + ", checkable " + count(candidates.size()) + " (" +
                 gb_text(candidate_bytes) + " GB) in " + fmt::fixed(ms, 0) +
                 " ms (program / cache folders excluded)\n");
    for (size_t i = 0; i < small.empty_dirs.size() && i < 3; ++i)
        console::out("  empty: " + display_text(t.path(small.empty_dirs[i])) + "\n");
    for (size_t i = 0; i < small.zero_files.size() && i < 3; ++i)
        console::out("  zero:  " + display_text(t.path(small.zero_files[i])) + "\n");

    if (!has_flag(args, "--check")) return;
    std::vector<smallstuff::CheckItem> work;
    work.reserve(candidates.size());
    for (const auto& [id, format] : candidates)
        work.push_back({id, pathstyle::native_path(t, id, s.native_root), format});
    smallstuff::CheckProgress progress;
    const uint64_t t1 = platform::monotonic_ns();
    const auto broken = smallstuff::check_many(work, progress, 4);
    const double check_ms = platform::elapsed_ms(t1);
    console::out("checked " + count(work.size()) + " files, read " +
                 gb_text(progress.read_bytes.load()) + " GB in " + fmt::fixed(check_ms, 0) +
                 " ms: " + count(broken.size()) + " broken\n");
    for (size_t i = 0; i < broken.size() && i < 20; ++i)
        console::out("  " + display_text(t.path(broken[i].first)) + "  — " +
                     std::string(broken[i].second) + "\n");
}

}  // namespace qmk::cli
