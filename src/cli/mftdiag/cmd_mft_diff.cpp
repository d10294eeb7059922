// The command "mft-diff": one folder read twice, from its volume's Master
// File Table and by the folder walk, the two trees compared path by path, the
// largest differences asked of the file system itself (size, links and file
// ID, links not followed) to tell which side was wrong, their raw records
// kept, and the result folder written: "diff.tsv" (every row, streamed through
// a small buffer), "summary.json" (also printed) and "records".
//
// A drive letter reaches its volume through the drive table, whose mount
// point also serves the walk and the per-file checks. Failures to write a
// result file are passed over; the run still ends with exit code 0.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "cli/console.hpp"
#include "cli/mftdiag/mftdiag.hpp"
#include "cli/shortage.hpp"
#include "cli/textfmt.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/walk/scan.hpp"
#include "core/walk/sys.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/volume.hpp"
#include "platform/writefile.hpp"

namespace qmk::mftdiag {
namespace {

using Int128 = __int128;

constexpr std::string_view USAGE =
    "用法 / usage: ferrovane-cli mft-diff <資料夾 folder> --out <目錄 dir> [--threads N] "
    "[--records 50]\n";

constexpr size_t TSV_BUFFER = 8192;
constexpr size_t TOP_FOLDERS = 30;

[[noreturn]] void stop(const std::string& message) {
    console::err(message + "\n");
    cli::end_process(cli::exit::FAILED);
}

uint64_t number_option(cli::Args args, std::string_view name, uint64_t fallback) {
    auto v = cli::arg_value(args, name);
    if (!v) return fallback;
    return cli::parse_unsigned(*v).value_or(fallback);
}

std::string int128_text(Int128 v) {
    const bool negative = v < 0;
    // The magnitude of any sum of u64 differences fits comfortably.
    unsigned __int128 m =
        negative ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    } while (m != 0);
    return negative ? "-" + s : s;
}

Int128 delta(const DiffRow& r) {
    return static_cast<Int128>(r.mft_size.value_or(0)) -
           static_cast<Int128>(r.walk_size.value_or(0));
}

/// The file system's own view of a row's path; the row keeps no stat values
/// when the path cannot be asked about.
void check_on_disk(DiffRow& row) {
    const std::string native = platform::native_path_for(row.path).value_or(row.path);
    auto st = platform::stat_path(native, false);
    if (!st) return;
    if (!row.dir) row.stat_size = st->size;
    row.stat_links = st->nlink;
    // The record-number part of the file ID: its low 48 bits.
    if (!row.record) row.record = st->ino & mft::REF_MASK;
}

std::string opt_text(const std::optional<uint64_t>& v) {
    return v ? std::to_string(*v) : std::string();
}

void write_diff_tsv(const std::string& path, const std::vector<DiffRow>& rows) {
    auto f = platform::WriteFile::create(path);
    if (!f) return;
    std::string buf =
        "\xEF\xBB\xBFkind\tpath\tdir\twalk_size\tmft_size\tstat_size\tstat_links\trecord\n";
    buf.reserve(2 * TSV_BUFFER);
    for (const DiffRow& r : rows) {
        buf.append(r.kind);
        buf.push_back('\t');
        buf.append(r.path);
        buf.append(r.dir ? "\ttrue\t" : "\tfalse\t");
        buf.append(opt_text(r.walk_size));
        buf.push_back('\t');
        buf.append(opt_text(r.mft_size));
        buf.push_back('\t');
        buf.append(opt_text(r.stat_size));
        buf.push_back('\t');
        buf.append(r.stat_links ? std::to_string(*r.stat_links) : std::string());
        buf.push_back('\t');
        buf.append(opt_text(r.record));
        buf.push_back('\n');
        if (buf.size() >= TSV_BUFFER) {
            if (!f->write(buf)) return;
            buf.clear();
        }
    }
    if (f->write(buf)) (void)f->close();
}

json::Value legacy_attribution(const Tree& mt, const mft::MftRecords& table) {
    std::unordered_set<uint64_t> seen;
    uint64_t extra = 0, bytes = 0;
    for (uint32_t id = 0; id < mt.len(); ++id) {
        const Node& n = mt.node(id);
        if (n.is_dir() || n.is_removed() || id >= mt.frns.size()) continue;
        if (!seen.insert(mt.frns[id]).second) {
            ++extra;
            bytes += n.size;
        }
    }
    json::Value o = json::Value::object();
    o.set("extra_hard_link_names_in_folder", extra);
    o.set("their_bytes", bytes);
    o.set("volume_files_shown_as_8_3_by_old_merge", table.short_names_replaced);
    o.set("volume_names_dropped_by_old_merge", table.ext_names_hidden_by_base);
    return o;
}

/// The result folder, made with its "records" folder inside; a failure stops the run.
struct OutDir {
    std::string path;
    pathstyle::Style style;
    std::string records;

    std::string file(std::string_view name) const { return pathstyle::join(style, path, name); }
};

OutDir make_out_dir(const std::string& out_arg) {
    auto out_abs = platform::absolute_path(out_arg);
    if (!out_abs) stop("mft-diff: " + cli::path_message(out_arg, out_abs.error().message));
    const pathstyle::Style out_style = pathstyle::of_root(*out_abs);
    std::string records_dir = pathstyle::join(out_style, *out_abs, "records");
    if (auto st = platform::create_dirs(records_dir); !st)
        stop("mft-diff: " + cli::path_message(records_dir, st.error().message));
    return OutDir{std::move(*out_abs), out_style, std::move(records_dir)};
}

/// The folder argument in its NT form; one that is not on a drive letter stops the run.
std::string drive_folder(std::string_view arg) {
    auto nt = scan::nt_path(arg);
    if (!nt) stop("mft-diff: " + nt.error().message);
    std::string folder = nt->text;

    // Only a drive letter names a volume whose $MFT can be read; the message
    // quotes the whole folder, not just its first two characters.
    const bool drive =
        folder.size() >= 2 && folder[1] == ':' &&
        ((folder[0] >= 'A' && folder[0] <= 'Z') || (folder[0] >= 'a' && folder[0] <= 'z'));
    if (!drive) stop("「" + cli::display_text(folder) + "」不是本機磁碟代號");
    return folder;
}

/// The folder's tree as its volume's Master File Table holds it, with the volume and the
/// table it came from, the time it took and the process's peak memory after it.
struct MftSide {
    mft::MftVolume vol;
    mft::MftRecords table;
    Tree tree;
    double ms = 0;
    uint64_t peak_mb = 0;
};

/// Reads the table (the volume's own records dumped into `records_dir` first) and builds
/// the folder's tree from it; a failure stops the run.
MftSide read_mft_side(const std::string& folder, uint64_t threads, const std::string& records_dir) {
    const uint64_t mft_t0 = platform::monotonic_ns();
    auto vol = mft::open_mft(folder);
    if (!vol) stop(vol.error().message);
    dump_mft_own_records(*vol, records_dir);
    auto table = mft::read_all_records(*vol, threads, 8, [](uint64_t, uint64_t) {});
    if (!table) stop(table.error().message);
    Tree mt;
    {
        const mft::ChildIndex idx = mft::children_index(*table);
        auto rec = mft::find_subtree(*table, idx, folder);
        if (!rec) stop("在 MFT 裡找不到 " + folder);
        auto built = mft::build_tree_from_records(*table, idx, *rec, folder);
        if (!built) stop(built.error().message);
        mt = std::move(*built);
    }
    mt.finish();
    const double mft_ms = platform::elapsed_ms(mft_t0);
    const uint64_t peak_mb = sys::memory().peak_working_set >> 20;
    return MftSide{std::move(*vol), std::move(*table), std::move(mt), mft_ms, peak_mb};
}

json::Value mft_json(const MftSide& mft) {
    const mft::MftRecords& t = mft.table;
    mft::MftStats stats;
    stats.records = t.records;
    stats.bytes_read = t.bytes_read;
    stats.read_ms = t.read_ms;
    stats.parse_ms = t.parse_ms;
    stats.build_ms = t.merge_ms;
    stats.threads = t.threads;
    stats.chunk_mb = t.chunk_mb;
    stats.torn = t.torn;
    stats.orphans = t.orphans;

    const Node& mroot = mft.tree.node(0);
    json::Value mft_obj = json::Value::object();
    mft_obj.set("bytes", mroot.size);
    mft_obj.set("files", mroot.files);
    mft_obj.set("folders", mroot.dirs);
    mft_obj.set("ms", std::round(mft.ms));
    mft_obj.set("peak_working_set_mb", mft.peak_mb);
    mft_obj.set("stats", stats.serialize());
    return mft_obj;
}

json::Value table_json(const mft::MftRecords& t) {
    json::Value table_obj = json::Value::object();
    table_obj.set("extension_records", t.ext_pairs.size());
    table_obj.set("orphan_extensions", t.orphans);
    table_obj.set("records_in_use", t.records);
    table_obj.set("records_total", t.infos.size());
    table_obj.set("torn", t.torn);
    return table_obj;
}

json::Value walk_json(const Tree& wt, uint64_t errors, double walk_ms) {
    const Node& wroot = wt.node(0);
    json::Value walk_obj = json::Value::object();
    walk_obj.set("bytes", wroot.size);
    walk_obj.set("errors", errors);
    walk_obj.set("files", wroot.files);
    walk_obj.set("folders", wroot.dirs);
    walk_obj.set("ms", std::round(walk_ms));
    return walk_obj;
}

}  // namespace

json::Value tally_json(const std::vector<std::pair<std::string, const DiffRow*>>& keyed) {
    std::map<std::string, std::pair<uint64_t, Int128>> tally;
    for (const auto& [key, row] : keyed) {
        auto& t = tally[key];
        ++t.first;
        t.second += delta(*row);
    }
    json::Value o = json::Value::object();
    for (const auto& [key, t] : tally) {
        json::Value v = json::Value::object();
        v.set("bytes_mft_minus_walk", int128_text(t.second));
        v.set("count", t.first);
        o.set(key, std::move(v));
    }
    return o;
}

json::Value top_folders(const std::vector<DiffRow>& rows, std::string_view folder) {
    std::string_view base = folder;
    while (!base.empty() && base.back() == '\\') base.remove_suffix(1);
    const size_t skip = base.size() + 1;
    std::vector<std::pair<std::string, Int128>> sums;
    std::unordered_map<std::string, size_t> at;
    for (const DiffRow& r : rows) {
        std::string_view rest;
        const bool inside_char =
            r.path.size() > skip && (static_cast<unsigned char>(r.path[skip]) & 0xC0) == 0x80;
        if (r.path.size() > skip && !inside_char) rest = std::string_view(r.path).substr(skip);
        const std::string key(rest.substr(0, rest.find('\\')));
        auto [it, fresh] = at.try_emplace(key, sums.size());
        if (fresh) sums.emplace_back(key, 0);
        sums[it->second].second += delta(r);
    }
    std::erase_if(sums, [](const auto& s) { return s.second == 0; });
    std::stable_sort(sums.begin(), sums.end(), [](const auto& a, const auto& b) {
        return (a.second < 0 ? -a.second : a.second) > (b.second < 0 ? -b.second : b.second);
    });
    if (sums.size() > TOP_FOLDERS) sums.resize(TOP_FOLDERS);
    json::Value list = json::Value::array();
    for (const auto& [key, sum] : sums) {
        json::Value pair = json::Value::array();
        pair.push(key);
        pair.push(int128_text(sum));
        list.push(std::move(pair));
    }
    return list;
}

namespace {

/// The object of "summary.json", its keys sorted; the first `checked` rows have their
/// verdicts.
json::Value summary_json(const std::string& folder, const MftSide& mft, const Tree& wt,
                         json::Value walk_obj, const std::vector<DiffRow>& rows, size_t checked) {
    std::vector<std::pair<std::string, const DiffRow*>> by_kind, by_verdict;
    by_kind.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        by_kind.emplace_back(std::string(rows[i].kind) + (rows[i].dir ? "_dir" : ""), &rows[i]);
        if (i < checked) by_verdict.emplace_back(std::string(verdict(rows[i])), &rows[i]);
    }

    const Node& mroot = mft.tree.node(0);
    const Node& wroot = wt.node(0);
    const Int128 bytes_diff = static_cast<Int128>(mroot.size) - static_cast<Int128>(wroot.size);
    const double pct =
        wroot.size == 0 ? 0.0
                        : static_cast<double>(bytes_diff) / static_cast<double>(wroot.size) * 100.0;

    json::Value summary = json::Value::object();
    summary.set("by_kind", tally_json(by_kind));
    summary.set("by_verdict_first_detail", tally_json(by_verdict));
    // Root sizes are sums of u64 file sizes; their difference fits in i64.
    summary.set("bytes_diff", static_cast<int64_t>(bytes_diff));
    summary.set("bytes_diff_pct", pct);
    summary.set("differences", rows.size());
    summary.set("folder", folder);
    summary.set("legacy_attribution", legacy_attribution(mft.tree, mft.table));
    summary.set("mft", mft_json(mft));
    summary.set("mft_info", mft.vol.geometry.serialize());
    summary.set("table", table_json(mft.table));
    summary.set("top_folders_mft_minus_walk", top_folders(rows, folder));
    summary.set("walk", std::move(walk_obj));
    json::sort_keys(summary);
    return summary;
}

}  // namespace

void cmd_mft_diff(cli::Args args) {
    if (args.empty() || args[0].starts_with("--")) {
        console::err(USAGE);
        cli::end_process(cli::exit::BAD_ARGS);
    }
    const std::string out_arg = cli::arg_value(args, "--out").value_or("mft-diff-out");
    const uint64_t threads = number_option(args, "--threads", mft::default_threads());
    const uint64_t record_count = number_option(args, "--records", 50);
    const uint64_t detail = number_option(args, "--detail", 5000);

    const OutDir out = make_out_dir(out_arg);
    const std::string folder = drive_folder(args[0]);
    MftSide mft = read_mft_side(folder, threads, out.records);

    const uint64_t walk_t0 = platform::monotonic_ns();
    auto walk = scan::scan(folder);
    if (!walk) {
        cli::end_if_short(walk.error());
        stop("mft-diff: " + walk.error().message);
    }
    const double walk_ms = platform::elapsed_ms(walk_t0);
    auto guard = walk->state->tree.lock();
    const Tree& wt = *guard;

    std::vector<DiffRow> rows = diff_trees(mft.tree, wt);
    const size_t checked = static_cast<size_t>(std::min<uint64_t>(detail, rows.size()));
    for (size_t i = 0; i < checked; ++i) check_on_disk(rows[i]);
    inspect_rows(rows, record_count, mft.table, mft.vol, out.records);
    const std::string tsv = out.file("diff.tsv");
    write_diff_tsv(tsv, rows);

    const json::Value summary =
        summary_json(folder, mft, wt, walk_json(wt, walk->stats.errors, walk_ms), rows, checked);
    const std::string text = json::write(summary, true);
    (void)platform::write_file(out.file("summary.json"), text);
    console::out_json(text + "\n");
    console::out("差異清單 / differences: " + cli::display_text(tsv) + "\n");
}

}  // namespace qmk::mftdiag
