// The switch: the source renamed aside, the copy given the target name, the link made at the
// source path and read back; and the rollback when any of it fails.
#include "core/fileops/mover_steps.hpp"
#include "platform/fs.hpp"

namespace qmk::mover {

namespace {

constexpr std::string_view RESTORED = "；已還原成原來的樣子。";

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

}  // namespace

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

Status make_junction(const std::string& link, const std::string& target, const FileOps& ops) {
    if (target.empty()) return Error::invalid_input("empty target");
    auto abs = platform::absolute_path(target);
    if (!abs) return std::move(abs).error();
    return ops.link(link, *abs);
}

}  // namespace qmk::mover
