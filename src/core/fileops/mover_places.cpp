// The source and the target judged before anything is written: what the paths name, guarded
// places, an earlier run's leftovers (and a half-done switch put back), the disks, the walk and
// the room at the target.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/common/crew.hpp"
#include "core/fileops/mover_steps.hpp"
#include "core/fileops/ops.hpp"
#include "core/tree/pathstyle.hpp"
#include "platform/fileread.hpp"
#include "platform/fs.hpp"
#include "platform/movefs.hpp"
#include "platform/places.hpp"
#include "platform/remove.hpp"
#include "platform/sysinfo.hpp"
#include "platform/volume.hpp"

namespace qmk::mover {

namespace {

constexpr uint64_t SPARE_BYTES = 64ull << 20;
constexpr uint64_t GIB = 1ull << 30;
constexpr std::string_view SAME_DISK = "目標在同一顆磁碟上，搬過去不會多出空間。";
constexpr std::string_view NO_MOVE = "（系統或程式資料夾不提供搬家）";

// Bytes in GB with `digits` decimals.
std::string fmt_gb(uint64_t bytes, int digits) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", digits,
                  static_cast<double>(bytes) / static_cast<double>(GIB));
    return buf;
}

// The need and the room in GB, with one decimal, or as many more as it takes for a need above
// the room not to read as equal to it.
std::pair<std::string, std::string> gb_apart(uint64_t need, uint64_t room) {
    for (int digits = 1;; ++digits) {
        std::string a = fmt_gb(need, digits);
        std::string b = fmt_gb(room, digits);
        if (a != b || digits >= 10) return {std::move(a), std::move(b)};
    }
}

// The items that hold a file kept inline in btrfs's metadata, with a short name: its inode, its
// name three times (its reference and the two items of its folder) and its data's item, the
// leaves' slack included.
constexpr uint64_t INLINE_ITEMS = 448;

// Each file a copy of `list` makes, once: `f` gets its first listed name and how many files it
// becomes at the target (more than one where it has more names than the target takes).
template <typename F>
void for_each_made(const FileList& list, const TargetKind& target, F&& f) {
    ByFileId<uint64_t> names;
    for (const FileEntry& e : list.files)
        if (e.nlink > 1) ++names[{e.dev, e.ino}];
    for (const FileEntry& e : list.files) {
        if (e.nlink <= 1) {
            f(e, uint64_t{1});
            continue;
        }
        uint64_t& n = names[{e.dev, e.ino}];
        if (n == 0) continue;  // a name of a file counted already
        const uint64_t limit = target.link_limit;
        f(e, limit && n > limit ? 1 + (n - limit) : uint64_t{1});
        n = 0;
    }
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

// Why the target path is taken: any entry there, followed or not (a link named with its text).
std::optional<std::string> target_taken(const FileOps& ops, const Place& tgt) {
    auto taken = ops.facts(tgt.native);
    if (!taken) return std::nullopt;
    std::optional<std::string> link;
    if (taken->kind == platform::NodeKind::Link)
        if (auto text = platform::read_link(tgt.native)) link = std::move(*text);
    return target_taken_text(tgt.shown, link, link && !ops.stat(tgt.native, true));
}

// A link under the moving name that leads to the target, beside the source folder: a switch
// killed after it made its link and before it exchanged it with the source left it. It goes
// (a link holds no data); the source never moved. Nothing when the link is anybody else's.
std::optional<std::string> link_left_waiting(const FileOps& ops, const Place& src, const Place& tgt,
                                             const std::string& moving,
                                             const std::string& moving_shown) {
    auto text = platform::read_link(moving);
    auto ours = platform::absolute_path(tgt.native);
    auto here = ops.facts(src.native);
    if (!text || !ours || *text != *ours || !here || here->kind != platform::NodeKind::Folder ||
        !ops.remove(moving))
        return std::nullopt;
    return "上次搬移在切換時中斷：已刪除暫時的捷徑" + corner_quoted(moving_shown) + "，原資料夾" +
           corner_quoted(src.shown) + "沒有移動" +
           (is_copy_of(ops, src.native, tgt.native)
                ? "；" + corner_quoted(tgt.shown) + "也有一份完整的複本"
                : std::string()) +
           "。請先確認裡面的資料，再重新搬移。";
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
    if (repair && left->kind == platform::NodeKind::Link && !tgt.native.empty())
        if (auto gone = link_left_waiting(ops, src, tgt, moving, moving_shown)) return gone;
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

// Why the source could be copied but not switched or not removed afterwards, told before
// anything is written: its folder takes no new names (a read-only file system, mount or
// subvolume, an immutable folder, no right), or something in it cannot be removed, a folder as
// well as a file (a read-only snapshot inside, an entry marked immutable or append-only, named
// itself or as the folder that holds it, a mount standing on a file). A copy made anyway would
// free nothing.
std::optional<std::string> unswitchable(const Place& src, const FileList& list) {
    const std::string parent = parent_of(src.native);
    if (Status here = platform::may_change_entries(parent); !here)
        return "無法在原資料夾所在的" + corner_quoted(parent_of(src.shown)) + "切換（" +
               os_text(here.error()) + "）" + std::string(NOTHING_DONE);
    const ops::Cancel never{false};
    // Judged on the walk's own listing, made a moment ago, which refused every link and mount
    // inside: each folder is looked at as it is now, by descriptor, each file as the walk saw
    // it (its marks, its owner, a mount on it).
    auto listed = removal_listing(src.native, list);
    const ops::Precheck p = listed
                                ? ops::check_listed_deletable(src.native, std::move(*listed), never)
                                : ops::check_deletable(src.native, never, [](const ops::Step&) {});
    if (!p.blocked) return std::nullopt;
    const auto shown_of = [&](const std::string& path) {
        return shown_under(src.shown, relative(src.native, path).value_or(""));
    };
    const std::string shown = shown_of(*p.blocked);
    const uint32_t code = p.error ? p.error->code : 0;
    // A busy entry is a mount standing on it, or on Windows another program's.
    if (code == wincode::SHARING_VIOLATION)
        return platform::is_mount_point(*p.blocked) ? mounted_on_text(shown) : in_use_text({shown});
    // Marked unchangeable: the entry, or the folder that holds it.
    if (code == wincode::ACCESS_DENIED)
        if (auto marked = ops::unchangeable_entry(*p.blocked, false))
            return marked_text(shown_of(*marked));
    return "無法刪除" + corner_quoted(shown) + "（" +
           (p.error ? os_text(*p.error) : std::string("原因不明")) + "），搬過去後舊的一份刪不掉" +
           std::string(NOTHING_DONE);
}

// Whether both temporary names fit their folders: the target's partial name and the source's
// moving name, checked before the copy, which would otherwise fail only at the switch.
std::optional<std::string> names_too_long(const Place& src, const Place& tgt) {
    const std::pair<const Place*, std::string_view> names[] = {{&tgt, PARTIAL}, {&src, MOVING}};
    for (const auto& [place, suffix] : names) {
        const std::string native = with_suffix(place->native, suffix);
        const std::string name(pathstyle::last_component(pathstyle::of_root(native), native));
        if (Status fits = platform::name_fits(parent_of(native), name); !fits)
            return temporary_name_text(with_suffix(place->shown, suffix), fits.error(),
                                       suffix == MOVING);
    }
    return std::nullopt;
}

// The names of the trials beside a place: shorter than both temporary names, so they fit
// wherever those do.
constexpr std::string_view TRIAL = ".qmk-trial";
constexpr std::string_view TRIAL_RENAMED = ".qmk-trial2";

// The name of the rename trial beside `base` where something still stands once what a run
// killed meanwhile left there (its empty folders) is removed: somebody's, which would make the
// trial fail for a cause of its own, or skip it. Nothing when both names are free.
std::optional<std::string_view> rename_trial_taken(const FileOps& ops, const std::string& base) {
    for (const std::string_view suffix : {TRIAL, TRIAL_RENAMED}) {
        const std::string left = with_suffix(base, suffix);
        if (auto f = ops.facts(left); f && f->kind == platform::NodeKind::Folder)
            (void)ops.remove(left);
        if (ops.facts(left)) return suffix;
    }
    return std::nullopt;
}

// Nothing when an empty folder of this run's own, made at `base` with the trial suffix, can be
// renamed there without replacing anything (as the switch renames the source aside and the
// copy to the target), else why not (an `Unsupported` error where the file system cannot:
// FUSE file systems such as ntfs-3g). A folder that cannot be made there tells nothing of
// renames: what makes it fail, the copy (or the trial link) meets first and says. The trial's
// folder goes again whatever happened.
Status try_folder_rename(const FileOps& ops, const std::string& base) {
    const std::string made = with_suffix(base, TRIAL);
    const std::string renamed = with_suffix(base, TRIAL_RENAMED);
    if (!ops.create(made)) return {};
    Status moved = ops.rename(made, renamed);
    (void)ops.remove(moved ? renamed : made);
    return moved;
}

// The folder whose trial stands for the target's: the target itself where its folder exists,
// else the first folder of its path still to be made (beside the nearest one that exists,
// `there`).
std::string target_trial_base(const Place& tgt, const std::string& there) {
    std::string base = tgt.native;
    for (std::string up = parent_of(base); up != there && up != base; up = parent_of(base))
        base = up;
    return base;
}

// `base` (the target or a folder above it, native) as the target is shown.
std::string shown_base(const Place& tgt, const std::string& base) {
    std::string shown = tgt.shown;
    for (std::string at = tgt.native; at != base && parent_of(at) != at; at = parent_of(at))
        shown = parent_of(shown);
    return shown;
}

// Why the switch could not finish, found before anything is copied by trying what it will do
// on each side with nothing of the user's: a folder renamed without replacing anything beside
// the source and at the target, and a link with the final link text made (and removed again)
// beside the source, where the switch makes it. A file system with small blocks takes no
// longer link text than a block (1,024 bytes on ext4 made with 1 KiB blocks, and on xfs).
// Something of somebody's at a name of the rename trial is named, never a reason to skip it.
std::optional<std::string> untried_switch(const FileOps& ops, const Place& src, const Place& tgt,
                                          const std::string& there) {
    const std::pair<std::string, bool> sides[] = {{src.native, true},
                                                  {target_trial_base(tgt, there), false}};
    for (const auto& [base, source] : sides) {
        // A folder whose entries cannot change now (append-only: it takes new ones but gives
        // none up) would keep the trial's: nothing is tried there, and what the move meets in
        // it says itself why.
        if (!platform::may_change_entries(parent_of(base))) continue;
        if (auto taken = rename_trial_taken(ops, base))
            return leftover_text(with_suffix(source ? src.shown : shown_base(tgt, base), *taken));
        Status tried = try_folder_rename(ops, base);
        if (tried) continue;
        const std::string side = source ? "原資料夾所在的" + corner_quoted(parent_of(src.shown))
                                        : "目標所在的" + corner_quoted(parent_of(tgt.shown));
        const std::string why = source ? "切換時原資料夾要先改名" : "複本完成後要改成目標的名稱";
        std::string refusal;
        if (tried.error().kind == ErrorKind::Unsupported) {
            refusal = side;
            refusal +=
                "的檔案系統無法安全地替資料夾改名（不支援改名時不取代既有的項目，例如 "
                "FUSE 掛載的 ntfs-3g），";
        } else {
            refusal = "無法在" + side;
            refusal += "替一個空資料夾改名（" + os_text(tried.error()) + "），";
        }
        refusal += why;
        refusal += NOTHING_DONE;
        return refusal;
    }
    if (!platform::links_to_missing_folders()) return std::nullopt;
    auto text = platform::absolute_path(tgt.native);
    if (!text) return std::nullopt;  // the switch says so itself
    const std::string trial = with_suffix(src.native, TRIAL);
    if (auto left = platform::read_link(trial); left && *left == *text) (void)ops.remove(trial);
    Status linked = ops.link(trial, *text);
    if (linked) {
        (void)ops.remove(trial);
        return std::nullopt;
    }
    std::string what = "無法在原資料夾旁建立指向目標的捷徑（" + os_text(linked.error()) + "）";
    if (linked.error().code == wincode::FILENAME_EXCED_RANGE)
        what = "目標的完整路徑（" + std::to_string(text->size()) +
               " 位元組）比原資料夾所在的檔案系統一個捷徑能存的還長（" + os_text(linked.error()) +
               "）";
    return what + "，切換時要在原位置建立這個捷徑" + std::string(NOTHING_DONE);
}

// The refusal of the gate of every change (a guarded place reached by a second path included),
// or what a live mount uses inside the source (a bind mount's root, an overlay's folder), or the
// overlay layer the source lies inside, which a move would take from under it; the overlays are
// those of `live`. The source's own path was judged before, so a refusal here comes from a second
// path to it: a mount that shows the source, or a folder of it, elsewhere (in a guarded place, or
// anywhere: the gate takes the mount point along) is named as that mount; a source that is a
// mount point itself, as that.
std::optional<std::string> gate_refusal(const Place& src, bool mount_point,
                                        const platform::LiveOverlays& live) {
    const platform::Place gate = platform::removal_refusal(src.native);
    if (gate != platform::Place::MountPoint || !mount_point)
        if (auto used = platform::mount_use_within(src.native, live))
            return mount_use_text(src.shown, *used);
    if (platform::is_refused(gate)) return ops::place_refusal_text(gate) + std::string(NO_MOVE);
    // A folder inside an overlay's layer: moved, it goes from under the overlay, which would show
    // an empty folder taking no writes, and after a remount a link it may not reach.
    if (auto used = platform::layer_holding(src.native, live))
        return used->layer.empty() ? mount_use_text(src.shown, *used)
                                   : layer_holding_text(src.shown, *used);
    return std::nullopt;
}

// An overlay layer of `live` given as a relative path (container engines mount from their
// storage folder) that the source or a folder of it is, from a working folder inside it.
std::optional<std::string> relative_layer_refusal(const Place& src, const FileList& list,
                                                  const platform::LiveOverlays& live) {
    std::vector<platform::WalkedFolder> folders;
    folders.reserve(list.folders.size());
    for (const FolderEntry& f : list.folders) folders.push_back({f.path, f.dev, f.ino});
    auto used = platform::layer_use_below(src.native, folders, live);
    if (!used) return std::nullopt;
    return mount_use_text(src.shown, *used);
}

// What the copy will ask of the source that the walk does not tell, looked at before anything
// is written: the first file (in list order) this process may not read, and the entries whose
// extended attributes take the most room (in all, and in one attribute; of files, and of
// folders, the source folder included), by path, a folder's marked. A file is asked about
// through its first name only: its rights and attributes are the file's, whatever the name,
// and the walk that listed its other names could search their folders.
struct Survey {
    std::optional<std::pair<size_t, Error>> unreadable;  // the file's place in the list, why
    std::vector<std::pair<std::string, bool>> attribute_holders;  // path, is a folder
};

Survey survey(const Place& src, const FileList& list) {
    const size_t files = list.files.size();
    const size_t all = files + list.folders.size() + 1;  // the source folder itself last
    const auto path_of = [&](size_t i) -> const std::string& {
        if (i < files) return list.files[i].path;
        return i + 1 < all ? list.folders[i - files].path : src.native;
    };
    Survey out;
    std::mutex lock;
    // The most room, [file or folder][in all or in one]: (bytes, place), the first on a tie.
    std::pair<uint64_t, size_t> most[2][2] = {};
    std::atomic<size_t> first_unreadable{SIZE_MAX};
    std::vector<uint8_t> named_before(files, 0);  // 1: a later name of a file listed before
    ByFileId<bool> linked;
    for (size_t i = 0; i < files; ++i) {
        const FileEntry& f = list.files[i];
        if (f.nlink > 1 && !linked.try_emplace({f.dev, f.ino}, true).second) named_before[i] = 1;
    }
    crew::Crew crew("qmk-survey");
    // The folders of a range's files, which lie together, reached once each where descriptors
    // abound.
    const bool keep_folders = platform::FolderMemo::room();
    crew.for_ranges(all, 64, [&](size_t begin, size_t end) {
        platform::FolderMemo folders(keep_folders);
        for (size_t i = begin; i != end; ++i) {
            const bool folder = i >= files;
            if (!folder && named_before[i]) continue;
            // A folder the walk listed is read already.
            if (!folder && i < first_unreadable.load(std::memory_order_relaxed)) {
                if (Status readable = platform::may_read(path_of(i), &folders); !readable) {
                    std::lock_guard hold(lock);
                    if (!out.unreadable || i < out.unreadable->first) {
                        out.unreadable.emplace(i, std::move(readable).error());
                        first_unreadable.store(i, std::memory_order_relaxed);
                    }
                    continue;
                }
            }
            // What cannot be looked at here, the copy meets and says.
            auto bytes = platform::attribute_bytes(path_of(i));
            if (!bytes || bytes->total == 0) continue;
            std::lock_guard hold(lock);
            auto& kind = most[folder ? 1 : 0];
            for (auto [at, b] :
                 {std::pair{&kind[0], bytes->total}, std::pair{&kind[1], bytes->largest}})
                if (b > at->first || (b == at->first && i < at->second)) *at = {b, i};
        }
    });
    for (const auto& kind : most)
        for (const auto& [bytes, i] : kind) {
            if (bytes == 0) continue;
            std::pair<std::string, bool> holder{path_of(i), i >= files};
            if (std::find(out.attribute_holders.begin(), out.attribute_holders.end(), holder) ==
                out.attribute_holders.end())
                out.attribute_holders.push_back(std::move(holder));
        }
    return out;
}

// The folder of the file trials beside the target, and the entries made in it.
constexpr std::string_view TRIAL_FILES = ".qmk-trial3";
constexpr std::string_view TRIAL_SIZE = "size";
constexpr std::string_view TRIAL_FILE = "file";
constexpr std::string_view TRIAL_FOLDER = "folder";

// Removes the trials' folder `dir` with the entries this run (or a run killed meanwhile) made
// in it, by their names: a file whatever its size (the size trial gives its file the size it
// asks about, and a run killed before it took the size back leaves the file so, holding no
// data), the folder while it is empty. Anything else keeps the trials' folder there.
void remove_file_trials(const FileOps& ops, const std::string& dir) {
    for (const auto& [name, kind] : {std::pair{TRIAL_SIZE, platform::NodeKind::File},
                                     std::pair{TRIAL_FILE, platform::NodeKind::File},
                                     std::pair{TRIAL_FOLDER, platform::NodeKind::Folder}}) {
        const std::string entry = join(dir, name);
        if (auto f = ops.facts(entry); f && f->kind == kind) (void)ops.remove(entry);
    }
    (void)ops.remove(dir);
}

// The first extended attribute of the holders that the target's file system refuses, each
// given to a file or folder made in the trials' folder `dir` (and removed again).
std::optional<std::string> attributes_refused(const FileOps& ops, const Place& src,
                                              const std::string& dir, const Survey& found) {
    for (const auto& [path, folder] : found.attribute_holders) {
        const std::string trial = join(dir, folder ? TRIAL_FOLDER : TRIAL_FILE);
        if (!(folder ? ops.create(trial) : platform::write_new_file(trial, ""))) continue;
        auto refused = platform::try_attributes(path, trial);
        (void)ops.remove(trial);
        // A refusal of no attribute (the source could not be opened) tells nothing here.
        if (refused && !refused->name.empty())
            return attribute_refused_text(
                shown_under(src.shown, relative(src.native, path).value_or("")), *refused);
    }
    return std::nullopt;
}

// Why the target's file system would refuse part of the copy, found before anything is copied
// by trying it on entries of the move's own in a folder of its own beside the target (the
// trials' folder, removed again whatever happened, and first whatever a run killed meanwhile
// left in it of the trials, so that no leftover stands in for a trial): the size of the largest
// file, asked without writing anything (ext4 without extents takes 16 GiB files with 1 KiB
// blocks), and the extended attributes that take the most room, given to a file or folder made
// there (ext4 keeps a file's in one block). A folder that cannot be made there tells nothing:
// what makes it fail, the copy meets first and says.
std::optional<std::string> untried_files(const FileOps& ops, const Place& src, const Place& tgt,
                                         const std::string& there, const FileList& list,
                                         const Survey& found) {
    const std::string base = target_trial_base(tgt, there);
    if (!platform::may_change_entries(parent_of(base))) return std::nullopt;
    const FileEntry* largest = nullptr;
    for (const FileEntry& f : list.files)
        if (!largest || f.size > largest->size) largest = &f;
    const bool sized = largest && largest->size > 0;
    if (!sized && found.attribute_holders.empty()) return std::nullopt;
    const std::string dir = with_suffix(base, TRIAL_FILES);
    if (auto left = ops.facts(dir); left && left->kind == platform::NodeKind::Folder)
        remove_file_trials(ops, dir);
    // A trials' folder that holds more than the trials is somebody's: named, never skipped.
    if (ops.facts(dir)) return leftover_text(with_suffix(shown_base(tgt, base), TRIAL_FILES));
    if (!ops.create(dir)) return std::nullopt;
    std::optional<std::string> why;
    const std::string sizing = join(dir, TRIAL_SIZE);
    if (sized && platform::write_new_file(sizing, "")) {
        if (Status fits = platform::takes_size(sizing, largest->size); !fits)
            why = too_large_text(
                shown_under(src.shown, relative(src.native, largest->path).value_or("")),
                fmt_gb(largest->size, 1), fits.error());
        (void)ops.remove(sizing);
    }
    if (!why) why = attributes_refused(ops, src, dir, found);
    remove_file_trials(ops, dir);
    return why;
}

}  // namespace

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
    // Never handed to a rename or an exchange: the kernel would abort the pool's transaction.
    if (platform::is_subvolume_placeholder(src.native)) return said(placeholder_text(src.shown));
    // A drive of the drive table is judged as written and as the folder it maps to.
    const ops::ProtectedRoots roots = ops::protected_roots();
    for (const std::string* form : {&src.shown, &src.native}) {
        if (form == &src.native && src.native == src.shown) break;
        if (auto why = ops::protection_reason(*form, roots))
            return said(why->reason + std::string(NO_MOVE));
    }
    // The overlays of every mount namespace, read once for the checks before and after the walk.
    const platform::LiveOverlays live = platform::live_overlays();
    if (auto why = gate_refusal(src, facts->kind == platform::NodeKind::MountPoint, live))
        return said(std::move(*why));
    if (auto why = target_refusal(tgt))
        return said("目標" + corner_quoted(tgt.shown) + "：" + *why +
                    "（不能搬進系統或程式資料夾）");
    // Any entry takes the target's name, a link that leads nowhere too: the copy could not be
    // given it at the switch.
    if (auto taken = tgt.native.empty() ? std::nullopt : target_taken(ops, tgt))
        return said(std::move(*taken));
    // A partial folder without its mark is a finished copy of a run stopped before the switch,
    // or somebody else's folder: never deleted, named.
    if (!tgt.native.empty()) {
        const std::string partial = with_suffix(tgt.native, PARTIAL);
        if (ops.facts(partial) && !is_marked_partial(ops, partial))
            return said(leftover_text(with_suffix(tgt.shown, PARTIAL)));
        if (auto why = names_too_long(src, tgt)) return said(std::move(*why));
    }
    // Two mount points of one file system, or two subvolumes of one pool, are one disk:
    // disks are compared, not texts or the devices files report.
    auto there = tgt.native.empty() ? std::nullopt : nearest_existing(ops, tgt.native);
    const auto here_disk = ops.disk(src.native);
    const auto there_disk = there ? ops.disk(there->first) : std::nullopt;
    if (!volume_root(src.native) || !there || !here_disk || !there_disk ||
        *here_disk == *there_disk)
        return said(std::string(SAME_DISK));
    auto walked = walk_at_once(src.native);
    if (!walked) return std::move(walked).error();
    if (auto why = relative_layer_refusal(src, *walked, live)) return said(std::move(*why));
    Checked c;
    c.list = std::move(*walked);
    c.root_atime_ns = facts->atime_ns;
    for (const FileEntry& f : c.list.files) c.total += f.size;
    const Survey found = survey(src, c.list);
    if (found.unreadable) {
        const auto& [at, why] = *found.unreadable;
        const std::string& path = c.list.files[at].path;
        return said(
            unreadable_text(shown_under(src.shown, relative(src.native, path).value_or("")), why));
    }
    auto space = platform::space_facts(there->first);
    TargetKind kind;
    if (space) {
        if (space->block_size) kind.block = space->block_size;
        kind.link_limit = space->link_limit;
        kind.inline_limit = space->inline_limit;
    }
    const uint64_t need = space_needed(c.list, kind);
    // A file system that keeps no count of its room (ramfs) takes what memory holds: the note
    // says that it is in memory.
    const uint64_t free = !space ? 0 : space->unsized ? UINT64_MAX : space->available_bytes;
    if (free < need) {
        const auto [needed, left] = gb_apart(need, free);
        return said("目標磁碟空間不夠：需要 " + needed + " GB，只剩 " + left + " GB。");
    }
    // Every file made and every folder needs an inode.
    const uint64_t entries = inodes_needed(c.list, kind);
    if (space && space->available_files && *space->available_files < entries)
        return said("目標磁碟可建立的檔案數不夠：需要 " + std::to_string(entries) + " 個，只剩 " +
                    std::to_string(*space->available_files) + " 個。");
    // A quota counts what the copy takes, not the room the move leaves beside it.
    if (space && space->quota_room && *space->quota_room < need - SPARE_BYTES) {
        const auto [needed, left] = gb_apart(need - SPARE_BYTES, *space->quota_room);
        return said(quota_short_text(needed, left));
    }
    if (auto why = unswitchable(src, c.list)) return said(std::move(*why));
    if (auto why = untried_switch(ops, src, tgt, there->first)) return said(std::move(*why));
    if (auto why = untried_files(ops, src, tgt, there->first, c.list, found))
        return said(std::move(*why));
    return c;
}

uint64_t files_made(const FileList& list, const TargetKind& target) {
    uint64_t files = 0;
    for_each_made(list, target, [&](const FileEntry&, uint64_t n) { files += n; });
    return files;
}

// Space is taken in whole blocks of the target. A file holds no more than its size even where
// its source holds more (room kept ahead of a growing file).
uint64_t space_needed(const FileList& list, const TargetKind& target) {
    const uint64_t block = target.block;
    uint64_t need = (list.folders.size() + 2) * block;
    for_each_made(list, target, [&](const FileEntry& f, uint64_t n) {
        const bool in_metadata = f.size > 0 && f.size <= target.inline_limit;
        need += n * (in_metadata ? 2 * (INLINE_ITEMS + f.size)
                                 : (std::min(f.size, f.allocated) + block - 1) / block * block);
    });
    return need + SPARE_BYTES;
}

uint64_t inodes_needed(const FileList& list, const TargetKind& target) {
    return files_made(list, target) + list.folders.size() + 2;
}

// Removes a partial folder left by an earlier run, but only one that carries the mark: a
// user's folder of that name, or a link, stays (and the fresh folder cannot be made).
void clear_leftover_partial(const FileOps& ops, const std::string& partial) {
    if (is_marked_partial(ops, partial)) (void)ops.remove_tree(partial, nullptr);
}

Said<std::pair<uint64_t, uint64_t>> check(std::string_view source, std::string_view target,
                                          const FileOps& ops) {
    auto c = check_places(ops, place_of(source), place_of(target), false);
    if (!c) return std::move(c).error();
    return std::make_pair(c->total, static_cast<uint64_t>(c->list.files.size()));
}

}  // namespace qmk::mover
