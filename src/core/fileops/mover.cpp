#include "core/fileops/mover.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "core/fileops/ops.hpp"
#include "core/tree/pathstyle.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/fileread.hpp"
#include "platform/fs.hpp"
#include "platform/holders.hpp"
#include "platform/mounttable.hpp"
#include "platform/movefs.hpp"
#include "platform/openprobe.hpp"
#include "platform/places.hpp"
#include "platform/remove.hpp"
#include "platform/sysinfo.hpp"
#include "platform/volume.hpp"

namespace qmk::mover {
namespace {

// The mark a partial folder carries from the moment it is made: only a folder holding it is
// ever deleted as the leftover of an earlier run.
constexpr std::string_view MARK_NAME = ".ferrovane-partial-copy";
constexpr std::string_view MARK_TEXT =
    "Ferrovane: an unfinished copy of a folder being moved; nothing else lives here.\n";
constexpr uint64_t SPARE_BYTES = 64ull << 20;
constexpr uint64_t GIB = 1ull << 30;
constexpr size_t HASH_BLOCK = 1 << 20;
constexpr std::string_view CANCELLED = "已取消，原資料夾沒有任何變動。";
constexpr std::string_view SAME_DISK = "目標在同一顆磁碟上，搬過去不會多出空間。";
constexpr std::string_view RESTORED = "；已還原成原來的樣子。";

// The system's text of an error, without the path a lower layer may have put before it.
std::string os_text(const Error& e) { return platform::os_error_text(e); }

Error said(std::string msg) { return Error::other(std::move(msg)); }

std::string corner_quoted(std::string_view s) { return "「" + std::string(s) + "」"; }

std::string fmt_gb(uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / static_cast<double>(GIB));
    return buf;
}

std::string join(const std::string& dir, std::string_view name) {
    return pathstyle::join(pathstyle::of_root(dir), dir, name);
}

// The folder that holds `path`; the path itself for a root.
std::string parent_of(const std::string& path) { return pathstyle::parent(path).value_or(path); }

// `path` relative to `root`; nothing when it does not lie below it.
std::optional<std::string> relative(const std::string& root, const std::string& path) {
    if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
        !pathstyle::is_separator(pathstyle::of_root(root), path[root.size()]))
        return std::nullopt;
    return path.substr(root.size() + 1);
}

// A folder given by the caller: as written (for messages) and as handed to the system.
struct Place {
    std::string shown;
    std::string native;  // empty when the drive is not in the drive table
};

Place place_of(std::string_view text) {
    Place p;
    p.shown = with_suffix(text, "");
    if (auto n = platform::native_of(p.shown)) p.native = std::move(*n);
    // What the system's own resolution names ("A/link/../x" is the "x" beside
    // the link's target on Linux), so that the copy, the renames and the link
    // all act on one folder.
    if (!p.native.empty()) {
        auto t = platform::change_target(p.native, platform::guarded_places());
        if (t && !t->path.empty() && t->place != platform::Place::Relative)
            p.native = std::move(t->path);
    }
    return p;
}

// The first of `path` and its parents that exists (links followed), with its facts.
std::optional<std::pair<std::string, platform::FileInfo>> nearest_existing(const FileOps& ops,
                                                                           std::string path) {
    while (!path.empty()) {
        if (auto fi = ops.stat(path, true)) return std::make_pair(path, *fi);
        std::string up = parent_of(path);
        if (up == path) break;
        path = std::move(up);
    }
    return std::nullopt;
}

struct Checked {
    FileList list;
    uint64_t total = 0;
};

// Why nothing may be written at the target: the reason of the guarded place it lies at or
// under, judged as the source is (by its text, and by the identity of the folders above it,
// so that a bind mount of such a place is known too). Below folders that do not exist yet,
// the first of them is judged through the existing folder above it.
std::optional<std::string> target_refusal(const Place& tgt) {
    if (tgt.native.empty()) return std::nullopt;
    const ops::ProtectedRoots roots = ops::protected_roots();
    for (const std::string* form : {&tgt.shown, &tgt.native}) {
        if (form == &tgt.native && tgt.native == tgt.shown) break;
        // Shared program data (a warning for a source) takes a moved folder like any other.
        if (auto why = ops::protection_reason(*form, roots); why && !why->warn_only)
            return why->reason;
    }
    return ops::making_refusal_text(tgt.native);
}

// A real folder carrying the mark of an unfinished copy.
bool is_marked_partial(const FileOps& ops, const std::string& partial) {
    auto facts = ops.facts(partial);
    if (!facts || facts->kind != platform::NodeKind::Folder) return false;
    const std::string mark = join(partial, MARK_NAME);
    auto mark_facts = ops.facts(mark);
    if (!mark_facts || mark_facts->kind != platform::NodeKind::File) return false;
    auto text = platform::read_file(mark, 4096);
    return text && *text == MARK_TEXT;
}

std::string leftover_text(const std::string& shown) {
    return corner_quoted(shown) + "已經存在（可能是上次搬移中斷時留下的），請先確認裡面的資料。";
}

// What a listing saw of each entry, by its path relative to the walked folder (a folder's
// with "/" appended): size (none for a folder, whose size means nothing), file number,
// modification and change times.
using Seen = std::map<std::string, std::tuple<uint64_t, uint64_t, int64_t, int64_t>>;

// With `identity`, every fact; without, only what a copy takes over (sizes and modification
// times), for telling a copy of a tree.
Seen seen_of(const FileList& list, const std::string& root, bool identity) {
    Seen s;
    for (const FileEntry& f : list.files) {
        if (auto rel = relative(root, f.path))
            s[*rel] = {f.size, identity ? f.ino : 0, f.mtime_ns, identity ? f.ctime_ns : 0};
    }
    // A file added or removed shows in its folder's times.
    for (const FolderEntry& d : list.folders) {
        if (auto rel = relative(root, d.path))
            s[*rel + "/"] = {UINT64_MAX, identity ? d.ino : 0, d.mtime_ns,
                             identity ? d.ctime_ns : 0};
    }
    return s;
}

// The first relative path at which two listings differ; nothing when they agree.
std::optional<std::string> first_difference(const Seen& a, const Seen& b) {
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        if (ia->first != ib->first) return std::min(ia->first, ib->first);
        if (ia->second != ib->second) return ia->first;
    }
    if (ia != a.end()) return ia->first;
    if (ib != b.end()) return ib->first;
    return std::nullopt;
}

// Whether the real folder `copy` holds the tree of the real folder `original` as a move
// leaves it: the same folders and files by relative path, files of the same sizes, every
// entry and the folder itself with the same modification time. A copy takes those times
// over; a folder somebody else made does not have them to the nanosecond.
bool is_copy_of(const FileOps& ops, const std::string& original, const std::string& copy) {
    auto a = ops.facts(original);
    auto b = ops.facts(copy);
    if (!a || !b || a->kind != platform::NodeKind::Folder ||
        b->kind != platform::NodeKind::Folder || a->mtime_ns != b->mtime_ns)
        return false;
    auto wa = walk(original);
    auto wb = walk(copy);
    return wa && wb && !first_difference(seen_of(*wa, original, false), seen_of(*wb, copy, false));
}

// A moving folder is what an interrupted switch left behind, or a folder of that name that
// somebody else made. Only the first is put back, when `repair` is asked and the source path
// is missing: the switch renamed the source aside after its copy was complete and checked,
// so that copy stands beside the moving folder, in the partial folder (killed before the
// copy took the target name) or at the target (after). The rename back replaces nothing: the
// way the switch itself goes back. Anything else is named to the user and left as it is.
std::optional<std::string> interrupted_switch(const FileOps& ops, const Place& src,
                                              const Place& tgt, bool repair) {
    const std::string moving = with_suffix(src.native, MOVING);
    auto left = ops.facts(moving);
    if (!left) return std::nullopt;
    const std::string moving_shown = with_suffix(src.shown, MOVING);
    if (!repair || left->kind != platform::NodeKind::Folder || tgt.native.empty())
        return leftover_text(moving_shown);
    auto here = ops.facts(src.native);
    if (here || !here.error().is_not_found()) return leftover_text(moving_shown);
    const std::pair<std::string, std::string> copies[] = {
        {tgt.native, tgt.shown},
        {with_suffix(tgt.native, PARTIAL), with_suffix(tgt.shown, PARTIAL)},
    };
    for (const auto& [native, shown] : copies) {
        if (!is_copy_of(ops, moving, native)) continue;
        if (!ops.rename(moving, src.native)) break;
        return "上次搬移在切換時中斷：已把" + corner_quoted(moving_shown) + "放回原位" +
               corner_quoted(src.shown) + "；" + corner_quoted(shown) +
               "也有一份完整的複本。請先確認裡面的資料，再重新搬移。";
    }
    return leftover_text(moving_shown);
}

Said<Checked> check_places(const FileOps& ops, const Place& src, const Place& tgt, bool repair) {
    if (src.native.empty())
        return said("找不到" + corner_quoted(src.shown) + "：找不到這個磁碟代號");
    // Before the source itself: a killed switch leaves the source missing or a link.
    if (auto left = interrupted_switch(ops, src, tgt, repair)) return said(std::move(*left));
    auto facts = ops.facts(src.native);
    if (!facts) return said("找不到" + corner_quoted(src.shown) + "：" + os_text(facts.error()));
    if (facts->kind == platform::NodeKind::Link)
        return said("這個資料夾已經是捷徑（已經搬過了）；要還原請用「搬回來」。");
    if (facts->kind != platform::NodeKind::Folder && facts->kind != platform::NodeKind::MountPoint)
        return said("只能搬資料夾。");
    // A drive of the drive table is judged as written and as the folder it maps to.
    const ops::ProtectedRoots roots = ops::protected_roots();
    for (const std::string* form : {&src.shown, &src.native}) {
        if (form == &src.native && src.native == src.shown) break;
        if (auto why = ops::protection_reason(*form, roots))
            return said(why->reason + "（系統或程式資料夾不提供搬家）");
    }
    // The gate of every change: a guarded place reached by a second path (a bind mount).
    if (auto why = ops::removal_refusal_text(src.native))
        return said(*why + "（系統或程式資料夾不提供搬家）");
    if (auto why = target_refusal(tgt))
        return said("目標" + corner_quoted(tgt.shown) + "：" + *why +
                    "（不能搬進系統或程式資料夾）");
    if (!tgt.native.empty() && ops.stat(tgt.native, true))
        return said("目標" + corner_quoted(tgt.shown) + "已經存在。");
    // A partial folder without its mark is a finished copy of a run stopped before the switch,
    // or somebody else's folder: never deleted, named.
    if (!tgt.native.empty()) {
        const std::string partial = with_suffix(tgt.native, PARTIAL);
        if (ops.facts(partial) && !is_marked_partial(ops, partial))
            return said(leftover_text(with_suffix(tgt.shown, PARTIAL)));
    }
    // Two mount points of one file system, or two subvolumes of one pool, are one disk:
    // disks are compared, not texts or the devices files report.
    auto there = tgt.native.empty() ? std::nullopt : nearest_existing(ops, tgt.native);
    const auto here_disk = ops.disk(src.native);
    const auto there_disk = there ? ops.disk(there->first) : std::nullopt;
    if (!volume_root(src.native) || !there || !here_disk || !there_disk ||
        *here_disk == *there_disk)
        return said(std::string(SAME_DISK));
    auto walked = walk(src.native);
    if (!walked) return std::move(walked).error();
    Checked c;
    c.list = std::move(*walked);
    // Space is taken in whole blocks, and every file and folder needs an inode.
    auto space = platform::space_facts(there->first);
    const uint64_t block = space && space->block_size ? space->block_size : 4096;
    uint64_t need = (c.list.folders.size() + 2) * block;
    for (const FileEntry& f : c.list.files) {
        c.total += f.size;
        need += (f.size + block - 1) / block * block;
    }
    const uint64_t free = space ? space->available_bytes : 0;
    if (free < need || free - need < SPARE_BYTES)
        return said("目標磁碟空間不夠：需要 " + fmt_gb(need) + " GB，只剩 " + fmt_gb(free) +
                    " GB。");
    const uint64_t entries = c.list.files.size() + c.list.folders.size() + 2;
    if (space && space->available_files && *space->available_files < entries)
        return said("目標磁碟可建立的檔案數不夠：需要 " + std::to_string(entries) + " 個，只剩 " +
                    std::to_string(*space->available_files) + " 個。");
    return c;
}

// Removes a partial folder left by an earlier run, but only one that carries the mark: a
// user's folder of that name, or a link, stays (and the fresh folder cannot be made).
void clear_leftover_partial(const FileOps& ops, const std::string& partial) {
    if (is_marked_partial(ops, partial)) (void)ops.remove_tree(partial, nullptr);
}

// The paths and the state of one move, for the switch and its rollback.
struct Switch {
    const FileOps* ops = nullptr;
    Place src;
    Place tgt;
    std::string partial;  // native
    std::string partial_shown;
    std::string moving;  // native
    std::string moving_shown;
    bool target_made = false;  // this run renamed its copy to the target
    bool link_made = false;    // this run made the link at the source path
    // Changes to the source since before the copy.
    platform::ChangeWatch* watch = nullptr;
};

// `rel` below the folder shown as `shown` ("" is the folder itself).
std::string shown_under(const std::string& shown, const std::string& rel) {
    return rel.empty() ? shown : join(shown, rel);
}

std::vector<std::string> shown_all(const std::string& shown, const std::vector<std::string>& rels) {
    std::vector<std::string> out;
    out.reserve(rels.size());
    for (const std::string& r : rels) out.push_back(shown_under(shown, r));
    return out;
}

// Paths of at most 5 of `files` that a process holds (`held`, sorted) or, when `exclusive`,
// that cannot be opened exclusively (Windows; the first 5000 files only, one open each).
void held_files_of(const std::vector<platform::FileKey>& held, const std::vector<FileEntry>& files,
                   bool exclusive, std::vector<std::string>& out) {
    for (size_t i = 0; i < files.size() && out.size() < 5; ++i) {
        const FileEntry& f = files[i];
        if (std::binary_search(held.begin(), held.end(), platform::FileKey{f.dev, f.ino}) ||
            (exclusive && i < 5000 && platform::exclusive_open_failure(f.path)))
            out.push_back(f.path);
    }
}

// Relative paths ("" for the folder itself) of at most 5 entries of the walk `list` of `root`
// that a process holds: its files first, then the folder itself and the folders below it.
std::vector<std::string> held_within(const std::vector<platform::FileKey>& held,
                                     const std::string& root, const FileList& list,
                                     bool exclusive) {
    std::vector<std::string> paths;
    held_files_of(held, list.files, exclusive, paths);
    std::vector<std::string> out;
    out.reserve(5);
    for (const std::string& p : paths) out.push_back(relative(root, p).value_or(p));
    auto is_held = [&held](uint64_t dev, uint64_t ino) {
        return std::binary_search(held.begin(), held.end(), platform::FileKey{dev, ino});
    };
    if (out.size() < 5 && !held.empty()) {
        auto self = platform::node_facts(root);
        if (self && is_held(self->dev, self->ino)) out.emplace_back();
    }
    for (const FolderEntry& d : list.folders) {
        if (out.size() == 5) break;
        if (is_held(d.dev, d.ino)) out.push_back(relative(root, d.path).value_or(d.path));
    }
    return out;
}

// What the kernel says of the files of a walk of `walked`, now found below `now` (the same
// folder under another name, or `walked` itself): the identities of the files that some other
// descriptor or mapping holds open anywhere on the machine, which the scan of /proc misses
// when their process is another user's or outside this PID namespace, and how many files
// could not be asked about (platform/openprobe.hpp). Each file is asked once whatever its
// names: two probes of one file at once would each take the other's descriptor for another
// opener's. The mover holds none of them open meanwhile.
struct OpenFiles {
    std::vector<platform::FileKey> keys;
    size_t unknown = 0;
};

OpenFiles open_elsewhere(const std::vector<FileEntry>& files, const std::string& walked,
                         const std::string& now) {
    std::vector<const FileEntry*> asked;
    asked.reserve(files.size());
    std::set<std::pair<uint64_t, uint64_t>> linked;
    for (const FileEntry& f : files)
        if (f.nlink == 1 || linked.insert({f.dev, f.ino}).second) asked.push_back(&f);
    std::vector<platform::OpenElsewhere> answers(asked.size());
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, asked.size(), 256), [&](const tbb::blocked_range<size_t>& r) {
            for (size_t i = r.begin(); i != r.end(); ++i) {
                const std::string& path = asked[i]->path;
                auto rel = now == walked ? std::nullopt : relative(walked, path);
                answers[i] = platform::probe_open_elsewhere(rel ? join(now, *rel) : path);
            }
        });
    OpenFiles out;
    for (size_t i = 0; i < asked.size(); ++i) {
        if (answers[i] == platform::OpenElsewhere::Yes)
            out.keys.push_back({asked[i]->dev, asked[i]->ino});
        if (answers[i] == platform::OpenElsewhere::Unknown) ++out.unknown;
    }
    return out;
}

// `held` (sorted) with the files open elsewhere added, sorted: both are refused alike.
void add_held(std::vector<platform::FileKey>& held, const OpenFiles& open) {
    if (open.keys.empty()) return;
    held.insert(held.end(), open.keys.begin(), open.keys.end());
    std::sort(held.begin(), held.end());
}

// Why the old copy, now at `now_root`, may not be deleted: processes that hold entries of it
// (their relative paths), or the first entry that differs from the walk `before` of
// `before_root` ("." for the folder itself, whose change time moves with the rename, so
// only its modification time counts), or the first change `watch` saw.
struct Unsafe {
    std::vector<std::string> held;
    std::string changed;
};

std::optional<Unsafe> unsafe_to_drop(const FileOps& ops, const FileList& before,
                                     const std::string& before_root, int64_t root_mtime_ns,
                                     const std::string& now_root, platform::ChangeWatch* watch) {
    // Holders first: what a process wrote before it let go during the scan (or the probe of
    // the files listed before), the walk after it sees. Once nobody holds anything inside, a
    // process reaches it only by the moving name itself: the source path leads to the new
    // copy.
    std::vector<platform::FileKey> held = platform::held_nodes();
    add_held(held, open_elsewhere(before.files, before_root, now_root));
    auto facts = ops.facts(now_root);
    auto now = walk(now_root);
    if (!facts || !now) return Unsafe{{}, "."};
    if (auto who = held_within(held, now_root, *now, false); !who.empty())
        return Unsafe{std::move(who), {}};
    if (facts->mtime_ns != root_mtime_ns) return Unsafe{{}, "."};
    if (auto what =
            first_difference(seen_of(before, before_root, true), seen_of(*now, now_root, true)))
        return Unsafe{{}, std::move(*what)};
    // What a process the scan cannot see did meanwhile, even when it left no trace in the
    // listing (a file written within the same time stamp).
    if (auto what = watch ? watch->changed() : std::nullopt) return Unsafe{{}, std::move(*what)};
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& paths) {
    std::string out;
    for (const std::string& p : paths) {
        if (!out.empty()) out += "、";
        out += p;
    }
    return out;
}

constexpr std::string_view HELD_BY_OTHERS = "這些檔案正在被其他程式使用：";

std::string in_use_text(const std::vector<std::string>& paths) {
    return std::string(HELD_BY_OTHERS) + joined(paths) +
           "。請先關閉那些程式；原資料夾沒有任何變動。";
}

// Why the source cannot be watched for changes (`folders`: it and the folders below it), said
// before anything is copied. Every program of the user counts against the system's limit of
// watched folders, so a source under the limit can still find it used up.
std::string unwatched_text(const Error& e, uint64_t folders) {
    const std::string nothing_done = "；為了安全沒有開始搬移，原資料夾沒有任何變動。";
    if (!platform::ChangeWatch::is_over_limit(e))
        return "無法監看原資料夾的變動（" + os_text(e) + "）" + nothing_done;
    const std::string needed = "原資料夾含子資料夾的 " + std::to_string(folders) +
                               " 個資料夾，無法監看搬移期間的變動" + nothing_done;
    const std::string others = "請關閉其他監看資料夾的程式，或調高這個上限後再試。";
    const auto limit = platform::ChangeWatch::limit();
    if (!limit)
        return "系統可監看的資料夾數已達上限（fs.inotify.max_user_watches），不夠" + needed +
               others;
    const std::string named =
        "系統可監看的資料夾數上限（fs.inotify.max_user_watches）是 " + std::to_string(*limit);
    if (*limit < folders) return named + "，少於" + needed + "請調高這個上限後再試。";
    return named + "，其他程式已經用掉一部分，剩下的不夠" + needed + others;
}

// What the walk after the copy found changed in the source (its relative path).
std::string changed_during_copy(const std::string& what) {
    return "原資料夾在複製期間有變動（" + what + "）";
}

// `message` once the partial folder is removed; when some of it stays, the message says
// where, and whether the next run clears it (it still carries its mark) or the user must.
std::string with_partial_removed(const Switch& s, std::string message) {
    if (remove_tree(s.partial, *s.ops).empty()) return message;
    if (!message.ends_with("。")) message += "。";
    message += "暫存的複本" + corner_quoted(s.partial_shown) + "沒有刪除乾淨";
    message += is_marked_partial(*s.ops, s.partial) ? "，下次搬移時會先刪除它。"
                                                    : "，請確認裡面的資料後自行刪除。";
    return message;
}

// Puts the source back after a failed switch. Each step runs only when the one before it
// succeeded: once anything fails, nothing more is deleted and the message says where the
// data is.
std::string rollback(const Switch& s, const std::string& message) {
    const std::string data_at = "，原資料完整保存在" + corner_quoted(s.moving_shown) + "。";
    if (s.link_made) {
        Status gone = s.ops->remove(s.src.native);
        if (!gone)
            return message + "；無法移除原位置的捷徑（" + os_text(gone.error()) + "）" + data_at;
    }
    Status back = s.ops->rename(s.moving, s.src.native);
    if (!back) return message + "；還原失敗（" + os_text(back.error()) + "）" + data_at;
    std::vector<std::string> left;
    if (s.target_made) {
        auto l = remove_tree(s.tgt.native, *s.ops);
        left.insert(left.end(), l.begin(), l.end());
    } else if (s.ops->facts(s.partial)) {
        auto l = remove_tree(s.partial, *s.ops);
        left.insert(left.end(), l.begin(), l.end());
    }
    if (!left.empty())
        return message + "；原資料夾已還原，但複本沒有刪除乾淨（" + left.front() + "）。";
    return message + std::string(RESTORED);
}

// A source file that is gone when the move comes to it: renamed or deleted by somebody else
// since the walk.
std::string vanished_text(const std::string& rel) {
    return changed_during_copy(rel) + "，為了不遺失資料已停止；原資料夾保持原樣。";
}

// Why `rel` could not be looked at, when the system ran out of something (descriptors,
// memory): the path and the system's text, since the file itself may be fine.
std::string unchecked_text(const std::string& rel, const Error& e) {
    return "無法檢查" + corner_quoted(rel) + "：" + os_text(e);
}

// Why the copy of one listed file is not good; `out_of_resources` when the check itself
// could not be made (the file may be fine: it can be checked again with fewer at once).
struct CopyFault {
    std::string message;
    bool out_of_resources = false;
};

std::optional<CopyFault> check_copy(const std::atomic<bool>& cancel,
                                    std::atomic<uint64_t>& bytes_done, const std::string& source,
                                    const std::string& copy, const FileEntry& entry) {
    if (cancel.load(std::memory_order_relaxed)) return CopyFault{std::string(CANCELLED)};
    auto rel = relative(source, entry.path);
    if (!rel) return CopyFault{"prefix not found"};
    auto short_of = [&](const Error& e) -> std::optional<CopyFault> {
        if (!platform::out_of_resources(e)) return std::nullopt;
        return CopyFault{unchecked_text(*rel, e), true};
    };
    const std::string copied = join(copy, *rel);
    // The copy is a file this run made: anything else standing there is no copy.
    auto st = platform::node_facts(copied);
    if (!st) {
        if (auto f = short_of(st.error())) return f;
    }
    if (!st || st->kind != platform::NodeKind::File)
        return CopyFault{"複製後找不到" + corner_quoted(*rel) + "。"};
    if (st->size != entry.size)
        return CopyFault{corner_quoted(*rel) + "複製後大小不一致，已停止。"};
    auto a = hash_file(entry.path);
    if (!a) {
        if (auto f = short_of(a.error())) return f;
        if (a.error().is_not_found()) return CopyFault{vanished_text(*rel)};
        return CopyFault{os_text(a.error())};
    }
    auto b = hash_file(copied);
    if (!b) {
        if (auto f = short_of(b.error())) return f;
        return CopyFault{os_text(b.error())};
    }
    if (*a != *b)
        return CopyFault{corner_quoted(*rel) + "複製後內容不一致（內容檢查碼不同），已停止。"};
    bytes_done.fetch_add(entry.size, std::memory_order_relaxed);
    return std::nullopt;
}

// Damages the copy just made the way a bad disk would: its first byte inverted, its size and
// modification time unchanged.
Status corrupt_copy(const std::string& path) {
    auto st = platform::stat_path(path, false);
    if (!st) return std::move(st).error();
    auto bytes = platform::read_file(path, UINT64_MAX);
    if (!bytes) return std::move(bytes).error();
    if (!bytes->empty()) (*bytes)[0] = static_cast<char>(~(*bytes)[0]);
    Status w = platform::write_file(path, *bytes);
    if (!w) return w;
    return platform::set_mtime(path, st->mtime);
}

// Why copying `rel` (at `path` in the source) failed with `e`: gone from the source since the
// walk, or the step's own failure.
std::string copy_fault_text(const FileOps& ops, const std::string& path, const std::string& rel,
                            const Error& e) {
    if (e.is_not_found()) {
        auto there = ops.facts(path);
        if (!there && there.error().is_not_found()) return vanished_text(rel);
    }
    return copy_failed_text(rel, e);
}

// The first failure of checking every copied file, on the shared worker pool. A file whose
// check ran out of descriptors (many threads, a low limit, a deep tree whose long paths are
// opened a piece at a time) is checked again afterwards, one at a time.
std::optional<std::string> verify_all(Progress& progress, const std::string& source,
                                      const std::string& copy, const FileList& list) {
    std::mutex lock;
    std::optional<std::string> first;
    std::vector<size_t> again;
    std::atomic<bool> failed{false};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, list.files.size(), 1),
                      [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t i = r.begin(); i != r.end(); ++i) {
                              if (failed.load(std::memory_order_relaxed)) return;
                              auto why = check_copy(progress.cancel, progress.bytes_done, source,
                                                    copy, list.files[i]);
                              if (!why) continue;
                              std::lock_guard<std::mutex> g(lock);
                              if (why->out_of_resources) {
                                  again.push_back(i);
                                  continue;
                              }
                              failed.store(true, std::memory_order_relaxed);
                              if (!first) first = std::move(why->message);
                              return;
                          }
                      });
    if (first) return first;
    std::sort(again.begin(), again.end());
    for (size_t i : again) {
        auto why = check_copy(progress.cancel, progress.bytes_done, source, copy, list.files[i]);
        if (why) return std::move(why->message);
    }
    return std::nullopt;
}

// Steps 3 to 6: the copy in the partial folder, checked and flushed. A message when it
// failed (the partial folder is then removed again by the caller).
std::optional<std::string> build_copy(const Switch& s, const FileList& list, Progress& progress,
                                      const std::function<Hook(uint64_t)>& hook,
                                      uint64_t copy_start, MoveResult& result) {
    const std::string& src = s.src.native;
    // Copy folders first (empty ones included), then the files in list order.
    for (const FolderEntry& d : list.folders) {
        auto rel = relative(src, d.path);
        if (!rel) return "prefix not found";
        Status made = s.ops->create(join(s.partial, *rel));
        if (!made) return "無法在目標建立資料夾：" + os_text(made.error());
    }
    uint64_t copied = 0;
    for (const FileEntry& f : list.files) {
        if (progress.cancel.load(std::memory_order_relaxed)) return std::string(CANCELLED);
        auto rel = relative(src, f.path);
        if (!rel) return "prefix not found";
        const std::string dst = join(s.partial, *rel);
        Status c = s.ops->copy(f.path, dst);
        if (!c) return copy_fault_text(*s.ops, f.path, *rel, c.error());
        progress.bytes_done.fetch_add(f.size, std::memory_order_relaxed);
        progress.files_done.fetch_add(1, std::memory_order_relaxed);
        switch (hook ? hook(++copied) : Hook::Go) {
            case Hook::Go:
                break;
            case Hook::Cancel:
                progress.cancel.store(true, std::memory_order_relaxed);
                break;
            case Hook::FailWrite:
                return "目標磁碟寫入失敗（" + *rel + "）。";
            case Hook::Corrupt: {
                Status bad = corrupt_copy(dst);
                if (!bad) return os_text(bad.error());
                break;
            }
        }
    }
    result.copy_ms = platform::elapsed_ms(copy_start);

    progress.phase.store(2, std::memory_order_relaxed);
    progress.bytes_done.store(0, std::memory_order_relaxed);
    const uint64_t check_start = platform::monotonic_ns();
    auto bad = verify_all(progress, src, s.partial, list);
    result.verify_ms = platform::elapsed_ms(check_start);
    if (bad) return bad;
    return std::nullopt;
}

// The copy's folders get their rights and times once nothing more is written into them
// (deepest first, the partial folder itself last, after its mark is gone), and the whole copy
// is written to disk before anything of the source is renamed.
std::optional<std::string> finish_copy(const Switch& s, const FileList& list,
                                       platform::VolumeFlush& flush, MoveResult& result) {
    Status unmarked = s.ops->remove(join(s.partial, MARK_NAME));
    if (!unmarked) return "無法在目標建立資料夾：" + os_text(unmarked.error());
    for (auto it = list.folders.rbegin(); it != list.folders.rend(); ++it) {
        auto rel = relative(s.src.native, it->path);
        if (!rel) return "prefix not found";
        Status a = platform::copy_folder_attributes(it->path, join(s.partial, *rel));
        if (!a) return copy_fault_text(*s.ops, it->path, *rel, a.error());
    }
    Status a = platform::copy_folder_attributes(s.src.native, s.partial);
    if (!a) return copy_failed_text(".", a.error());
    const uint64_t t0 = platform::monotonic_ns();
    Status flushed = flush.flush();
    result.flush_ms = platform::elapsed_ms(t0);
    if (!flushed)
        return "複本無法完整寫入目標磁碟（" + os_text(flushed.error()) +
               "），已停止；原資料夾沒有任何變動。";
    return std::nullopt;
}

// The copy in the partial folder (made, with its mark): copied, checked and on disk. A message
// when it failed (the partial folder is then removed again by the caller). The handle that
// flushes it is closed again when this returns: no descriptor more than needed is held while
// the old copy is removed.
std::optional<std::string> make_checked_copy(const Switch& s, const FileList& list,
                                             Progress& progress,
                                             const std::function<Hook(uint64_t)>& hook,
                                             uint64_t copy_start, MoveResult& result) {
    Status marked = platform::write_new_file(join(s.partial, MARK_NAME), MARK_TEXT);
    if (!marked) return "無法在目標建立資料夾：" + os_text(marked.error());
    auto flush = platform::VolumeFlush::open(s.partial);
    if (!flush) return "無法在目標建立資料夾：" + os_text(flush.error());
    if (auto bad = build_copy(s, list, progress, hook, copy_start, result)) return bad;
    return finish_copy(s, list, *flush, result);
}

// The switch: the source aside, the copy at the target, the link at the source path and read
// back. A message when it did not happen: everything is then as it was, or the message says
// where the data is.
std::optional<std::string> switch_over(Switch& s, const FileList& list, int64_t root_mtime_ns,
                                       const StageProbe& probe) {
    auto stage = [&](Stage st) {
        if (probe) probe(st);
    };
    const FileOps& ops = *s.ops;
    stage(Stage::BeforeSwitch);
    Status aside = ops.rename(s.src.native, s.moving);
    if (!aside) {
        if (auto held = in_use_files(list.files); !held.empty())
            return with_partial_removed(s, in_use_text(held));
        // A file system that renames no such folder in place: an overlay renames a folder
        // that its lower layer holds only when it may record the new name (redirect_dir).
        if (aside.error().code == wincode::NOT_SAME_DEVICE)
            return with_partial_removed(s, "原資料夾所在的檔案系統不能替它改名（" +
                                               os_text(aside.error()) +
                                               "），無法切換；原資料夾沒有任何變動。");
        return with_partial_removed(s, "原資料夾正在被使用，無法切換（" + os_text(aside.error()) +
                                           "）。請關閉使用它的程式後再試；原資料夾沒有任何變動。");
    }
    stage(Stage::SourceRenamed);
    // A process that came in after the first look, or a file written during the copy, would
    // lose what it writes with the old copy: the source goes back.
    if (auto why = unsafe_to_drop(ops, list, s.src.native, root_mtime_ns, s.moving, s.watch)) {
        const bool held = !why->held.empty();
        Status back = ops.rename(s.moving, s.src.native);
        if (!back) {
            const std::string cause =
                held ? std::string(HELD_BY_OTHERS) + joined(shown_all(s.moving_shown, why->held))
                     : changed_during_copy(why->changed);
            return cause + "；放回原位失敗（" + os_text(back.error()) + "），原資料完整保存在" +
                   corner_quoted(s.moving_shown) + "。";
        }
        if (held) return with_partial_removed(s, in_use_text(shown_all(s.src.shown, why->held)));
        return with_partial_removed(
            s, changed_during_copy(why->changed) + "，為了不遺失資料已停止；原資料夾保持原樣。");
    }
    Status named = ops.rename(s.partial, s.tgt.native);
    if (!named) return rollback(s, "無法完成目標資料夾（" + os_text(named.error()) + "）");
    s.target_made = true;
    stage(Stage::TargetRenamed);
    Status linked = make_junction(s.src.native, s.tgt.native, ops);
    if (!linked) return rollback(s, "無法在原位置建立捷徑（" + os_text(linked.error()) + "）");
    s.link_made = true;
    stage(Stage::LinkMade);
    if (entry_count(s.src.native) != entry_count(s.tgt.native))
        return rollback(s, "捷徑建立後讀不到內容");
    return std::nullopt;
}

// "…, the old copy stays at …, the new one is at …; compare them before deleting the old one."
// `part`: only the part of the old copy that was not deleted yet stays.
std::string both_copies(const Switch& s, bool part) {
    return std::string(part ? "，舊的一份還沒刪除的部分保留在" : "，舊的一份保留在") +
           corner_quoted(s.moving_shown) + "，新的一份在" + corner_quoted(s.tgt.shown) +
           "；請比對兩份之後再刪除舊的一份。";
}

std::string changed_during_move(const std::string& what) {
    return "原資料夾在搬移期間有變動（" + what + "）";
}

// The old copy goes last, unless the new names may not be on disk yet (`durable` failed), a
// process holds something in it, something in it changed, or changes to it could not be
// watched: then it stays under its moving name and the note says why and where both copies
// are. A change seen while it is being deleted stops the deletion: the rest stays.
void drop_old_copy(const Switch& s, const FileList& list, int64_t root_mtime_ns,
                   const Status& durable, MoveResult& result) {
    const std::string both = both_copies(s, false);
    if (!durable) {
        result.note = "新位置還沒確定寫入磁碟（" + os_text(durable.error()) + "）" + both;
    } else if (auto why =
                   unsafe_to_drop(*s.ops, list, s.src.native, root_mtime_ns, s.moving, s.watch)) {
        std::string who;
        for (const std::string& p : shown_all(s.moving_shown, why->held))
            who += (who.empty() ? "" : "、") + corner_quoted(p);
        result.note = why->held.empty() ? changed_during_move(why->changed) + both
                                        : "有程式正在使用" + who + both;
    } else {
        // Asked before each entry goes; the deletion's own removals are no change.
        platform::ChangeWatch& watch = *s.watch;
        result.leftovers = remove_tree_until(s.moving, *s.ops,
                                             [&watch] { return watch.changed(false).has_value(); });
        auto what = watch.changed(false);
        if (!what) return;
        if (result.leftovers.empty()) {
            // Between the last look and the last removal: nothing is left to keep.
            result.note =
                changed_during_move(*what) + "，但舊的一份已經刪除，那個變動可能沒有留下來。";
            return;
        }
        auto left = walk(s.moving);
        const bool whole = left && left->files.size() == list.files.size() &&
                           left->folders.size() == list.folders.size();
        result.note = changed_during_move(*what) + both_copies(s, !whole);
        result.leftovers.clear();
    }
    result.kept = s.moving_shown;
    result.leftovers.push_back(s.moving_shown);
}

// "「a」、「b」、「c」" and "等" when there are more than those.
std::string few_paths(const std::vector<std::string>& shown, size_t count) {
    std::string out;
    for (const std::string& p : shown) out += (out.empty() ? "" : "、") + corner_quoted(p);
    return count > shown.size() ? out + "等" : out;
}

// Files of the walk with other names (hard links): outside the source, those names stay with
// the old file, apart from the moved one; all inside, the copy makes each name a file of its
// own. A few of each by the source's shown path.
std::string linked_files_text(const Switch& s, const FileList& list) {
    std::map<std::pair<uint64_t, uint64_t>, uint32_t> names_inside;
    for (const FileEntry& f : list.files)
        if (f.nlink > 1) ++names_inside[{f.dev, f.ino}];
    std::vector<std::string> outside;
    std::vector<std::string> inside;
    size_t outside_count = 0;
    size_t inside_count = 0;
    for (const FileEntry& f : list.files) {
        if (f.nlink <= 1) continue;
        auto named = names_inside.find({f.dev, f.ino});
        if (named->second == 0) continue;  // a name of a file already counted
        const bool all_inside = named->second >= f.nlink;
        named->second = 0;
        std::vector<std::string>& few = all_inside ? inside : outside;
        ++(all_inside ? inside_count : outside_count);
        if (few.size() < 3)
            few.push_back(shown_under(s.src.shown, relative(s.src.native, f.path).value_or("")));
    }
    std::string text;
    if (outside_count)
        text += "有 " + std::to_string(outside_count) +
                " 個檔案在原資料夾外還有其他名稱（硬連結），那些名稱仍是原來的檔案，和搬過去的不再"
                "是同一個：" +
                few_paths(outside, outside_count) + "。";
    if (inside_count)
        text += "有 " + std::to_string(inside_count) +
                " 個檔案在原資料夾裡有好幾個名稱（硬連結），搬過去後每個名稱各是一個獨立的檔案：" +
                few_paths(inside, inside_count) + "。";
    return text;
}

// What else the user should know of a move that went through: files split from their other
// names, and files that might be held by a process nothing could look into. A file the
// kernel was asked about is open nowhere else; of another, only the processes the scan
// could read are known, and it misses other users' and those outside this PID namespace.
void add_remarks(const Switch& s, const FileList& list, const platform::HeldScan& scan,
                 size_t unprobed, MoveResult& result) {
    result.note += linked_files_text(s, list);
    if (!unprobed || (!scan.unreadable && !scan.namespaced)) return;
    result.note += "有 " + std::to_string(unprobed) +
                   " 個檔案（其他使用者的，或所在的檔案系統不支援檢查）無法確認是否正在被其他"
                   "程式使用。";
    if (scan.namespaced)
        result.note +=
            "這個程式在自己的程序命名空間裡執行，無法檢查空間外的程式是否正在使用那些檔案。";
}

// The backend's removal, asking `stop` before each entry and folder it removes; once that
// answers true, the rest stays.
class StoppableRemover : public platform::Remover {
  public:
    explicit StoppableRemover(const std::function<bool()>& stop) : stop_(stop) {}

    void remove_entries(const platform::RemovalTree& tree, const Result<platform::HeldFolder>& dir,
                        const platform::TreeListing& listing, size_t first, size_t last,
                        const platform::RemovalTree::Proceed& proceed,
                        const platform::RemovalTree::Done& done) override {
        Remover::remove_entries(
            tree, dir, listing, first, last,
            [&](size_t entry) { return !stopped() && proceed(entry); }, done);
    }
    Status remove_folder(const platform::RemovalTree& tree, const platform::TreeListing& listing,
                         uint32_t folder, platform::Descent& descent) override {
        if (stopped()) return Error::cancelled("stopped: the folder changed");
        return Remover::remove_folder(tree, listing, folder, descent);
    }

  private:
    bool stopped() {
        if (!stopped_) stopped_ = stop_();
        return stopped_;
    }

    const std::function<bool()>& stop_;
    bool stopped_ = false;
};

}  // namespace

const FileOps& native_file_ops() {
    static const FileOps native{
        [](const std::string& path, bool follow) { return platform::stat_path(path, follow); },
        [](const std::string& path) { return platform::node_facts(path); },
        [](const std::string& path) { return platform::make_folder_new(path); },
        [](const std::string& src, const std::string& dst) {
            return platform::copy_file_new(src, dst);
        },
        [](std::string_view from, std::string_view to) { return platform::rename_new(from, to); },
        [](const std::string& link, const std::string& target) {
            return platform::make_folder_link(link, target);
        },
        [](std::string_view path) { return platform::remove_entry(path); },
        [](std::string_view path, const std::function<bool()>& stop) -> Status {
            if (!stop) return platform::remove_tree(path);
            StoppableRemover remover(stop);
            return platform::remove_tree(path, remover);
        },
        [](const std::string& top, const FileList& list) -> Result<platform::ChangeWatch> {
            auto watch = platform::ChangeWatch::open();
            if (!watch) return watch;
            std::vector<platform::ChangeWatch::Folder> folders{{top, ""}};
            folders.reserve(list.folders.size() + 1);
            for (const FolderEntry& d : list.folders)
                folders.push_back({d.path, relative(top, d.path).value_or(d.path)});
            Status added = watch->add(folders);
            if (!added) return std::move(added).error();
            return watch;
        },
        [](const std::string& path) { return platform::disk_of(path, true); },
    };
    return native;
}

std::string copy_failed_text(std::string_view rel, const Error& e) {
    return "複製" + corner_quoted(rel) + "失敗：" + os_text(e);
}

Said<FileList> walk(const std::string& folder) {
    FileList out;
    std::vector<std::string> stack{folder};
    std::optional<std::string> refused;
    while (!stack.empty() && !refused) {
        const std::string dir = std::move(stack.back());
        stack.pop_back();
        std::vector<std::string> subfolders;
        Status listed =
            platform::list_nodes(dir, [&](std::string_view name, const platform::NodeFacts& f) {
                if (refused) return;
                std::string path = join(dir, name);
                switch (f.kind) {
                    case platform::NodeKind::Link:
                    case platform::NodeKind::MountPoint:
                        refused =
                            "裡面有捷徑資料夾或連結（" + path + "），為了安全不搬這個資料夾。";
                        break;
                    case platform::NodeKind::Special:
                        refused = "裡面有裝置、管道或通訊端這類特殊檔案（" + path +
                                  "），為了安全不搬這個資料夾。";
                        break;
                    case platform::NodeKind::Folder:
                        out.folders.push_back({path, f.dev, f.ino, f.mtime_ns, f.ctime_ns});
                        subfolders.push_back(std::move(path));
                        break;
                    case platform::NodeKind::File:
                        out.files.push_back({std::move(path), f.size, f.dev, f.ino, f.mtime_ns,
                                             f.ctime_ns, f.nlink});
                        break;
                }
            });
        if (refused) break;
        if (!listed) return said("無法讀取" + corner_quoted(dir) + "：" + os_text(listed.error()));
        for (auto& s : subfolders) stack.push_back(std::move(s));
    }
    if (refused) return said(std::move(*refused));
    return out;
}

std::string with_suffix(std::string_view path, std::string_view suffix) {
    const pathstyle::Style style = pathstyle::of_root(path);
    auto sep = [&](char c) { return pathstyle::is_separator(style, c); };
    std::string_view p = path;
    for (;;) {
        // Keep a root's own separator ("/", "C:\").
        while (p.size() > 1 && sep(p.back()) && !(p.size() == 3 && p[1] == ':')) p.remove_suffix(1);
        if (p.size() >= 2 && p.back() == '.' && sep(p[p.size() - 2])) {
            p.remove_suffix(1);
            continue;
        }
        if (p == ".") p = {};
        break;
    }
    std::string out(p);
    out.append(suffix);
    return out;
}

Result<blake3::Digest> hash_file(const std::string& path) {
    // One block buffer per thread for the thread's life: making (and zeroing) a fresh 1 MiB
    // for every file costs more than hashing a small file.
    thread_local std::vector<std::byte> buf(HASH_BLOCK);
    auto file = platform::ReadHandle::open(path);
    if (!file) return std::move(file).error();
    file->advise_sequential();
    blake3::Hasher h;
    for (;;) {
        auto n = file->read(buf);
        if (!n) return std::move(n).error();
        if (*n == 0) break;
        h.update(buf.data(), *n);
    }
    return h.finalize();
}

std::optional<std::string> verify_file(const std::atomic<bool>& cancel,
                                       std::atomic<uint64_t>& bytes_done, const std::string& source,
                                       const std::string& copy, const FileEntry& entry) {
    auto bad = check_copy(cancel, bytes_done, source, copy, entry);
    if (!bad) return std::nullopt;
    return std::move(bad->message);
}

std::vector<std::string> in_use_files(const std::vector<FileEntry>& files) {
    // What /proc shows costs one pass for all files, so every file is asked about; an
    // exclusive open (Windows) costs one open per file, so only the first 5000 are.
    std::vector<std::string> out;
    held_files_of(platform::held_nodes(), files, true, out);
    return out;
}

std::vector<std::string> in_use_entries(const std::string& folder, const FileList& list,
                                        const std::string& shown,
                                        const std::vector<platform::FileKey>& held) {
    return shown_all(shown, held_within(held, folder, list, true));
}

Status make_junction(const std::string& link, const std::string& target, const FileOps& ops) {
    if (target.empty()) return Error::invalid_input("empty target");
    auto abs = platform::absolute_path(target);
    if (!abs) return std::move(abs).error();
    return ops.link(link, *abs);
}

int64_t entry_count(const std::string& folder) {
    auto names = platform::list_dir_names(folder);
    return names ? static_cast<int64_t>(names->size()) : -1;
}

std::vector<std::string> remove_tree(const std::string& folder, const FileOps& ops) {
    return remove_tree_until(folder, ops, nullptr);
}

std::vector<std::string> remove_tree_until(const std::string& folder, const FileOps& ops,
                                           const std::function<bool()>& stop) {
    if (ops.remove_tree(folder, stop)) return {};
    // A second attempt: entries that were busy a moment ago may be free now.
    if ((!stop || !stop()) && ops.remove_tree(folder, stop)) return {};
    auto left = walk(folder);
    if (!left) return {folder};
    std::vector<std::string> out;
    for (const FileEntry& f : left->files) {
        if (out.size() == 20) break;
        out.push_back(f.path);
    }
    if (out.empty()) out.push_back(folder);
    return out;
}

Said<std::pair<uint64_t, uint64_t>> check(std::string_view source, std::string_view target,
                                          const FileOps& ops) {
    auto c = check_places(ops, place_of(source), place_of(target), false);
    if (!c) return std::move(c).error();
    return std::make_pair(c->total, static_cast<uint64_t>(c->list.files.size()));
}

Said<MoveResult> move_out(std::string_view source, std::string_view target, Progress& progress,
                          const std::function<Hook(uint64_t)>& hook, const StageProbe& probe,
                          const FileOps& ops) {
    Switch s;
    s.ops = &ops;
    s.src = place_of(source);
    s.tgt = place_of(target);
    auto checked = check_places(ops, s.src, s.tgt, true);
    if (!checked) return std::move(checked).error();
    auto listed = walk(s.src.native);
    if (!listed) return std::move(listed).error();
    const FileList& list = *listed;
    uint64_t total = 0;
    for (const FileEntry& f : list.files) total += f.size;
    progress.bytes_total.store(total, std::memory_order_relaxed);
    progress.files_total.store(list.files.size(), std::memory_order_relaxed);
    auto root_facts = ops.facts(s.src.native);
    if (!root_facts)
        return said("找不到" + corner_quoted(s.src.shown) + "：" + os_text(root_facts.error()));
    s.partial = with_suffix(s.tgt.native, PARTIAL);
    s.partial_shown = with_suffix(s.tgt.shown, PARTIAL);
    s.moving = with_suffix(s.src.native, MOVING);
    s.moving_shown = with_suffix(s.src.shown, MOVING);

    // Changes by anybody, from before the copy until the old copy is gone. A source the watch
    // cannot cover is refused before anything is written: a change it missed would be lost
    // with the old copy, and keeping both copies frees nothing.
    auto watch = ops.watch(s.src.native, list);
    if (!watch) return said(unwatched_text(watch.error(), list.folders.size() + 1));
    s.watch = &*watch;

    MoveResult result;
    // Steps before the switch: any failure removes the partial folder, which this run made.
    clear_leftover_partial(ops, s.partial);
    const uint64_t copy_start = platform::monotonic_ns();
    progress.phase.store(1, std::memory_order_relaxed);
    Status parents = platform::create_dirs(parent_of(s.partial));
    Status made = parents ? ops.create(s.partial) : parents;
    if (!made) return said("無法在目標建立資料夾：" + os_text(made.error()));
    auto fail_before_switch = [&](std::string msg) -> Said<MoveResult> {
        return said(with_partial_removed(s, std::move(msg)));
    };
    if (auto bad = make_checked_copy(s, list, progress, hook, copy_start, result))
        return fail_before_switch(std::move(*bad));

    progress.phase.store(3, std::memory_order_relaxed);
    // On Linux neither an open file nor a process working inside stops a rename: a holder is
    // looked for instead, by the scan and, for the files, by the kernel.
    platform::HeldScan scan = platform::scan_held();
    const OpenFiles open = open_elsewhere(list.files, s.src.native, s.src.native);
    add_held(scan.keys, open);
    if (auto held = in_use_entries(s.src.native, list, s.src.shown, scan.keys); !held.empty())
        return fail_before_switch(in_use_text(held));
    if (auto failed = switch_over(s, list, root_facts->mtime_ns, probe)) return said(*failed);
    // The new names must be on disk before the old copy goes.
    Status durable = platform::flush_folder(parent_of(s.tgt.native));
    if (durable) durable = platform::flush_folder(parent_of(s.src.native));

    progress.phase.store(4, std::memory_order_relaxed);
    drop_old_copy(s, list, root_facts->mtime_ns, durable, result);
    add_remarks(s, list, scan, open.unknown, result);
    progress.phase.store(5, std::memory_order_relaxed);
    result.from = s.src.shown;
    result.to = s.tgt.shown;
    result.bytes = total;
    result.files = list.files.size();
    return result;
}

}  // namespace qmk::mover
