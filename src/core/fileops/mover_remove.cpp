// The removal of the old copy once the switch stands: only while nobody holds it and nothing
// in it changed, stopped by a change seen while it goes.
#include "core/fileops/mover_steps.hpp"
#include "platform/remove.hpp"

namespace qmk::mover {

namespace {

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

Status remove_tree_stopping(std::string_view path, const std::function<bool()>& stop) {
    if (!stop) return platform::remove_tree(path);
    StoppableRemover remover(stop);
    return platform::remove_tree(path, remover);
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

}  // namespace qmk::mover
