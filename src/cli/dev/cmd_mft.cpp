// Master File Table commands: `scan-mft` (a tree from the raw table of a
// drive, one JSON line of figures) and `compare` (the table's tree beside the
// folder walk of the same path).
//
// A drive letter reaches its volume through the drive table
// (FERROVANE_VOLUMES): the image or device for the raw reads, the mount point
// for the walk, whose tree keeps the Windows text as its root name so that
// paths of both trees match.
#include <cmath>
#include <string>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/shortage.hpp"
#include "cli/textfmt.hpp"
#include "core/common/json.hpp"
#include "core/ntfs/mft.hpp"
#include "core/walk/scan.hpp"
#include "core/walk/sys.hpp"
#include "platform/clock.hpp"

namespace qmk::cli {
namespace {

using fmt::GIB;
using fmt::MIB;

uint64_t number_option(Args args, std::string_view name, uint64_t fallback) {
    auto v = arg_value(args, name);
    if (!v) return fallback;
    return parse_unsigned(*v).value_or(fallback);
}

double percent(double a, double b) { return b == 0 ? 0.0 : (a - b) / b * 100.0; }

std::string row(std::string_view label, uint64_t mft, uint64_t walk) {
    return fmt::left(label, 28) + " " + fmt::right(std::to_string(mft), 16) + " " +
           fmt::right(std::to_string(walk), 16) + " " +
           fmt::right(fmt::fixed(percent(static_cast<double>(mft), static_cast<double>(walk)), 4),
                      9) +
           "\n";
}

}  // namespace

void cmd_scan_mft(Args args) {
    if (args.empty() || args[0].starts_with("--")) usage();
    const auto subtree = arg_value(args, "--subtree");
    const std::string target =
        subtree ? *subtree : args[0].substr(0, std::min<size_t>(2, args[0].size())) + "\\";
    const uint64_t threads = number_option(args, "--threads", mft::default_threads());
    const uint64_t chunk_mb = number_option(args, "--chunk-mb", 8);

    const uint64_t t0 = platform::monotonic_ns();
    auto scan = mft::scan_path_with(target, threads, chunk_mb);
    if (!scan) {
        console::err("scan-mft failed: " + scan.error().message + "\n");
        end_process(exit::FAILED);
    }
    const double elapsed = platform::elapsed_ms(t0);
    const Node& root = scan->tree.node(0);
    const mft::MftStats& s = scan->stats;
    const sys::Memory mem = sys::memory();

    json::Value o = json::Value::object();
    o.set("build_ms", std::round(s.build_ms));
    o.set("chunk_mb", s.chunk_mb);
    o.set("elapsed_ms", std::round(elapsed));
    o.set("files", root.files);
    o.set("folders", root.dirs);
    o.set("mft_bytes_read", s.bytes_read);
    o.set("mft_records", s.records);
    o.set("mode", "mft");
    o.set("orphan_extensions", s.orphans);
    o.set("parse_ms", std::round(s.parse_ms));
    o.set("peak_working_set_mb", std::round(static_cast<double>(mem.peak_working_set) / MIB));
    // A read of 0 ms gives an infinite rate, which the writer prints as null.
    o.set("read_mb_per_s",
          std::round(static_cast<double>(s.bytes_read) / MIB / (s.read_ms / 1000.0)));
    o.set("read_ms", std::round(s.read_ms));
    o.set("root", target);
    o.set("size_bytes", root.size);
    o.set("size_gib", static_cast<double>(root.size) / GIB);
    o.set("threads", s.threads);
    o.set("torn", s.torn);
    json::sort_keys(o);
    console::out_json(json::write(o, false) + "\n");
}

void cmd_compare(Args args) {
    if (args.empty() || args[0].starts_with("--")) usage();
    const std::string& path = args[0];
    const uint64_t t0 = platform::monotonic_ns();
    auto m = mft::scan_path(path);
    if (!m) {
        console::err("mft: " + m.error().message + "\n");
        end_process(exit::FAILED);
    }
    const double mft_ms = platform::elapsed_ms(t0);

    auto walk = scan::scan(path);
    if (!walk) {
        // The comparison needs both trees; a failed walk ends the command, one that ran out of
        // memory with the line every command says then.
        if (walk.error().message == scan::NO_MEMORY)
            say_shortage(Shortage::Memory);
        else
            console::err("walk: " + walk.error().message + "\n");
        end_process(exit::FAILED);
    }
    auto guard = walk->state->tree.lock();
    const Tree& wt = *guard;
    const Tree& mt = m->tree;

    console::out(fmt::left("", 28) + " " + fmt::right("MFT", 16) + " " + fmt::right("walk", 16) +
                 " " + fmt::right("diff %", 9) + "\n");
    console::out(row("files", mt.node(0).files, wt.node(0).files));
    console::out(row("bytes", mt.node(0).size, wt.node(0).size));
    console::out(fmt::left("elapsed ms", 28) + " " + fmt::right(fmt::fixed(mft_ms, 0), 16) + " " +
                 fmt::right(fmt::fixed(walk->stats.elapsed_ms, 0), 16) + "\n");

    std::string base = path;
    while (!base.empty() && base.back() == '\\') base.pop_back();
    auto top = wt.sorted_children(0, SortKey::Size, true);
    if (top.size() > 20) top.resize(20);
    for (uint32_t id : top) {
        const std::string_view name = wt.name_bytes(id);
        const std::string child = base + "\\" + std::string(name);
        const auto found = mt.find_path(child);
        const uint64_t mft_size = found ? mt.node(*found).size : 0;
        console::out(row(display_text(name), mft_size, wt.node(id).size));
    }
}

}  // namespace qmk::cli
