// The removal of the old copy once the switch stands: only while nobody holds it and nothing
// in it changed; only what the walk listed, each file under a lease held across its own
// unlink; stopped by a file somebody holds or opens, an entry the walk did not list, or a
// change seen while it goes.
#include "core/fileops/mover_steps.hpp"
#include "platform/remove.hpp"

namespace qmk::mover {

namespace {

// The backend's removal, asking `stop` before each entry and folder it removes; once that
// answers true, the rest stays.
class StoppableRemover : public platform::Remover {
  public:
    explicit StoppableRemover(const std::function<bool()>& stop,
                              platform::Unlink how = platform::Unlink::Plain)
        : Remover(how), stop_(stop) {}

    void remove_entries(const platform::RemovalTree& tree, const Result<platform::HeldFolder>& dir,
                        const platform::TreeListing& listing, size_t first, size_t last,
                        const platform::RemovalTree::Proceed& proceed,
                        const platform::RemovalTree::Done& done) override {
        Remover::remove_entries(
            tree, dir, listing, first, last,
            [&](size_t entry) { return !stopped() && proceed(entry); },
            [&](size_t entry, const Status& outcome) {
                met(tree, listing, entry, outcome);
                done(entry, outcome);
            });
    }
    Status remove_folder(const platform::RemovalTree& tree, const platform::TreeListing& listing,
                         uint32_t folder, platform::Descent& descent) override {
        if (stopped()) return Error::cancelled("stopped: the folder changed");
        return Remover::remove_folder(tree, listing, folder, descent);
    }

  protected:
    // Stops every removal from now on.
    void stop() { stopped_ = true; }
    // What an entry's removal came to.
    virtual void met(const platform::RemovalTree&, const platform::TreeListing&, size_t,
                     const Status&) {}

  private:
    bool stopped() {
        if (!stopped_) stopped_ = stop_();
        return stopped_;
    }

    const std::function<bool()>& stop_;
    bool stopped_ = false;
};

// The old copy's removal: only the entries the walk listed (by relative path and file
// number), each file under a lease; the first entry that stops it is kept by what it met.
class OldCopyRemover : public StoppableRemover {
  public:
    OldCopyRemover(const Seen& walk, const std::function<bool()>& stop)
        : StoppableRemover(stop, platform::Unlink::Leased), walk_(walk) {}

    Status list(const platform::RemovalTree& tree, platform::TreeListing& listing, uint32_t folder,
                platform::Descent& descent) override {
        const size_t folders = listing.folders.size();
        const size_t entries = listing.entries.size();
        Status s = Remover::list(tree, listing, folder, descent);
        for (size_t f = folders; f < listing.folders.size(); ++f)
            expect(tree.folder_path(listing, static_cast<uint32_t>(f)), true,
                   listing.folders[f].ino, tree);
        for (size_t e = entries; e < listing.entries.size(); ++e)
            expect(tree.entry_path(listing, e),
                   listing.entries[e].kind != platform::EntryKind::File ? std::optional<bool>()
                                                                        : false,
                   listing.entries[e].ino, tree);
        return s;
    }
    Status remove_folder(const platform::RemovalTree& tree, const platform::TreeListing& listing,
                         uint32_t folder, platform::Descent& descent) override {
        Status s = StoppableRemover::remove_folder(tree, listing, folder, descent);
        if (s) ++found.removed;
        // Emptied of everything listed, yet not empty: an entry came in meanwhile.
        if (!s && s.error().code == wincode::DIR_NOT_EMPTY && !failed_)
            keep(found.changed, tree, tree.folder_path(listing, folder));
        return s;
    }

    OldCopyRemoval found;

  private:
    // An entry the removal listed at `path`, a folder or a file (nothing: anything else):
    // only one the walk listed as such, with the same file number, may go.
    void expect(const std::string& path, std::optional<bool> folder, uint64_t ino,
                const platform::RemovalTree& tree) {
        if (!found.changed.empty()) return;
        auto rel = relative(tree.root(), path);
        auto it = rel && folder ? walk_.find(*folder ? *rel + "/" : *rel) : walk_.end();
        if (it == walk_.end() || std::get<1>(it->second) != ino) keep(found.changed, tree, path);
    }
    void met(const platform::RemovalTree& tree, const platform::TreeListing& listing, size_t entry,
             const Status& outcome) override {
        if (outcome) {
            ++found.removed;
            return;
        }
        const Error& e = outcome.error();
        const std::string path = tree.entry_path(listing, entry);
        switch (e.code) {
            case wincode::SHARING_VIOLATION:
                return keep(found.held, tree, path);
            case wincode::LOCK_VIOLATION:
                return keep(found.reached, tree, path);
            case wincode::FILE_NOT_FOUND:
            case wincode::PATH_NOT_FOUND:
                return keep(found.changed, tree, path);
            default:
                if (e.kind != ErrorKind::Cancelled) failed_ = true;
        }
    }
    // Keeps the first path met of a kind, relative to the tree, and stops the removal.
    void keep(std::string& what, const platform::RemovalTree& tree, const std::string& path) {
        if (what.empty()) what = relative(tree.root(), path).value_or(path);
        stop();
    }

    const Seen& walk_;
    bool failed_ = false;  // an entry could not be removed: its folder stays not empty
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

}  // namespace

Status remove_tree_stopping(std::string_view path, const std::function<bool()>& stop) {
    if (!stop) return platform::remove_tree(path);
    StoppableRemover remover(stop);
    return platform::remove_tree(path, remover);
}

OldCopyRemoval remove_old_copy_natively(const std::string& path, const FileList& list,
                                        const std::string& walked,
                                        const std::function<bool()>& stop) {
    const Seen walk = seen_of(list, walked, true);
    OldCopyRemover remover(walk, stop);
    Status s = platform::remove_tree(path, remover);
    remover.found.status = std::move(s);
    return std::move(remover.found);
}

namespace {

// Deletes the old copy, which nobody held and nothing changed a moment ago (see
// `FileOps::remove_old_copy`); once a file held or opened, an entry not listed or a change
// seen stops it, the rest stays and the note says why and where both copies are.
void delete_old_copy(const Switch& s, const FileList& list, MoveResult& result) {
    // Asked before each entry goes; the deletion's own removals are no change.
    platform::ChangeWatch& watch = *s.watch;
    const std::function<bool()> stop = [&watch] { return watch.changed(false).has_value(); };
    OldCopyRemoval gone = s.ops->remove_old_copy(s.moving, list, s.src.native, stop);
    // A second attempt when it failed of itself: entries busy a moment ago may be free now.
    if (!gone.status && gone.held.empty() && gone.reached.empty() && gone.changed.empty() &&
        !stop()) {
        const size_t removed = gone.removed;
        gone = s.ops->remove_old_copy(s.moving, list, s.src.native, stop);
        gone.removed += removed;
    }
    std::string cause;
    if (!gone.held.empty()) {
        cause = "有程式正在使用" + corner_quoted(shown_under(s.moving_shown, gone.held));
    } else if (!gone.reached.empty()) {
        cause = "有程式在" + corner_quoted(shown_under(s.moving_shown, gone.reached)) +
                "刪除時打開了它，寫進它的內容可能不在任何一份裡";
    } else if (!gone.changed.empty()) {
        cause = changed_during_move(gone.changed);
    } else if (auto what = watch.changed(false)) {
        cause = changed_during_move(*what);
    }
    if (!cause.empty()) return kept_old_copy(s, cause, gone.removed, result);
    if (!gone.status) result.leftovers = left_behind(s.moving);
}

}  // namespace

// The old copy goes last, unless the new names may not be on disk yet (`durable` failed), a
// process holds something in it, something in it changed, or changes to it could not be
// watched: then it stays under its moving name and the note says why and where both copies
// are.
void drop_old_copy(const Switch& s, const FileList& list, int64_t root_mtime_ns,
                   const Status& durable, MoveResult& result) {
    if (!durable) {
        result.note =
            "新位置還沒確定寫入磁碟（" + os_text(durable.error()) + "）" + both_copies(s, false);
    } else if (auto why =
                   unsafe_to_drop(*s.ops, list, s.src.native, root_mtime_ns, s.moving, s.watch)) {
        std::string who;
        for (const std::string& p : shown_all(s.moving_shown, why->held))
            who += (who.empty() ? "" : "、") + corner_quoted(p);
        result.note = why->held.empty() ? changed_during_move(why->changed) + both_copies(s, false)
                                        : "有程式正在使用" + who + both_copies(s, false);
    } else {
        return delete_old_copy(s, list, result);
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
