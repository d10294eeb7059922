// The removal of the old copy once the switch stands: only while nobody holds it and nothing
// in it changed; only what the walk listed, each file under a lease held across the unlinks
// of all its names, at once as the delete engine removes a tree; stopped everywhere by a
// file somebody holds or opens, an entry the walk did not list, or a change seen while it
// goes. A file of another user, which no lease can be had on, stays alone: that user's
// processes are not to be seen, and one of them may hold it.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/crew.hpp"
#include "core/fileops/mover_steps.hpp"
#include "core/fileops/ops.hpp"
#include "core/tree/pathstyle.hpp"
#include "platform/fs.hpp"
#include "platform/movefs.hpp"
#include "platform/remove.hpp"

namespace qmk::mover {

namespace {

// The backend's removal, asking `stop` before each run of entries and each folder it removes,
// on one thread at a time (what it reads, a watch, is no thread's own); once that answers
// true, or the removal stops itself, the rest stays: every thread stops at its next entry.
class StoppableRemover : public platform::Remover {
  public:
    explicit StoppableRemover(const std::function<bool()>& stop,
                              platform::Unlink how = platform::Unlink::Plain)
        : Remover(how), stop_(stop) {}

    void remove_entries(const platform::RemovalTree& tree, const Result<platform::HeldFolder>& dir,
                        const platform::TreeListing& listing, size_t first, size_t last,
                        const platform::RemovalTree::Proceed& proceed,
                        const platform::RemovalTree::Done& done) override {
        (void)asked();
        Remover::remove_entries(
            tree, dir, listing, first, last,
            [&](size_t entry) { return !stopped() && proceed(entry); },
            [&](size_t entry, const Status& outcome) {
                met(tree, listing, entry, outcome);
                done(entry, outcome);
            });
    }
    void remove_names(const platform::RemovalTree& tree, std::span<const platform::NameIn> names,
                      const platform::TreeListing& listing,
                      const platform::RemovalTree::Proceed& proceed,
                      const platform::RemovalTree::Done& done) override {
        (void)asked();
        Remover::remove_names(
            tree, names, listing, [&](size_t entry) { return !stopped() && proceed(entry); },
            [&](size_t entry, const Status& outcome) {
                met(tree, listing, entry, outcome);
                done(entry, outcome);
            });
    }
    Status remove_folder(const platform::RemovalTree& tree, const platform::TreeListing& listing,
                         uint32_t folder, platform::Descent& descent) override {
        if (asked()) return Error::cancelled("stopped: the folder changed");
        return Remover::remove_folder(tree, listing, folder, descent);
    }

    // Set once the removal stops, for a caller that cancels with it.
    const std::atomic<bool>& stopped_flag() const { return stopped_; }

  protected:
    // Stops every removal from now on.
    void stop() { stopped_.store(true, std::memory_order_relaxed); }
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
    // What an entry's removal came to; called on any thread.
    virtual void met(const platform::RemovalTree&, const platform::TreeListing&, size_t,
                     const Status&) {}

  private:
    // Whether the removal stops, `stop` asked unless it stopped already.
    bool asked() {
        if (stopped()) return true;
        std::lock_guard one(asking_);
        if (!stopped() && stop_()) stop();
        return stopped();
    }

    const std::function<bool()>& stop_;
    std::atomic<bool> stopped_{false};
    std::mutex asking_;
};

// The old copy's removal: only the entries the walk listed (by relative path and file
// number), each file under a lease; the first entry that stops it is kept by what it met.
// The delete engine lists on its own thread and removes entries at once on its crew.
class OldCopyRemover : public StoppableRemover {
  public:
    OldCopyRemover(const Seen& walk, const std::function<bool()>& stop)
        : StoppableRemover(stop, platform::Unlink::Leased), walk_(walk) {}

    Status list(const platform::RemovalTree& tree, platform::TreeListing& listing, uint32_t folder,
                platform::Descent& descent) override {
        const size_t folders = listing.folders.size();
        const size_t entries = listing.entries.size();
        Status s = Remover::list(tree, listing, folder, descent);
        // Relative paths below this folder's, its own found once.
        const pathstyle::Style style = pathstyle::of_root(tree.root());
        std::string here;
        if (folder != 0) {
            const std::string path = tree.folder_path(listing, folder);
            here = relative(tree.root(), path).value_or(path);
        }
        for (size_t f = folders; f < listing.folders.size(); ++f) {
            const std::string rel = pathstyle::join(style, here, listing.folders[f].name);
            expect(rel, listing.folders[f].ino, nullptr);
        }
        for (size_t e = entries; e < listing.entries.size(); ++e) {
            const platform::ListedEntry& le = listing.entries[e];
            const std::string rel = pathstyle::join(style, here, le.name);
            // Anything but a file (a link, a mount) the walk never took.
            if (le.kind != platform::EntryKind::File) {
                keep(&OldCopyRemoval::changed, rel);
            } else {
                expect(rel, le.ino, &le);
            }
        }
        return s;
    }
    Status remove_folder(const platform::RemovalTree& tree, const platform::TreeListing& listing,
                         uint32_t folder, platform::Descent& descent) override {
        Status s = StoppableRemover::remove_folder(tree, listing, folder, descent);
        if (s) removed_.fetch_add(1, std::memory_order_relaxed);
        // A folder that failed by itself keeps the folders above it as well.
        if (!s && s.error().code != wincode::DIR_NOT_EMPTY &&
            s.error().kind != ErrorKind::Cancelled)
            failed_.store(true, std::memory_order_relaxed);
        // Emptied of everything listed, yet not empty: an entry came in meanwhile.
        if (!s && s.error().code == wincode::DIR_NOT_EMPTY &&
            !failed_.load(std::memory_order_relaxed))
            keep(&OldCopyRemoval::changed, below(tree, tree.folder_path(listing, folder)));
        return s;
    }

    // What the removal met, once it is over.
    OldCopyRemoval found(Status status) {
        std::lock_guard hold(lock_);
        OldCopyRemoval out = std::move(found_);
        out.status = std::move(status);
        out.removed = removed_.load();
        return out;
    }
    size_t removed() const { return removed_.load(); }

  private:
    // A folder (`file` null) or a file the removal listed at `rel`: only one the walk listed
    // as such, with the same file number, may go; a file only as the walk saw it, by its
    // modification time and size where the listing gives them.
    void expect(const std::string& rel, uint64_t ino, const platform::ListedEntry* file) {
        if (stopped()) return;
        auto it = walk_.find(file ? rel : rel + "/");
        bool same = it != walk_.end() && std::get<1>(it->second) == ino;
        if (same && file && file->mtime_ns != 0)
            same =
                std::get<0>(it->second) == file->size && std::get<2>(it->second) == file->mtime_ns;
        if (!same) keep(&OldCopyRemoval::changed, rel);
    }
    void met(const platform::RemovalTree& tree, const platform::TreeListing& listing, size_t entry,
             const Status& outcome) override {
        if (outcome) {
            removed_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const Error& e = outcome.error();
        if (platform::is_not_leased(e)) {
            not_leased(below(tree, tree.entry_path(listing, entry)));
            return;
        }
        std::string OldCopyRemoval::*what = nullptr;
        switch (e.code) {
            case wincode::SHARING_VIOLATION:
                what = &OldCopyRemoval::held;
                break;
            case wincode::LOCK_VIOLATION:
                what = &OldCopyRemoval::reached;
                break;
            case wincode::FILE_NOT_FOUND:
            case wincode::PATH_NOT_FOUND:
                what = &OldCopyRemoval::changed;
                break;
            default:
                if (e.kind != ErrorKind::Cancelled) failed_.store(true, std::memory_order_relaxed);
                return;
        }
        keep(what, below(tree, tree.entry_path(listing, entry)));
    }
    // `path` of the tree relative to it.
    static std::string below(const platform::RemovalTree& tree, const std::string& path) {
        return relative(tree.root(), path).value_or(path);
    }
    // A file of another user (`rel`, relative to the tree) stays, and its folders with it; the
    // removal goes on. The first five by name are kept for the note, so that it names the same
    // ones whatever thread came to each first.
    void not_leased(const std::string& rel) {
        failed_.store(true, std::memory_order_relaxed);
        std::lock_guard hold(lock_);
        std::vector<std::string>& few = found_.not_leased;
        ++found_.not_leased_count;
        few.insert(std::upper_bound(few.begin(), few.end(), rel), rel);
        if (few.size() > 5) few.pop_back();
    }
    // Keeps the first path met of a kind (relative to the tree) and stops the removal.
    void keep(std::string OldCopyRemoval::*what, const std::string& rel) {
        {
            std::lock_guard hold(lock_);
            std::string& first = found_.*what;
            if (first.empty()) first = rel;
        }
        stop();
    }

    const Seen& walk_;
    std::mutex lock_;  // found_
    OldCopyRemoval found_;
    std::atomic<size_t> removed_{0};
    std::atomic<bool> failed_{false};  // an entry stays, not removed: its folder stays not empty
};

// The old copy after its removal stopped: `why` it stopped, then where what is left is (all
// of it when `removed` is 0), or that nothing is left.
void kept_old_copy(const Switch& s, const std::string& why, size_t removed, MoveResult& result) {
    result.leftovers.clear();
    if (!s.ops->facts(s.moving)) {
        // Between the last look and the last removal: nothing is left to keep.
        result.note = why + "，但舊的一份已經刪除，那個變動可能沒有留下來。";
        return;
    }
    result.note = why + both_copies(s, removed != 0);
    result.kept = s.moving_shown;
    result.leftovers.push_back(s.moving_shown);
}

// The delete engine's report as one status: its first failure, if any; a root that was not
// there (nothing removed, nothing failed) is one too.
Status status_of(const ops::DeleteReport& r, const std::string& path, size_t removed) {
    if (r.failed == 0 && (r.deleted_files != 0 || removed != 0)) return {};
    if (r.first_error) return *r.first_error;
    const std::string where = r.first_failure.value_or(path);
    if (r.refused) return Error::io(where + ": " + *r.refused);
    if (r.failed == 0) return Error::io(where + ": not found").with_code(wincode::FILE_NOT_FOUND);
    return Error::io(where + ": not removed");
}

}  // namespace

Status remove_tree_stopping(std::string_view path, const std::function<bool()>& stop) {
    if (!stop) return platform::remove_tree(path);
    StoppableRemover remover(stop);
    return platform::remove_tree(path, remover);
}

OldCopyRemoval remove_old_copy_natively(const std::string& path, const FileList& list,
                                        const std::string& walked,
                                        const std::function<bool()>& stop, bool unchanged,
                                        platform::HeldLeases* leases) {
    // Walked afresh on the pool (unless the caller found it unchanged a moment ago): while the
    // old copy is still what the walk before the copy found, every fact alike, that walk is the
    // removal's listing, and only what it lists goes, each entry as listed. Otherwise the tree
    // is listed one folder after the other and each entry compared with the walk as it is
    // listed: the first that differs stops it.
    std::optional<platform::TreeListing> listed;
    if (unchanged) {
        listed = removal_listing(walked, list);
    } else if (auto now = walk_at_once(path); now && !first_difference(list, walked, *now, path)) {
        listed = removal_listing(path, *now);
    }
    // A file opened since its lease was kept (the opener waits for it) keeps the whole old
    // copy, before anything goes.
    const std::vector<std::pair<uint64_t, uint64_t>> opened =
        leases ? leases->disturbed() : std::vector<std::pair<uint64_t, uint64_t>>();
    if (!opened.empty())
        for (const FileEntry& f : list.files)
            if (std::binary_search(opened.begin(), opened.end(), std::pair(f.dev, f.ino))) {
                // Nothing goes: the opener has the file at once.
                leases->release();
                OldCopyRemoval kept;
                kept.held = relative(walked, f.path).value_or(f.path);
                kept.status =
                    Error::io(f.path + ": open elsewhere").with_code(wincode::SHARING_VIOLATION);
                return kept;
            }
    const Seen walk = listed ? Seen() : seen_of(list, walked, true);
    OldCopyRemover remover(walk, stop);
    remover.take_leases(leases);
    const ops::DeleteReport r =
        listed
            ? ops::delete_listed_tree(
                  path, std::move(*listed), remover.stopped_flag(), [](uint64_t) {}, remover)
            : ops::delete_tree(
                  path, remover.stopped_flag(), [](uint64_t) {}, [](const ops::Step&) {}, remover);
    // The leases of the files it did not come to, for nobody to wait for.
    if (leases) leases->release();
    return remover.found(status_of(r, path, remover.removed()));
}

namespace {

// Files of another user the removal kept (`gone.not_leased`), as the note names them.
std::string not_leased_text(const Switch& s, const OldCopyRemoval& gone) {
    std::string names;
    for (const std::string& rel : gone.not_leased)
        names += (names.empty() ? "" : "、") + corner_quoted(shown_under(s.moving_shown, rel));
    if (gone.not_leased_count == 1)
        return names + "是其他使用者的檔案，無法確認那位使用者的程式沒有在使用它，所以沒有刪除";
    if (gone.not_leased_count > gone.not_leased.size()) names += "等";
    return "有 " + std::to_string(gone.not_leased_count) + " 個其他使用者的檔案（" + names +
           "）無法確認那些使用者的程式沒有在使用，所以沒有刪除";
}

// The first folder of the old copy (the top, then the folders as walked, each after its
// parent) that is a mount point now: something mounted over it while it was removed, which
// stops the removal there, as an entry it did not list or a folder it may not remove.
std::optional<std::string> mounted_over(const Switch& s, const FileList& list) {
    if (platform::is_mount_point(s.moving)) return std::string();
    for (const FolderEntry& f : list.folders) {
        auto rel = relative(s.src.native, f.path);
        if (rel && platform::is_mount_point(join(s.moving, *rel))) return rel;
    }
    return std::nullopt;
}

// Every cause the removal of the old copy met, in the user's words, one after the other: a
// file somebody holds, a file opened as it went, a mount made over a folder of it, an entry
// changed (or, when none of these, a change the watch saw), files of other users kept. Empty
// when it met none.
std::string causes_met(const Switch& s, const FileList& list, const OldCopyRemoval& gone,
                       platform::ChangeWatch& watch) {
    std::vector<std::string> causes;
    if (!gone.held.empty())
        causes.push_back("有程式正在使用" + corner_quoted(shown_under(s.moving_shown, gone.held)));
    if (!gone.reached.empty())
        causes.push_back("有程式在" + corner_quoted(shown_under(s.moving_shown, gone.reached)) +
                         "刪除時打開了它，寫進它的內容可能不在任何一份裡");
    // What the removal met at a mount (a listed entry that is no file, a folder it may not
    // remove, or the top refused) is that mount, not a change of the source.
    const bool stopped = !gone.status || !gone.changed.empty();
    if (auto over = stopped ? mounted_over(s, list) : std::nullopt) {
        causes.push_back(mounted_during_removal_text(shown_under(s.moving_shown, *over)));
    } else if (!gone.changed.empty()) {
        causes.push_back(changed_during_move(gone.changed));
    } else if (causes.empty()) {
        if (auto what = watch.changed(false)) causes.push_back(changed_during_move(*what));
    }
    if (gone.not_leased_count != 0) causes.push_back(not_leased_text(s, gone));
    std::string text;
    for (const std::string& cause : causes) text += (text.empty() ? "" : "；") + cause;
    return text;
}

// Deletes the old copy, which nobody held and nothing changed a moment ago (see
// `FileOps::remove_old_copy`; `unchanged`: as the watch, which sees every change, tells); once
// a file held or opened, an entry not listed or a change seen stops it, the rest stays, and so
// do files of other users: the note says why and where both copies are.
void delete_old_copy(Switch& s, const FileList& list, bool unchanged, MoveResult& result) {
    // Asked before each entry goes; the deletion's own removals are no change.
    platform::ChangeWatch& watch = *s.watch;
    const std::function<bool()> stop = [&watch] { return watch.changed(false).has_value(); };
    OldCopyRemoval gone =
        s.ops->remove_old_copy(s.moving, list, s.src.native, stop, unchanged, &s.leases);
    // A second attempt when it failed of itself: entries busy a moment ago may be free now.
    if (!gone.status && gone.held.empty() && gone.reached.empty() && gone.changed.empty() &&
        gone.not_leased_count == 0 && !stop()) {
        const size_t removed = gone.removed;
        gone = s.ops->remove_old_copy(s.moving, list, s.src.native, stop, false, &s.leases);
        gone.removed += removed;
    }
    // What it left is nobody's to wait for.
    s.leases.release();
    const std::string cause = causes_met(s, list, gone, watch);
    if (!cause.empty()) return kept_old_copy(s, cause, gone.removed, result);
    if (gone.status) return;
    result.leftovers = left_behind(s.moving);
    result.note = old_copy_failed_text(s, gone.status.error(), gone.removed != 0);
}

}  // namespace

// On a disk of this machine. The layers of an overlay change beneath its folders unseen, and
// the other clients of a file system shared over the network (or served by a program) change
// it unseen.
bool watch_sees_all(const std::optional<platform::MountView>& m) {
    static constexpr std::string_view LOCAL[] = {"ext2", "ext3",  "ext4",  "xfs", "btrfs",
                                                 "f2fs", "tmpfs", "ramfs", "jfs", "bcachefs"};
    return m && std::find(std::begin(LOCAL), std::end(LOCAL), m->type) != std::end(LOCAL);
}

// The old copy goes last, unless the new names may not be on disk yet (the folders that hold
// the target and the link, flushed while the old copy is looked at), a process holds something
// in it, something in it changed, or changes to it could not be watched: then it stays under
// its moving name and the note says why and where both copies are.
void drop_old_copy(Switch& s, const FileList& list, int64_t root_mtime_ns, MoveResult& result) {
    Status durable;
    std::optional<Unsafe> why;
    // Found unchanged at the switch: where the watch sees every change since, what it says is
    // enough, and the tree is not walked once more before the removal, nor by it.
    const bool watched = watch_sees_all(s.src_mount);
    // The flushes on a thread of their own where the limits leave room for one.
    crew::Crew flushing("qmk-flush", 2);
    flushing.start([&] {
        durable = platform::flush_folder(parent_of(s.tgt.native));
        if (durable) durable = platform::flush_folder(parent_of(s.src.native));
    });
    why = unsafe_to_drop(*s.ops, list, s.src.native, root_mtime_ns, s.moving, s.watch, !watched,
                         &s.leases);
    flushing.finish();
    if (!durable) s.leases.release();
    if (!durable) {
        result.note =
            "新位置還沒確定寫入磁碟（" + os_text(durable.error()) + "）" + both_copies(s, false);
    } else if (why) {
        std::string who;
        for (const std::string& p : shown_all(s.moving_shown, why->held))
            who += (who.empty() ? "" : "、") + corner_quoted(p);
        result.note = why->held.empty() ? changed_during_move(why->changed) + both_copies(s, false)
                                        : "有程式正在使用" + who + both_copies(s, false);
    } else {
        return delete_old_copy(s, list, watched, result);
    }
    result.kept = s.moving_shown;
    result.leftovers.push_back(s.moving_shown);
}

std::vector<std::string> remove_tree(const std::string& folder, const FileOps& ops) {
    if (ops.remove_tree(folder, nullptr)) return {};
    // A second attempt: entries that were busy a moment ago may be free now.
    if (ops.remove_tree(folder, nullptr)) return {};
    return left_behind(folder);
}

std::vector<std::string> left_behind(const std::string& folder) {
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

}  // namespace qmk::mover
