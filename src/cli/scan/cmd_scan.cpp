// The scan command: walk a folder, optionally export its table, and print
// the totals and the largest items as text or as one JSON document.
//
// Every argument error is found before the disk is touched, in a fixed
// order, so a bad option on a missing folder is exit code 2, not 3. The walk
// reports unreadable folders as data (`errors`, exit code 0); the command
// fails with exit code 1 only when the walk itself fails, or when the root
// went away during the walk: the totals of a vanished folder would be
// partial, and printing them as a success would mislead a scheduled run.
// Memory that runs out is exit code 1 with one fixed message naming what did
// not fit: the tree in the walk, the export in the export step, and the
// command's general line (cli::run) in the summary after them.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/scan/scan_report.hpp"
#include "cli/scanned.hpp"
#include "cli/textfmt.hpp"
#include "core/common/json.hpp"
#include "core/reports/export.hpp"
#include "core/tree/tree.hpp"
#include "core/walk/exclude.hpp"
#include "core/walk/scan.hpp"
#include "core/walk/sys.hpp"
#include "platform/fs.hpp"

namespace qmk::cli {
namespace {

using fmt::GIB;
using fmt::MIB;

struct ScanArgs {
    std::string path;
    size_t threads = 0;
    uint64_t top = 10;
    bool top_given = false;
    bool json = false;
    bool low_priority = false;
    std::optional<export_::Format> format;
    std::optional<std::string> out;
    std::vector<std::string> excludes;
    bool use_exclude_rules = false;
};

ScanArgs parse_scan_args(Args args) {
    ScanArgs a;
    if (args.empty() || args[0].starts_with("--"))
        bad_args("scan 需要一個路徑 / scan needs a path");
    a.path = args[0];
    if (auto v = arg_value(args, "--threads")) {
        // An unusable value means automatic; the walk caps what it starts.
        if (auto n = parse_unsigned(*v)) {
            a.threads = *n > scan::MAX_THREADS ? scan::MAX_THREADS : static_cast<size_t>(*n);
        }
    }
    if (auto v = arg_value(args, "--top")) {
        auto n = parse_unsigned(*v);
        if (!n) bad_args("--top 要接數字 / --top needs a number");
        a.top = *n;
        a.top_given = true;
    }
    a.json = has_flag(args, "--json");
    a.low_priority = has_flag(args, "--low-priority");
    if (has_flag(args, "--export")) {
        auto v = arg_value(args, "--export");
        if (!v) bad_args("--export 要接 csv、xlsx 或 html");
        if (*v == "csv") {
            a.format = export_::Format::Csv;
        } else if (*v == "xlsx" || *v == "excel") {
            a.format = export_::Format::Xlsx;
        } else if (*v == "html") {
            a.format = export_::Format::Html;
        } else {
            bad_args("不認得的匯出格式 / unknown export format: " + display_text(*v) +
                     "（csv、xlsx、html）");
        }
    }
    a.out = arg_value(args, "--out");
    if (a.out && !a.format) bad_args("--out 要和 --export 一起用 / --out needs --export");
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--exclude") a.excludes.push_back(args[i + 1]);
    }
    a.use_exclude_rules = has_flag(args, "--use-exclude-rules");
    return a;
}

std::shared_ptr<const exclude::Matcher> build_matcher(const ScanArgs& a) {
    exclude::Rules rules;
    if (a.use_exclude_rules) rules = exclude::load();
    // Under a POSIX root a value with "/" is a path too (names there never hold "/"); under
    // a Windows-style root only a backslash makes a path.
    auto root = scan::nt_path(a.path);
    const bool posix_root = root && root->nt.empty();
    for (const std::string& v : a.excludes) {
        if (v.find('\\') != std::string::npos || (posix_root && v.find('/') != std::string::npos)) {
            rules.paths.push_back(v);
        } else {
            rules.names.push_back(v);
        }
    }
    return std::make_shared<const exclude::Matcher>(exclude::Matcher::create(rules));
}

double rounded(double v) { return std::round(v); }

}  // namespace

void scan_command(Args args, platform::DirLister& lister, const export_::FileWriter& writer) {
    const ScanArgs a = parse_scan_args(args);

    // A drive-letter root is tested where the drive table maps it.
    std::string native = a.path;
    if (auto np = scan::nt_path(a.path); np && !np->native.empty()) native = np->native;
    auto info = platform::stat_path(native, /*follow_links=*/true);
    if (!info || !info->is_dir) {
        console::err("找不到資料夾 / folder not found: " + display_text(a.path) + "\n");
        end_process(exit::NO_SUCH_FOLDER);
    }

    scan::ScanOptions opts;
    opts.threads = a.threads;
    opts.exclude = build_matcher(a);
    opts.rate_limit = 0;
    opts.low_priority = a.low_priority;
    const scan::ScanResult result = scan_or_fail(a.path, opts, lister);
    const scan::ScanStats& stats = result.stats;

    // Held to the end of the command: the export and the summary read the
    // same finished tree.
    auto tree = result.state->tree.lock();

    ScanReport r;
    if (a.format) {
        ExportRequest req{*a.format, a.out,
                          a.top_given ? std::optional<uint64_t>(a.top) : std::nullopt, a.path,
                          stats.root};
        r.exported = scan_export(*tree, req, writer);
    }

    std::vector<uint32_t> kids = tree->sorted_children(0, SortKey::Size, true);
    for (size_t i = 0; i < kids.size() && i < a.top; ++i) {
        const Node& n = tree->node(kids[i]);
        r.top.push_back({tree->name(kids[i]), n.size, n.alloc, n.files, n.dirs});
    }
    for (const Node& n : tree->nodes) {
        if (n.has(tree::flag::DIR) && n.has(tree::flag::REPARSE)) ++r.reparse_folders;
    }
    sys::Memory mem = sys::memory();

    r.root = stats.root;
    r.files = stats.files;
    r.folders = stats.dirs;
    r.size_bytes = stats.bytes;
    r.size_gib = static_cast<double>(stats.bytes) / GIB;
    r.allocated_bytes = stats.alloc;
    r.allocated_gib = static_cast<double>(stats.alloc) / GIB;
    r.elapsed_ms = std::round(stats.elapsed_ms * 10.0) / 10.0;
    r.files_per_sec = rounded(static_cast<double>(stats.files) / (stats.elapsed_ms / 1000.0));
    r.threads = stats.threads;
    r.errors = stats.errors;
    r.nodes = stats.nodes;
    r.index_bytes = stats.index_bytes;
    r.bytes_per_node = sizeof(Node);
    r.peak_working_set_mb =
        std::round(static_cast<double>(mem.peak_working_set) / MIB * 10.0) / 10.0;
    r.peak_private_mb = std::round(static_cast<double>(mem.peak_private_bytes) / MIB * 10.0) / 10.0;

    if (a.json) {
        console::out_json(json::write(report_json(r), /*pretty=*/true) + "\n");
    } else {
        for (const std::string& line : report_lines(r)) console::out(line);
    }
    end_process(exit::OK);
}

void cmd_scan(Args args) { scan_command(args, platform::native_dir_lister()); }

}  // namespace qmk::cli
