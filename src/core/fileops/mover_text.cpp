// What the user is told of a move: the messages of every phase, and the remarks of a move
// that went through.
#include <map>

#include "core/fileops/mover_steps.hpp"
#include "core/fileops/ops.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/mounttable.hpp"
#include "platform/places.hpp"
#include "platform/rights.hpp"

namespace qmk::mover {

namespace {

// "「a」、「b」、「c」" and "等" when there are more than those.
std::string few_paths(const std::vector<std::string>& shown, size_t count) {
    std::string out;
    for (const std::string& p : shown) out += (out.empty() ? "" : "、") + corner_quoted(p);
    return count > shown.size() ? out + "等" : out;
}

// Files of the walk with other names (hard links): outside the source, those names stay with
// the old file, apart from the moved one; all inside, they stay names of one file, unless the
// target's file system made the copy a file of each name (it has no hard links), or of each
// name past the most it lets one file have. A few of each by the source's shown path.
std::string linked_files_text(const Switch& s, const FileList& list) {
    ByFileId<uint32_t> names_inside;
    for (const FileEntry& f : list.files)
        if (f.nlink > 1) ++names_inside[{f.dev, f.ino}];
    std::vector<std::string> outside;
    std::vector<std::string> inside;
    std::vector<std::string> past_limit;
    size_t outside_count = 0;
    size_t inside_count = 0;
    size_t past_limit_count = 0;
    uint64_t names_apart = 0;  // of the files split past the limit: names copied apart,
    uint64_t names_kept = 0;   // and names still of one file
    for (const FileEntry& f : list.files) {
        if (f.nlink <= 1) continue;
        auto named = names_inside.find({f.dev, f.ino});
        const uint32_t names = named->second;
        if (names == 0) continue;  // a name of a file already counted
        const bool all_inside = names >= f.nlink;
        named->second = 0;
        const auto split = s.names_split.find({f.dev, f.ino});
        if (all_inside && split == s.names_split.end()) continue;
        const bool in_part = all_inside && split->second + 1 < names;
        std::vector<std::string>& few = !all_inside ? outside : in_part ? past_limit : inside;
        ++(!all_inside ? outside_count : in_part ? past_limit_count : inside_count);
        if (in_part) {
            names_apart += split->second;
            names_kept += names - split->second;
        }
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
    if (past_limit_count)
        text +=
            "有 " + std::to_string(past_limit_count) +
            " 個檔案在原資料夾裡的名稱（硬連結）多過目標的檔案系統一個檔案能有的數目，搬過去後 " +
            std::to_string(names_apart) + " 個名稱各成了一個獨立的檔案，其餘 " +
            std::to_string(names_kept) + " 個仍和原來一樣是硬連結：" +
            few_paths(past_limit, past_limit_count) + "。";
    return text;
}

// Subvolumes nested in the source (folders on a device of their own, btrfs snapshots'
// placeholders aside, which have no times): the copy makes each a plain folder, and the old
// copy's removal removes them (`removed`: it went whole). A few by the source's shown path.
std::string subvolumes_text(const Switch& s, const FileList& list, bool removed) {
    std::map<std::string, uint64_t> dev_of{{s.src.native, s.src_dev}};
    std::vector<std::string> few;
    size_t count = 0;
    for (const FolderEntry& d : list.folders) {
        dev_of[d.path] = d.dev;
        const auto up = dev_of.find(parent_of(d.path));
        if (up == dev_of.end() || up->second == d.dev || (d.mtime_ns == 0 && d.ctime_ns == 0))
            continue;
        if (++count <= 3)
            few.push_back(shown_under(s.src.shown, relative(s.src.native, d.path).value_or("")));
    }
    if (count == 0) return {};
    return "有 " + std::to_string(count) + " 個子卷（btrfs subvolume）搬過去後成了一般資料夾" +
           (removed ? "，原位置的子卷已經隨舊的一份刪除" : "") + "：" + few_paths(few, count) +
           "。";
}

// Extended attributes the target's file system does not support, which the copy left out:
// their names (a few), and on how many files and folders.
std::string attributes_left_text(const platform::AttributesLeft& left) {
    if (left.names.empty()) return {};
    std::vector<std::string> few;
    for (const std::string& name : left.names) {
        if (few.size() == 5) break;
        few.push_back(name);
    }
    return "目標的檔案系統不支援延伸屬性" + few_paths(few, left.names.size()) + "，" +
           std::to_string(left.items) + " 個檔案或資料夾的這些屬性沒有一起搬過去。";
}

// Copies (by their paths in the partial folder) by the source's shown paths.
std::vector<std::string> shown_copies(const Switch& s, const std::vector<std::string>& copies) {
    std::vector<std::string> few;
    few.reserve(copies.size());
    for (const std::string& c : copies)
        few.push_back(shown_under(s.src.shown, relative(s.partial, c).value_or("")));
    return few;
}

// "有 <count><what><a few by the source's shown path>。", or nothing when `count` is 0.
std::string counted_text(const Switch& s, uint64_t count, const std::vector<std::string>& few,
                         const std::string& what) {
    if (!count) return "";
    return "有 " + std::to_string(count) + what + few_paths(shown_copies(s, few), count) + "。";
}

// Copies that could not take their source's group (the user moving is no member of it, or the
// target's file system keeps no groups), which keep no rights for the group they got, and
// copies whose set-user-ID and set-group-ID bits went because their owner or group is not the
// source's.
std::string owners_left_text(const Switch& s, const platform::AttributesLeft& left) {
    return counted_text(
               s, left.groups, left.groups_few,
               " 個檔案或資料夾無法保留原來的群組（搬移的使用者不是那個群組的成員，或目標"
               "的檔案系統不記錄群組），搬過去後群組和原來不同，也不給新的群組任何權限：") +
           counted_text(s, left.set_ids, left.set_ids_few,
                        " 個檔案或資料夾的擁有者或群組和原來不同，搬過去後拿掉了 set-user-ID 和 "
                        "set-group-ID 權限：");
}

// "1901 年 12 月 13 日": the local calendar day of `seconds` since 1970.
std::string day_text(int64_t seconds) {
    const platform::LocalTime t = platform::local_time(seconds);
    return std::to_string(t.year) + " 年 " + std::to_string(t.month) + " 月 " +
           std::to_string(t.day) + " 日";
}

// The dates the target's file system cannot hold, as far as the copies met them: before the
// earliest day it holds, after the latest.
std::string times_beyond_text(const platform::AttributesLeft& left) {
    std::string out;
    if (left.earliest_held) out = "早於 " + day_text(*left.earliest_held);
    if (left.latest_held) out += (out.empty() ? "晚於 " : "或晚於 ") + day_text(*left.latest_held);
    return out.empty() ? std::string("例如 2038 年以後") : out;
}

// Files whose capabilities (which root gave them) the user moving may not set, copied without
// them; and copies whose times the target's file system cannot hold, which the kernel set to
// the nearest it holds (the days it ends at named).
std::string capabilities_and_times_text(const Switch& s, const platform::AttributesLeft& left) {
    return counted_text(s, left.capabilities, left.capabilities_few,
                        " 個檔案的檔案能力（security.capability，只有系統管理員能設定）無法由搬移"
                        "的使用者設定，搬過去後沒有這些能力：") +
           counted_text(s, left.times, left.times_few,
                        " 個檔案或資料夾的時間超出目標的檔案系統能記錄的範圍（" +
                            times_beyond_text(left) +
                            "的日期），搬過去後改成了它能記錄的最接近的時間：");
}

// "a、b和c".
std::string listed(const std::vector<std::string>& parts) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i)
        out += std::string(i == 0 ? "" : i + 1 == parts.size() ? "和" : "、") + parts[i];
    return out;
}

// What the rights `r` let a user do with a folder: "讀取、寫入和進入".
std::string rights_text(uint8_t r) {
    std::vector<std::string> parts;
    if (r & platform::MAY_READ) parts.push_back("讀取");
    if (r & platform::MAY_WRITE) parts.push_back("寫入");
    if (r & platform::MAY_ENTER) parts.push_back("進入");
    return listed(parts);
}

// The rights `r` as `setfacl` writes them: "r-x".
std::string rights_letters(uint8_t r) {
    return {r & platform::MAY_READ ? 'r' : '-', r & platform::MAY_WRITE ? 'w' : '-',
            r & platform::MAY_ENTER ? 'x' : '-'};
}

// "使用者「bob」", "群組「team」的成員", "同時屬於群組「a」和「b」的成員", "其他使用者".
std::string whom_text(const Whom& w) {
    if (w.user) return "使用者" + corner_quoted(platform::user_name(*w.user));
    if (w.groups.empty()) return "其他使用者";
    std::vector<std::string> names;
    names.reserve(w.groups.size());
    for (uint32_t g : w.groups) names.push_back(corner_quoted(platform::group_name(g)));
    return std::string(names.size() > 1 ? "同時屬於" : "") + "群組" + listed(names) + "的成員";
}

std::string whom_list(const std::vector<Whom>& whom) {
    std::vector<std::string> parts;
    parts.reserve(whom.size());
    for (const Whom& w : whom) parts.push_back(whom_text(w));
    return listed(parts);
}

// Who lost rights to the moved top folder (`at`, shown), and what would give them back: the
// folder above the target that shuts them out letting them in; a file system that keeps ACLs;
// an entry of their own on the folder.
std::string access_lost_text(const AccessLost& l, const std::string& at, bool acls) {
    std::string text =
        whom_text(l.whom) + "搬過去後不能再" + rights_text(l.before & ~l.after) + at + "：";
    if (l.shut_at) {
        const std::string above =
            l.shut_at->empty() ? "目標的上層資料夾" : corner_quoted(*l.shut_at);
        return text + above + "不讓他們進入；讓他們能進入" + above + "（x 權限）就能和原來一樣。";
    }
    const std::string why = "無法只讓他們進入而不讓原位置擋在外面的人進入";
    if (!acls)
        return text + "目標的檔案系統沒有 ACL（不支援，或掛載時關閉了），" + why +
               "；搬到有 ACL 的檔案系統就能保留他們原來的權限。";
    const std::string user = l.whom.user ? platform::user_name(*l.whom.user) : "使用者名稱";
    return text + "ACL 只能按個別的使用者和群組給權限，" + why +
           "；要給回，可以為他們每個人加上使用者項目（setfacl -m u:" + user + ":" +
           rights_letters(l.before) + " " + at + "）。";
}

// Whom the moved top folder keeps out as the folders above the old place did, whom an ACL
// entry of its own keeps in, and who lost access to it, each with why.
std::string access_text(const Switch& s) {
    const TopFolderRights& a = s.access;
    const std::string at = corner_quoted(s.tgt.shown);
    if (!a.judged) {
        const std::string too_many =
            "原位置和目標的上層資料夾牽涉的使用者和群組太多，無法逐一判斷誰原本能進入，";
        return too_many + "搬過去後" + at + "只讓擁有者進入。";
    }
    std::string text;
    if (!a.kept_out.empty())
        text = "原位置的上層資料夾不讓" + whom_list(a.kept_out) + "進入，搬過去後" + at +
               "也不讓他們進入，和原來一樣";
    if (!a.kept_by_acl.empty())
        text += (text.empty() ? "搬過去後" : "；") + whom_list(a.kept_by_acl) + "由" + at +
                "的 ACL 項目保留原來的權限";
    if (!text.empty()) text += "。";
    for (const AccessLost& l : a.lost) text += access_lost_text(l, at, a.acls);
    return text;
}

// What the target's mount changes for the moved folder, where the source's did not do the
// same: a file system in memory, emptied at every restart; programs that do not run there
// (noexec); programs without their set-ID rights and capabilities (nosuid). Through the link
// at the old place as well.
std::string target_place_text(const Switch& s) {
    const auto tgt = platform::mount_of(s.tgt.native);
    if (!tgt) return {};
    const std::optional<platform::MountView>& src = s.src_mount;
    auto in_memory = [](const platform::MountView& m) {
        return m.type == "tmpfs" || m.type == "ramfs";
    };
    const std::string at = corner_quoted(s.tgt.shown);
    std::string text;
    if (in_memory(*tgt) && !(src && in_memory(*src)))
        text += at + "所在的檔案系統在記憶體裡（" + tgt->type +
                "），重新開機後就會清空，原位置的捷徑也就找不到裡面的資料。";
    if (tgt->noexec && !(src && src->noexec))
        text += at +
                "所在的位置掛載時設了 noexec，裡面的程式和指令稿搬過去後無法執行（經由原位置的"
                "捷徑也一樣）。";
    if (tgt->nosuid && !(src && src->nosuid))
        text += at +
                "所在的位置掛載時設了 nosuid，搬過去後程式的 set-user-ID、set-group-ID 權限和"
                "檔案能力（capabilities）不再生效。";
    return text;
}

// An entry (shown) marked unchangeable, as a sentence begins.
std::string marked(const std::string& shown) {
    return corner_quoted(shown) + "被標記為不可更改（immutable 或 append-only），";
}

}  // namespace

// The system's text of an error, without the path a lower layer may have put before it.
std::string os_text(const Error& e) { return platform::os_error_text(e); }

Error said(std::string msg) { return Error::other(std::move(msg)); }

std::string corner_quoted(std::string_view s) { return "「" + std::string(s) + "」"; }

std::string leftover_text(const std::string& shown) {
    return corner_quoted(shown) + "已經存在（可能是上次搬移中斷時留下的），請先確認裡面的資料。";
}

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

std::string joined(const std::vector<std::string>& paths) {
    std::string out;
    for (const std::string& p : paths) {
        if (!out.empty()) out += "、";
        out += p;
    }
    return out;
}

std::string in_use_text(const std::vector<std::string>& paths) {
    return std::string(HELD_BY_OTHERS) + joined(paths) +
           "。請先關閉那些程式；原資料夾沒有任何變動。";
}

// Why the source cannot be watched for changes (`folders`: it and the folders below it), said
// before anything is copied. Every program of the user counts against the system's limits of
// watched folders and of watching programs, so a source under the limit can still find it
// used up.
std::string unwatched_text(const Error& e, uint64_t folders) {
    const std::string nothing_done(NOTHING_DONE);
    const std::string others = "請關閉其他監看資料夾的程式，或調高這個上限後再試。";
    if (platform::ChangeWatch::is_out_of_instances(e)) {
        const auto limit = platform::ChangeWatch::instance_limit();
        return "系統可同時監看資料夾的程式數已達上限（fs.inotify.max_user_instances" +
               (limit ? " 是 " + std::to_string(*limit) : std::string()) +
               "），無法監看搬移期間的變動" + nothing_done + others;
    }
    if (!platform::ChangeWatch::is_over_limit(e))
        return "無法監看原資料夾的變動（" + os_text(e) + "）" + nothing_done;
    const std::string needed = "原資料夾含子資料夾的 " + std::to_string(folders) +
                               " 個資料夾，無法監看搬移期間的變動" + nothing_done;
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

// What the look at the source once it was set aside found changed (its relative path): it
// may have changed during the copy or the switch, and was seen at the switch.
std::string changed_at_switch(const std::string& what) {
    return "切換時發現原資料夾有變動（" + what + "）";
}

std::string placeholder_text(const std::string& shown) {
    return corner_quoted(shown) +
           "是 btrfs 快照裡代替子卷的空資料夾（快照沒有拍下那個子卷），裡面沒有東西可以搬；"
           "原資料夾沒有任何變動。";
}

std::string temporary_name_text(const std::string& shown, const Error& e, bool moving) {
    return "暫時的名稱" + corner_quoted(shown) + "太長（" + os_text(e) + "），" +
           (moving ? "切換時原資料夾要先改成這個名稱" : "複本要先用這個名稱建立") +
           std::string(NOTHING_DONE);
}

namespace {

// Where the mount a use names is mounted. A mount of another namespace (a container's own) is
// not seen at that path from here: the namespace is told by a process in it, or by the file
// that keeps it alive where none is.
std::string used_at(const platform::MountUse& use) {
    std::string point = corner_quoted(use.point);
    if (use.pid != 0) {
        point += "（行程 " + std::to_string(use.pid) + " 所在的另一個掛載命名空間）";
    } else if (!use.held_by.empty()) {
        point += "（由" + corner_quoted(use.held_by) + "保留的另一個掛載命名空間）";
    }
    return point;
}

}  // namespace

std::string mount_use_text(const std::string& shown, const platform::MountUse& use) {
    using Role = platform::MountUse::Role;
    const std::string point = used_at(use);
    std::string what;
    switch (use.role) {
        case Role::Bind:
            what = "也掛載在" + point + "（bind mount），搬走它，那裡的內容就會消失";
            break;
        case Role::Upper:
            what =
                "是掛載在" + point +
                "的 overlay 的上層資料夾（upperdir），搬走它，那個 overlay 就會失去內容、無法寫入";
            break;
        case Role::Lower:
            what = "是掛載在" + point +
                   "的 overlay 的下層資料夾（lowerdir），搬走它，那個 overlay 就會失去內容";
            break;
        case Role::Work:
            what = "是掛載在" + point +
                   "的 overlay 的工作資料夾（workdir），搬走它，那個 overlay 就無法寫入";
            break;
    }
    return corner_quoted(shown_under(shown, use.below)) + what + std::string(NOTHING_DONE);
}

std::string layer_holding_text(const std::string& shown, const platform::MountUse& use) {
    using Role = platform::MountUse::Role;
    std::string what = "在掛載在" + used_at(use) + "的 overlay 的";
    switch (use.role) {
        case Role::Upper:
        case Role::Bind:
            what += "上層資料夾（upperdir）" + corner_quoted(use.layer) +
                    "裡面，搬走它，那個 overlay 就會失去這些內容、無法寫入";
            break;
        case Role::Lower:
            what += "下層資料夾（lowerdir）" + corner_quoted(use.layer) +
                    "裡面，搬走它，那個 overlay 就會失去這些內容";
            break;
        case Role::Work:
            what += "工作資料夾（workdir）" + corner_quoted(use.layer) +
                    "裡面，搬走它，那個 overlay 就無法寫入";
            break;
    }
    return corner_quoted(shown) + what + std::string(NOTHING_DONE);
}

std::string mounted_on_text(const std::string& shown) {
    return corner_quoted(shown) + "上面掛載著另一個位置（mount），搬過去後舊的一份刪不掉" +
           std::string(NOTHING_DONE);
}

std::string mounted_during_removal_text(const std::string& shown) {
    return "刪除舊的一份時，有程式在" + corner_quoted(shown) + "上面掛載了另一個位置（mount）";
}

std::string marked_text(const std::string& shown) {
    return marked(shown) + "搬過去後舊的一份刪不掉" + std::string(NOTHING_DONE);
}

std::string old_copy_failed_text(const Switch& s, const Error& e, bool part) {
    std::string why = "舊的一份沒有刪除乾淨（" + os_text(e) + "）";
    if (auto entry = ops::unchangeable_entry(s.moving, true))
        why = marked(shown_under(s.moving_shown, relative(s.moving, *entry).value_or(""))) +
              "舊的一份沒有刪除乾淨";
    return why + both_copies(s, part);
}

std::string moved_short_of_memory_text(const Switch& s) {
    return "搬移已經完成，但記憶體不足，舊的一份沒有刪完：還沒刪除的部分保留在" +
           corner_quoted(s.moving_shown) + "，新的一份在" + corner_quoted(s.tgt.shown) +
           "；請比對兩份之後再刪除舊的一份。";
}

// A source file that is gone when the move comes to it: renamed or deleted by somebody else
// since the walk.
std::string vanished_text(const std::string& rel) {
    return changed_during_copy(rel) + "，為了不遺失資料已停止；原資料夾保持原樣。";
}

std::string source_gone_text(const std::string& shown) {
    return "原資料夾" + corner_quoted(shown) + "已經不在了";
}

std::string source_unreadable_text(const std::string& shown, const std::string& why) {
    return "原資料夾" + corner_quoted(shown) + "已經無法完整讀取（" + why + "）";
}

std::string files_gone_text(const std::vector<std::string>& few, size_t count) {
    return "原資料夾裡有 " + std::to_string(count) + " 個檔案已經不在或被換掉了：" +
           few_paths(few, count);
}

std::string copy_kept_text(const std::string& shown, bool complete, bool at_target) {
    if (!complete) return "，已經複製的檔案保留在" + corner_quoted(shown) + "，請確認裡面的資料。";
    return "，搬移前的完整複本保留在" + corner_quoted(shown) +
           (at_target ? "（原位置沒有建立捷徑）" : "") + "，請確認裡面的資料。";
}

std::string without_claim(std::string message) {
    // The endings of this file's texts, and of the mover's others, that say so.
    for (std::string_view claim : {"；原資料夾保持原樣。", "；原資料夾沒有任何變動。",
                                   "，原資料夾沒有任何變動。", "；已還原成原來的樣子。"}) {
        if (message.ends_with(claim)) {
            message.resize(message.size() - claim.size());
            return message;
        }
    }
    if (message.ends_with("。")) message.resize(message.size() - std::string_view("。").size());
    return message;
}

// Why `rel` could not be looked at, when the system ran out of something (descriptors,
// memory): the path and the system's text, since the file itself may be fine.
std::string unchecked_text(const std::string& rel, const Error& e) {
    return "無法檢查" + corner_quoted(rel) + "：" + os_text(e);
}

// A quota the copy ran into is no want of room on the disk: said so, where the check before
// the copy could not read it (a user's quota; a btrfs quota group above the subvolume's).
std::string target_error_text(const Error& e) {
    if (platform::over_quota(e)) return "目標磁碟的配額用完了（" + os_text(e) + "）";
    return os_text(e);
}

std::string folder_not_made_text(const Error& e) {
    return "無法在目標建立資料夾：" + target_error_text(e);
}

std::string target_taken_text(const std::string& shown, const std::optional<std::string>& link,
                              bool nowhere) {
    std::string text = "目標" + corner_quoted(shown) + "已經存在";
    if (link)
        text += "（是指向" + corner_quoted(*link) + "的連結" + (nowhere ? "，那裡什麼也沒有" : "") +
                "）";
    return text + "。";
}

std::string unreadable_text(const std::string& shown, const Error& e) {
    return "無法讀取" + corner_quoted(shown) + "（" + os_text(e) + "），這個檔案複製不過去" +
           std::string(NOTHING_DONE);
}

std::string too_large_text(const std::string& shown, const std::string& gb, const Error& e) {
    return corner_quoted(shown) + "有 " + gb + " GB，比目標的檔案系統能存的單一檔案還大（" +
           os_text(e) + "）" + std::string(NOTHING_DONE);
}

// The system's text may name a want of room (ext4 keeps a file's attributes in one block):
// the disk may still have plenty, so the attribute is named as what does not fit.
std::string attribute_refused_text(const std::string& shown, const platform::AttributeRefusal& r) {
    return "目標的檔案系統存不下" + corner_quoted(shown) + "的延伸屬性" + corner_quoted(r.name) +
           "（" + std::to_string(r.bytes) + " 位元組；" + os_text(r.error) + "）" +
           std::string(NOTHING_DONE);
}

std::string quota_short_text(const std::string& needed, const std::string& left) {
    return "目標磁碟的配額不夠：需要 " + needed + " GB，配額只剩 " + left + " GB。";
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

// What else the user should know of a move that went through: files split from their other
// names, subvolumes that became plain folders, extended attributes the target could not take,
// groups, capabilities and times the copy could not keep, whom the moved top folder keeps out
// and who lost access to it, what the target's mount changes, and files that might be held by a
// process nothing could look into. A file the kernel was asked about is open nowhere else; of
// another, only the processes the scan could read are known, and it misses other users' and
// those outside this PID namespace.
void add_remarks(const Switch& s, const FileList& list, const platform::HeldScan& scan,
                 const OpenFiles& open, MoveResult& result) {
    result.note += linked_files_text(s, list);
    result.note += subvolumes_text(s, list, result.kept.empty() && result.leftovers.empty());
    result.note += attributes_left_text(s.attributes_left);
    result.note += owners_left_text(s, s.attributes_left);
    result.note += capabilities_and_times_text(s, s.attributes_left);
    result.note += access_text(s);
    result.note += target_place_text(s);
    if (!open.unknown || (!scan.unreadable && !scan.namespaced)) return;
    std::vector<std::string> few;
    for (const std::string& path : open.unknown_few)
        few.push_back(shown_under(s.src.shown, relative(s.src.native, path).value_or("")));
    result.note += "有 " + std::to_string(open.unknown) +
                   " 個檔案（其他使用者的，或所在的檔案系統不支援檢查）無法確認是否正在被其他"
                   "程式使用：" +
                   few_paths(few, open.unknown) + "。";
    if (scan.namespaced)
        result.note +=
            "這個程式在自己的程序命名空間裡執行，無法檢查空間外的程式是否正在使用那些檔案。";
}

std::string copy_failed_text(std::string_view rel, const Error& e) {
    return "複製" + corner_quoted(rel) + "失敗：" + target_error_text(e);
}

}  // namespace qmk::mover
