// The switch: the copy given the target name, a link to it made beside the source and
// exchanged with the source in one step (or, where the file system cannot, the source renamed
// aside and the link made at its path), the link read back; and the rollback when any of it
// fails, back the way it came. Every change beside the source is made by name in the folder
// that holds it, held since the first check.
#include <set>

#include "core/fileops/mover_steps.hpp"
#include "platform/fs.hpp"

namespace qmk::mover {

namespace {

constexpr std::string_view RESTORED = "；已還原成原來的樣子。";

// What a fresh look finds of the source against its walk: nothing while it is whole (every
// file of the walk is still in it, the same file, whatever its name there now); else what
// became of it, for the user.
std::optional<std::string> not_whole(const Switch& s, const FileList& list) {
    auto here = s.ops->facts(s.src.native);
    if (!here && here.error().is_not_found()) return source_gone_text(s.src.shown);
    if (!here) return source_unreadable_text(s.src.shown, os_text(here.error()));
    if (here->kind != platform::NodeKind::Folder && here->kind != platform::NodeKind::MountPoint)
        return source_gone_text(s.src.shown);
    auto now = walk(s.src.native);
    if (!now) return source_unreadable_text(s.src.shown, now.error().message);
    std::set<std::pair<uint64_t, uint64_t>> there;
    for (const FileEntry& f : now->files) there.insert({f.dev, f.ino});
    std::vector<std::string> few;
    size_t gone = 0;
    for (const FileEntry& f : list.files) {
        if (there.count({f.dev, f.ino})) continue;
        if (++gone <= 3) few.push_back(f.path);
    }
    if (!gone) return std::nullopt;
    return files_gone_text(few, gone);
}

// The copy of this run: where it is now, as handed to the system and as shown.
const std::string& copy_path(const Switch& s) { return s.target_made ? s.tgt.native : s.partial; }
const std::string& copy_shown(const Switch& s) {
    return s.target_made ? s.tgt.shown : s.partial_shown;
}

// A copy kept beside a source no longer whole: `message` (without its words that the source
// is as it was), what became of the source, where the copy is. The copy may hold the only
// copy of what the source lost: a partial folder loses its mark, so that no later run takes
// it for a leftover of its own.
std::string copy_kept(const Switch& s, std::string message, const std::string& what) {
    if (!s.target_made) (void)s.ops->remove(join(s.partial, MARK_NAME));
    return without_claim(std::move(message)) + "；" + what +
           copy_kept_text(copy_shown(s), s.checked, s.target_made);
}

// The source back at its path, the way it went: the two names exchanged again, or the link
// removed and the source renamed back; then this run's link under the moving name removed.
// The error of the step that failed (nothing more is done after it).
Status put_back(Switch& s) {
    const FileOps& ops = *s.ops;
    const platform::HeldParent& in = *s.parent;
    if (s.exchanged || s.link_made) {
        // What stands at the source path must still be this run's link.
        auto here = in.facts(in.name());
        if (here && here->kind != platform::NodeKind::Link)
            return Error::io("原位置已經不是這次建立的捷徑").with_code(wincode::ALREADY_EXISTS);
    }
    if (s.exchanged) {
        Status back = ops.exchange_in(in, s.moving_name, in.name());
        if (!back) return back;
        s.exchanged = false;
        s.link_made = false;
        s.link_waiting = true;
    }
    if (s.link_made) {
        Status gone = ops.unlink_in(in, in.name());
        if (!gone) return gone;
        s.link_made = false;
    }
    if (s.aside) {
        Status back = ops.rename_in(in, s.moving_name, in.name());
        if (!back) return back;
        s.aside = false;
    }
    if (s.link_waiting) {
        Status gone = ops.unlink_in(in, s.moving_name);
        if (!gone) return gone;
        s.link_waiting = false;
    }
    return {};
}

// Puts the source back after a failed switch. Each step runs only when the one before it
// succeeded: once anything fails, nothing more is deleted and the message says where the
// data is. The copy goes only while the source is whole.
std::string rollback(Switch& s, const FileList& list, const std::string& message) {
    // The old copy stays the source: nobody is to wait for a lease on its files.
    s.leases.release();
    Status back = put_back(s);
    if (!back) {
        if (s.aside || s.exchanged)
            return message + "；還原失敗（" + os_text(back.error()) + "），原資料完整保存在" +
                   corner_quoted(s.moving_shown) + "。";
        // Only this run's link under the moving name stayed: the source is back.
        return message + "；原資料夾已還原，但暫時的捷徑" + corner_quoted(s.moving_shown) +
               "沒有刪除（" + os_text(back.error()) + "），複本" + corner_quoted(copy_shown(s)) +
               "也還在。";
    }
    if (auto what = not_whole(s, list)) return copy_kept(s, message, *what);
    std::vector<std::string> left;
    if (s.target_made || s.ops->facts(s.partial)) left = remove_tree(copy_path(s), *s.ops);
    if (!left.empty())
        return message + "；原資料夾已還原，但複本沒有刪除乾淨（" + left.front() + "）。";
    return message + std::string(RESTORED);
}

// The source did not take its new place (the exchange, or the rename aside, failed); only
// this run's link under the moving name stands beside it, and goes. Why, for the user.
std::string not_switched(Switch& s, const FileList& list, const Error& e) {
    if (s.link_waiting && s.ops->unlink_in(*s.parent, s.moving_name)) s.link_waiting = false;
    std::string why;
    if (e.is_not_found()) {
        why = "無法切換（" + os_text(e) + "）；原資料夾沒有任何變動。";
    } else if (!platform::is_held_failure(e)) {
        // Only a holder's failure is "in use": anything else says its own cause.
        why = e.code == wincode::NOT_SAME_DEVICE
                  // A file system that renames no such folder in place: an overlay renames a
                  // folder that its lower layer holds only when it may record the new name
                  // (redirect_dir).
                  ? "原資料夾所在的檔案系統不能替它改名（" + os_text(e) +
                        "），無法切換；原資料夾沒有任何變動。"
                  : "無法切換原資料夾（" + os_text(e) + "）；原資料夾沒有任何變動。";
    } else if (auto held = in_use_files(list.files); !held.empty()) {
        why = in_use_text(held);
    } else {
        why = "原資料夾正在被使用，無法切換（" + os_text(e) +
              "）。請關閉使用它的程式後再試；原資料夾沒有任何變動。";
    }
    return with_copy_removed(s, list, std::move(why));
}

// Where everything is when the source, changed during the switch, could not go back.
std::string not_put_back(const Switch& s, const std::string& cause, const Error& e) {
    std::string m = cause + "；放回原位失敗（" + os_text(e) + "）：";
    m += s.ops->facts(s.moving) ? "原資料夾留在" + corner_quoted(s.moving_shown)
                                : source_gone_text(s.moving_shown);
    m += "，搬移前的完整複本在" + corner_quoted(s.tgt.shown);
    if (s.exchanged || s.link_made) m += "，原位置" + corner_quoted(s.src.shown) + "是指向它的捷徑";
    return m + "。";
}

// The source takes its moving name and the link its place: in one exchange where the file
// system allows it, else (the waiting link gone again) the source is renamed aside and the
// link made at its path. The link gets the source's owner and group (`HeldParent::own_like`):
// root's link in a folder everybody writes in, sticky as /tmp is, would leave the folder's
// owner unable to rename or remove what stands at its own path. A message when it did not
// happen.
std::optional<std::string> source_aside(Switch& s, const FileList& list, const std::string& link,
                                        const std::function<void(Stage)>& stage) {
    const FileOps& ops = *s.ops;
    const platform::HeldParent& in = *s.parent;
    // Where no exchange can be (Windows), the old steps alone, with no link made in vain.
    Status swapped = Error::unsupported("no exchange here");
    if (in.may_exchange()) {
        Status linked = ops.link_in(in, s.moving_name, link);
        if (linked) s.link_waiting = true;
        // The link is the source's owner's before it takes the source's name.
        if (linked) linked = in.own_like(s.moving_name, in.name());
        if (!linked)
            return rollback(s, list, "無法在原位置建立捷徑（" + os_text(linked.error()) + "）");
        stage(Stage::LinkWaiting);
        swapped = ops.exchange_in(in, in.name(), s.moving_name);
    }
    if (swapped) {
        s.link_waiting = false;
        s.exchanged = true;
        s.link_made = true;
        return std::nullopt;
    }
    if (swapped.error().kind != ErrorKind::Unsupported)
        return not_switched(s, list, swapped.error());
    if (s.link_waiting) {
        Status gone = ops.unlink_in(in, s.moving_name);
        if (!gone)
            return rollback(s, list, "無法在原位置建立捷徑（" + os_text(gone.error()) + "）");
        s.link_waiting = false;
    }
    Status aside = ops.rename_in(in, in.name(), s.moving_name);
    if (!aside) return not_switched(s, list, aside.error());
    s.aside = true;
    return std::nullopt;
}

}  // namespace

std::string with_copy_removed(const Switch& s, const FileList& list, std::string message) {
    if (auto what = not_whole(s, list)) return copy_kept(s, std::move(message), *what);
    if (remove_tree(copy_path(s), *s.ops).empty()) return message;
    if (!message.ends_with("。")) message += "。";
    if (s.target_made)
        return message + "複本" + corner_quoted(s.tgt.shown) +
               "沒有刪除乾淨，請確認裡面的資料後自行刪除。";
    message += "暫存的複本" + corner_quoted(s.partial_shown) + "沒有刪除乾淨";
    message += is_marked_partial(*s.ops, s.partial) ? "，下次搬移時會先刪除它。"
                                                    : "，請確認裡面的資料後自行刪除。";
    return message;
}

// The switch. A message when it did not happen: everything is then as it was, or the message
// says where the data is.
std::optional<std::string> switch_over(Switch& s, const FileList& list, int64_t root_mtime_ns,
                                       const StageProbe& probe) {
    auto stage = [&](Stage st) {
        if (probe) probe(st);
    };
    const FileOps& ops = *s.ops;
    stage(Stage::BeforeSwitch);
    // The copy takes its name first: from here on a complete copy stands at the target, and
    // the source path never goes missing.
    Status named = ops.rename(s.partial, s.tgt.native);
    if (!named) return rollback(s, list, "無法完成目標資料夾（" + os_text(named.error()) + "）");
    s.target_made = true;
    stage(Stage::TargetRenamed);
    auto link = platform::absolute_path(s.tgt.native);
    if (!link) return rollback(s, list, "無法在原位置建立捷徑（" + os_text(link.error()) + "）");
    // The folder held must still be the one the source path names, and the source in it the
    // folder that was copied, right before anything beside it changes.
    if (Status here = s.parent->still_holds(s.src_dev, s.src_ino); !here) {
        if (here.error().is_not_found()) return not_switched(s, list, here.error());
        return rollback(
            s, list,
            "原資料夾所在的位置在切換前有變動（" + os_text(here.error()) + "），為了安全沒有切換");
    }
    if (auto failed = source_aside(s, list, *link, stage)) return failed;
    stage(Stage::SourceRenamed);
    // A process that came in after the first look, or a file written during the copy, would
    // lose what it writes with the old copy: the source goes back.
    if (auto why = unsafe_to_drop(ops, list, s.src.native, root_mtime_ns, s.moving, s.watch,
                                  s.rewalk, &s.leases)) {
        const bool held = !why->held.empty();
        const std::string cause =
            held ? std::string(HELD_BY_OTHERS) + joined(shown_all(s.moving_shown, why->held))
                 : changed_at_switch(why->changed);
        if (Status back = put_back(s); !back) return not_put_back(s, cause, back.error());
        if (held) return with_copy_removed(s, list, in_use_text(shown_all(s.src.shown, why->held)));
        return with_copy_removed(
            s, list,
            changed_at_switch(why->changed) + "，為了不遺失資料已停止；原資料夾保持原樣。");
    }
    if (!s.link_made) {
        Status linked = ops.link_in(*s.parent, s.parent->name(), *link);
        if (linked) s.link_made = true;
        // The source's owner's, as an exchanged link is.
        if (linked) linked = s.parent->own_like(s.parent->name(), s.moving_name);
        if (!linked)
            return rollback(s, list, "無法在原位置建立捷徑（" + os_text(linked.error()) + "）");
    }
    stage(Stage::LinkMade);
    if (entry_count(s.src.native) != entry_count(s.tgt.native))
        return rollback(s, list, "捷徑建立後讀不到內容");
    return std::nullopt;
}

std::string undo_switch(Switch& s, const FileList& list, const std::string& message) {
    return rollback(s, list, message);
}

Status make_junction(const std::string& link, const std::string& target, const FileOps& ops) {
    if (target.empty()) return Error::invalid_input("empty target");
    auto abs = platform::absolute_path(target);
    if (!abs) return std::move(abs).error();
    return ops.link(link, *abs);
}

}  // namespace qmk::mover
