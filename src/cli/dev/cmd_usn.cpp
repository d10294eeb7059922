// Change-journal commands: `usn-save` reads the journal position, builds the
// tree from the Master File Table and saves both as the index of the path;
// `usn-apply` loads that index, replays the journal records written since
// the saved position and prints what changed, with `--verify` also the
// differences from a fresh folder walk.
//
// Both commands name their index by the normalised root text (the root name
// of the tree `usn-save` saves), so "X:/data", "x:\data" and "X:\data\" all
// reach one index. The updated tree is never written back: the index keeps
// the tree and position of `usn-save`, so running `usn-apply` twice replays
// the same records.
#include <cmath>
#include <string>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/mftdiag/mftdiag.hpp"
#include "cli/shortage.hpp"
#include "core/common/json.hpp"
#include "core/common/wtf8.hpp"
#include "core/ntfs/mft.hpp"
#include "core/ntfs/usn.hpp"
#include "core/ntfs/usn_journal.hpp"
#include "core/tree/index.hpp"
#include "core/walk/scan.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/volume.hpp"

namespace qmk::cli {
namespace {

constexpr size_t SHOWN_DIFFERENCES = 20;

/// The root text the index of `path` is saved under: what the Master File
/// Table scan names its tree's root. Nothing when the path cannot be normalised.
std::optional<std::string> root_text(const std::string& path) {
    auto nt = scan::nt_path(path);
    if (!nt) return std::nullopt;
    return nt->text;
}

std::string drive_of(const std::string& path) {
    return path.substr(0, std::min<size_t>(2, path.size()));
}

[[noreturn]] void fail(const std::string& message) {
    console::err(message + "\n");
    end_process(exit::FAILED);
}

/// The file system's facts of what `path` names, following links.
std::optional<usn::FileMeta> file_meta(const std::string& path) {
    auto native = platform::native_path_for(path);
    if (!native) return std::nullopt;
    auto info = platform::stat_path(*native, true);
    if (!info) return std::nullopt;
    usn::FileMeta m;
    m.size = info->size;
    m.alloc = info->size;
    m.mtime = static_cast<uint32_t>(static_cast<uint64_t>(info->mtime));  // low 32 bits
    return m;
}

void usn_save(const std::string& path) {
    auto pos = usn::journal_position(drive_of(path));
    if (!pos) fail(pos.error().message);
    auto scan = mft::scan_path(path);
    if (!scan) fail(scan.error().message);
    const Tree& t = scan->tree;
    const Node& root = t.node(0);

    index::Header h;
    h.root = std::string(t.name_bytes(0));
    const int64_t now = platform::unix_time_ns();
    h.scanned_at = now > 0 ? static_cast<uint64_t>(now / 1000000000) : 0;
    h.files = root.files;
    h.dirs = root.dirs;
    h.bytes = root.size;
    h.nodes = t.nodes.size();
    h.usn = *pos;
    h.file_bytes = 0;
    auto saved = index::save(index::index_dir(), t, h);
    if (!saved) fail("無法儲存索引 / cannot save the index: " + saved.error().message);

    json::Value o = json::Value::object();
    o.set("bytes", saved->size);
    o.set("files", root.files);
    o.set("journal", pos->first);
    o.set("next_usn", pos->second);
    o.set("saved", wtf8::to_utf8_lossy(saved->path));
    o.set("size_bytes", root.size);
    json::sort_keys(o);
    console::out_json(json::write(o, false) + "\n");
}

void usn_apply(const std::string& path, bool verify) {
    const std::string shown = display_text(path);
    const auto root = root_text(path);
    auto loaded = root ? index::load(index::index_dir(), *root) : Result<index::Loaded>(Error{});
    if (!loaded) {
        console::err("找不到 " + shown + " 的存檔，請先執行 usn-save / no saved result for " +
                     shown + ": run usn-save first\n");
        end_process(exit::NO_SUCH_FOLDER);
    }
    if (!loaded->header.usn) {
        fail(
            "這份存檔不是用 MFT 掃描建立的，沒有變更紀錄的位置；請重新執行 usn-save / the saved "
            "result has no change-journal position: run usn-save again");
    }
    const auto [journal, next_usn] = *loaded->header.usn;
    Tree& t = loaded->tree;

    const uint64_t t0 = platform::monotonic_ns();
    uint64_t malformed = 0;
    auto changes = usn::read_since(drive_of(path), journal, next_usn, &malformed);
    if (!changes) fail(changes.error().message);
    const uint64_t files_before = t.node(0).files, bytes_before = t.node(0).size;
    const usn::ApplyStats stats = usn::apply(t, *changes, file_meta);
    const double elapsed = platform::elapsed_ms(t0);
    if (malformed > 0) {
        console::err("略過 " + std::to_string(malformed) + " 筆損壞的變更紀錄 / skipped " +
                     std::to_string(malformed) + " damaged journal records\n");
    }

    json::Value o = json::Value::object();
    o.set("applied", stats.serialize());
    o.set("bytes_after", t.node(0).size);
    o.set("bytes_before", bytes_before);
    o.set("elapsed_ms", std::round(elapsed));
    o.set("files_after", t.node(0).files);
    o.set("files_before", files_before);
    o.set("journal_records", static_cast<uint64_t>(changes->size()));

    if (verify) {
        auto walk = scan::scan(path);
        if (!walk) {
            end_if_short(walk.error());
            fail("walk: " + walk.error().message);
        }
        auto guard = walk->state->tree.lock();
        const Tree& wt = *guard;
        const auto rows = mftdiag::diff_trees(t, wt);
        o.set("walk_files", wt.node(0).files);
        o.set("walk_bytes", wt.node(0).size);
        o.set("differences_vs_walk", static_cast<uint64_t>(rows.size()));
        json::Value first = json::Value::array();
        for (size_t i = 0; i < rows.size() && i < SHOWN_DIFFERENCES; ++i)
            first.push(rows[i].serialize());
        o.set("first_differences", std::move(first));
    }
    json::sort_keys(o);
    console::out_json(json::write(o, false) + "\n");
}

}  // namespace

void cmd_usn(Args args, bool apply) {
    if (args.empty() || args[0].starts_with("--")) usage();
    if (apply) {
        usn_apply(args[0], has_flag(args.subspan(1), "--verify"));
    } else {
        usn_save(args[0]);
    }
}

void cmd_usn_save(Args args) { cmd_usn(args, false); }
void cmd_usn_apply(Args args) { cmd_usn(args, true); }

}  // namespace qmk::cli
