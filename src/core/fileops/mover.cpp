// `move_out`: the phases of a move in their order (see mover.hpp and mover_steps.hpp), and the
// backend's file operations.
#include "core/fileops/mover.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "core/common/datadir.hpp"
#include "core/fileops/mover_steps.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/holders.hpp"
#include "platform/mounttable.hpp"
#include "platform/movefs.hpp"
#include "platform/remove.hpp"

namespace qmk::mover {

const FileOps& native_file_ops() {
    static const FileOps native{
        [](const std::string& path, bool follow) { return platform::stat_path(path, follow); },
        [](const std::string& path) { return platform::node_facts(path); },
        [](const std::string& path) { return platform::make_folder_new(path); },
        [](const std::string& src, const std::string& dst, platform::AttributesLeft& left,
           platform::FolderMemo* folders) {
            return platform::copy_file_new(src, dst, &left, folders);
        },
        [](std::string_view from, std::string_view to) { return platform::rename_new(from, to); },
        [](const std::string& link, const std::string& target) {
            return platform::make_folder_link(link, target);
        },
        [](std::string_view path) { return platform::remove_entry(path); },
        remove_tree_stopping,
        remove_old_copy_natively,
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
        [](const platform::HeldParent& in, std::string_view from, std::string_view to) {
            return in.rename(from, to);
        },
        [](const platform::HeldParent& in, std::string_view a, std::string_view b) {
            return in.exchange(a, b);
        },
        [](const platform::HeldParent& in, std::string_view name, const std::string& target) {
            return in.link(name, target);
        },
        [](const platform::HeldParent& in, std::string_view name) { return in.remove_link(name); },
        [](const std::string& existing, const std::string& path, platform::FolderMemo* folders) {
            return platform::link_file_new(existing, path, folders);
        },
    };
    return native;
}

namespace {

// Memory set aside before anything is written and given back when memory runs out, so that
// what puts things back (a fresh walk of the source, the copy's removal, a rollback) finds
// room: about what one more walk of the source takes, within bounds.
constexpr uint64_t RESERVE_LEAST = 64 << 10;
constexpr uint64_t RESERVE_PER_ENTRY = 384;
constexpr uint64_t RESERVE_MOST = 256ull << 20;

std::unique_ptr<char[]> reserve_for(const FileList& list) {
    const uint64_t entries = list.files.size() + list.folders.size();
    const uint64_t bytes =
        std::min(RESERVE_MOST, RESERVE_LEAST + std::min(entries, RESERVE_MOST) * RESERVE_PER_ENTRY);
    // Not written to: only the room counts.
    return std::unique_ptr<char[]>(new char[bytes]);
}

// A move that ran out of memory, saying `message`.
Error short_of_memory(std::string message) {
    return said(std::move(message)).with_code(wincode::NOT_ENOUGH_MEMORY).with_errno(ENOMEM);
}

// The move is done, but memory ran out while its old copy was removed or its remarks made:
// the note says the move is done and names whatever is left of the old copy.
void old_copy_short_of_memory(const Switch& s, MoveResult& result) {
    result.memory_ran_out = true;
    if (!s.ops->facts(s.moving)) return;
    result.note = moved_short_of_memory_text(s);
    result.kept = s.moving_shown;
    result.leftovers.assign(1, s.moving_shown);
}

// Memory that a test makes run out once the switch is over (FERROVANE_TEST_NO_MEMORY_AFTER_SWITCH
// with the test hooks on), as it may under a limit while the old copy is removed.
void test_memory_after_switch() {
    if (test_hook("FERROVANE_TEST_NO_MEMORY_AFTER_SWITCH")) throw std::bad_alloc();
}

// Where the watch sees every change of the source's disk from now on, a listing of its folders
// finds what changed between the walk and the watch (an entry added, gone or replaced; what a
// file holds is checked as it is copied), and the look at the switch need not walk the tree.
// Why the move stops, when it does.
std::optional<std::string> changed_before_the_watch(Switch& s, const FileList& list) {
    if (!watch_sees_all(s.src_mount)) return std::nullopt;
    const Relisted now = relisted(s.src.native, list);
    if (now.changed)
        return changed_during_move(*now.changed) + "，為了不遺失資料已停止；原資料夾保持原樣。";
    s.rewalk = !now.known;
    return std::nullopt;
}

// The move, whose memory running out ends the steps that wrote anything with them undone as
// after any other failure: the copy removed before the switch, rolled back during it, the old
// copy named after it. Memory that runs out before anything is written, or once more while
// things are put back, is left to the caller.
Said<MoveResult> move_steps(std::string_view source, std::string_view target, Progress& progress,
                            const std::function<Hook(uint64_t)>& hook, const StageProbe& probe,
                            const FileOps& ops) {
    Switch s;
    s.ops = &ops;
    s.src = place_of(source);
    s.tgt = place_of(target);
    auto checked = check_places(ops, s.src, s.tgt, true);
    if (!checked) return std::move(checked).error();
    // The walk the checks made is the list the move goes by.
    const FileList& list = checked->list;
    const uint64_t total = checked->total;
    progress.bytes_total.store(total, std::memory_order_relaxed);
    progress.files_total.store(list.files.size(), std::memory_order_relaxed);
    auto root_facts = ops.facts(s.src.native);
    if (!root_facts)
        return said("找不到" + corner_quoted(s.src.shown) + "：" + os_text(root_facts.error()));
    s.src_dev = root_facts->dev;
    s.src_ino = root_facts->ino;
    s.src_atime_ns = checked->root_atime_ns;
    // Every change of the switch beside the source is made in the folder held from here on.
    auto parent = platform::HeldParent::open(s.src.native);
    if (!parent)
        return said("無法開啟原資料夾所在的資料夾（" + os_text(parent.error()) +
                    "）；原資料夾沒有任何變動。");
    s.parent.emplace(std::move(*parent));
    s.src_mount = platform::mount_of(s.src.native);
    s.partial = with_suffix(s.tgt.native, PARTIAL);
    s.partial_shown = with_suffix(s.tgt.shown, PARTIAL);
    s.moving = with_suffix(s.src.native, MOVING);
    s.moving_shown = with_suffix(s.src.shown, MOVING);
    s.moving_name = s.parent->name() + std::string(MOVING);

    // Changes by anybody, from before the copy until the old copy is gone. A source the watch
    // cannot cover is refused before anything is written: a change it missed would be lost
    // with the old copy, and keeping both copies frees nothing.
    auto watch = ops.watch(s.src.native, list);
    if (!watch) return said(unwatched_text(watch.error(), list.folders.size() + 1));
    s.watch = &*watch;
    if (auto why = changed_before_the_watch(s, list)) return said(std::move(*why));

    MoveResult result;
    s.reserve = reserve_for(list);
    // Steps before the switch: any failure removes the partial folder, which this run made.
    clear_leftover_partial(ops, s.partial);
    const uint64_t copy_start = platform::monotonic_ns();
    progress.phase.store(1, std::memory_order_relaxed);
    Status parents = platform::create_dirs(parent_of(s.partial));
    Status made = parents ? ops.create(s.partial) : parents;
    if (!made) return said(folder_not_made_text(made.error()));
    auto fail_before_switch = [&](std::string msg) -> Said<MoveResult> {
        return said(with_copy_removed(s, list, std::move(msg)));
    };
    // On Linux neither an open file nor a process working inside stops a rename: a holder is
    // looked for instead, by the scan and, for the files, by the kernel, once nothing of this
    // run has a file of the source open (the copy is checked), while the copy is written out.
    platform::HeldScan scan;
    OpenFiles open;
    const auto look_for_holders = [&] {
        scan = scan_held_at_once();
        open = open_elsewhere(list.files, s.src.native, s.src.native);
    };
    try {
        if (auto bad =
                make_checked_copy(s, list, progress, hook, copy_start, look_for_holders, result))
            return fail_before_switch(std::move(*bad));
        s.checked = true;

        progress.phase.store(3, std::memory_order_relaxed);
        add_held(scan.keys, open);
        if (auto held = in_use_entries(s.src.native, list, s.src.shown, scan.keys); !held.empty())
            return fail_before_switch(in_use_text(held));
    } catch (const std::bad_alloc&) {
        s.reserve.reset();
        return short_of_memory(
            with_copy_removed(s, list, std::string(NO_MEMORY) + "；原資料夾沒有任何變動。"));
    }
    try {
        if (auto failed = switch_over(s, list, root_facts->mtime_ns, probe)) return said(*failed);
    } catch (const std::bad_alloc&) {
        s.reserve.reset();
        return short_of_memory(undo_switch(s, list, std::string(NO_MEMORY)));
    }
    // The switch is over: its descriptor goes back before the old copy is removed.
    s.parent.reset();

    result.from = s.src.shown;
    result.to = s.tgt.shown;
    result.bytes = total;
    result.files = list.files.size();
    progress.phase.store(4, std::memory_order_relaxed);
    try {
        test_memory_after_switch();
        drop_old_copy(s, list, root_facts->mtime_ns, result);
        add_remarks(s, list, scan, open, result);
    } catch (const std::bad_alloc&) {
        s.reserve.reset();
        try {
            old_copy_short_of_memory(s, result);
        } catch (const std::bad_alloc&) {
            // the move stands all the same; only the old copy is not named
        }
    }
    progress.phase.store(5, std::memory_order_relaxed);
    return result;
}

}  // namespace

Said<MoveResult> move_out(std::string_view source, std::string_view target, Progress& progress,
                          const std::function<Hook(uint64_t)>& hook, const StageProbe& probe,
                          const FileOps& ops) {
    try {
        // Made while memory is there: what a move returns that ran out of it where nothing
        // was written yet, or again while it put things back.
        Error no_memory = short_of_memory(std::string(NO_MEMORY) + "。");
        try {
            return move_steps(source, target, progress, hook, probe, ops);
        } catch (const std::bad_alloc&) {
            return no_memory;
        }
    } catch (const std::bad_alloc&) {
        return Error().with_code(wincode::NOT_ENOUGH_MEMORY).with_errno(ENOMEM);
    }
}

bool ran_out_of_memory(const Error& e) {
    return e.code == wincode::NOT_ENOUGH_MEMORY && e.sys_errno == ENOMEM;
}

}  // namespace qmk::mover
