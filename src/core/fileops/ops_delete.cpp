// The delete engine: listing, pre-check, tree delete and the delete of chosen paths.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/common/crew.hpp"
#include "core/common/datadir.hpp"
#include "core/fileops/ops.hpp"
#include "core/tree/text.hpp"
#include "platform/error.hpp"
#include "platform/fileid.hpp"
#include "platform/fs.hpp"
#include "platform/remove.hpp"

namespace qmk::ops {
namespace {

using platform::HeldFolder;
using platform::RemovalTree;
using platform::TreeListing;

constexpr size_t CHUNK = 64;       // entries of one folder handled by one task
constexpr size_t HOLD_BATCH = 64;  // folders held open at once for the crew, at most

using Chunks = std::vector<std::pair<size_t, size_t>>;

// A decimal number of milliseconds from a test hook, a leading "+" allowed.
std::optional<uint64_t> hook_ms(std::string_view name) {
    auto v = test_hook(name);
    if (!v) return std::nullopt;
    return text::parse_unsigned(*v);
}

// A tree opened and listed: the folders that could not be listed are kept,
// each is a failure of the delete.
struct Listed {
    std::optional<RemovalTree> tree;
    TreeListing l;
    std::vector<uint32_t> unlisted;
    std::vector<Error> unlisted_errors;  // why, one per folder of `unlisted`
    Error open_error;
};

// A tree opened, not listed yet; the error that kept it from being opened.
Listed opened(platform::Remover& remover, std::string_view root) {
    Listed out;
    auto t = remover.open(root, out.l);
    if (!t) {
        out.open_error = std::move(t).error();
        out.l.folders.clear();
        return out;
    }
    out.tree.emplace(std::move(*t));
    return out;
}

Listed list_all(platform::Remover& remover, std::string_view root, const Cancel& cancel,
                const std::function<void(uint64_t)>& progress) {
    Listed out = opened(remover, root);
    if (!out.tree) return out;
    const std::optional<uint64_t> pause = hook_ms("FERROVANE_TEST_SLOW_LIST_MS");
    platform::Descent descent;
    uint64_t last = 0;
    auto last_time = std::chrono::steady_clock::now();
    for (uint32_t pos = 0; pos < out.l.folders.size() && !cancel.load(std::memory_order_relaxed);
         ++pos) {
        if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(*pause));
        const uint64_t n = out.l.entries.size();
        const auto now = std::chrono::steady_clock::now();
        if (n >= last + 500 || (n > last && now - last_time >= std::chrono::milliseconds(200))) {
            last_time = now;
            progress(n);
            last = n;
        }
        if (Status s = remover.list(*out.tree, out.l, pos, descent); !s) {
            out.unlisted.push_back(pos);
            out.unlisted_errors.push_back(s.error());
        }
    }
    progress(out.l.entries.size());
    return out;
}

// A tree opened and given `given`, a listing of it made a moment ago (`RemovalTree::adopt`).
Listed listed_before(platform::Remover& remover, std::string_view root, TreeListing given) {
    Listed out = opened(remover, root);
    if (out.tree) out.tree->adopt(out.l, std::move(given));
    return out;
}

// Runs of at most CHUNK entries of one folder, in listing order, but for the entries marked in
// `apart` (empty: none), which go otherwise.
Chunks chunks_of(const TreeListing& l, const std::vector<uint8_t>& apart) {
    Chunks out;
    auto in_runs = [&](size_t i) { return apart.empty() || apart[i] == 0; };
    size_t i = 0;
    while (i < l.entries.size()) {
        if (!in_runs(i)) {
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < l.entries.size() && end - i < CHUNK &&
               l.entries[end].folder == l.entries[i].folder && in_runs(end))
            ++end;
        out.emplace_back(i, end);
        i = end;
    }
    return out;
}

// The files listed with more than one name, whose names a remover that asks for it
// (`Remover::removes_names_together`) removes together: each file's names in listing order,
// the files in the order of their first names. A file whose names lie in more folders than
// `most` (the folders held at once) stays out: its names go one by one with the other entries.
struct LinkedNames {
    std::vector<uint8_t> together;  // 1 for each entry that goes with its file's other names
    std::vector<size_t> names;      // those entries, file after file
    std::vector<size_t> starts;     // where each file's names begin in `names`; the end last
    size_t files() const { return starts.empty() ? 0 : starts.size() - 1; }
};

LinkedNames linked_names(const TreeListing& l, size_t most) {
    std::map<std::pair<uint64_t, uint64_t>, std::vector<size_t>> by_file;
    std::vector<std::vector<size_t>*> order;
    for (size_t i = 0; i < l.entries.size(); ++i) {
        const platform::ListedEntry& e = l.entries[i];
        if (e.kind != platform::EntryKind::File || e.nlink < 2) continue;
        auto [it, fresh] = by_file.try_emplace({e.dev, e.ino});
        if (fresh) order.push_back(&it->second);
        it->second.push_back(i);
    }
    LinkedNames out;
    out.together.assign(l.entries.size(), 0);
    std::vector<uint32_t> folders;
    for (const std::vector<size_t>* names : order) {
        if (names->size() < 2) continue;
        folders.clear();
        for (size_t i : *names) folders.push_back(l.entries[i].folder);
        std::sort(folders.begin(), folders.end());
        if (std::unique(folders.begin(), folders.end()) - folders.begin() >
            static_cast<std::ptrdiff_t>(most))
            continue;
        out.starts.push_back(out.names.size());
        for (size_t i : *names) {
            out.together[i] = 1;
            out.names.push_back(i);
        }
    }
    out.starts.push_back(out.names.size());
    return out;
}

// Runs `body(held folder, chunk)` for every chunk at once, on `crew` (core/common/crew.hpp) and
// the calling thread. The folders are reached on
// the calling thread in listing order, each from the one before it (so a deep chain costs a step
// per folder, not a climb from the root), a batch at a time held open while the crew works on the
// batch's chunks. A batch holds what the walk's descriptor budget allows (read for this pass); a
// folder that finds no descriptor free waits for the next batch, unless it is the batch's first.
template <class Body>
void for_each_chunk(crew::Crew& crew, platform::Remover& remover, const RemovalTree& tree,
                    const TreeListing& l, const Chunks& chunks, Body&& body) {
    platform::Descent descent;
    const auto batch = static_cast<size_t>(
        std::clamp<long>(platform::held_budget(), 1, static_cast<long>(HOLD_BATCH)));
    std::vector<Result<HeldFolder>> held;
    std::vector<uint32_t> slot;  // held folder of each chunk of the batch
    size_t c = 0;
    while (c < chunks.size()) {
        held.clear();
        slot.clear();
        size_t end = c;
        for (; end < chunks.size(); ++end) {
            const uint32_t f = l.entries[chunks[end].first].folder;
            // A folder's chunks are adjacent: a new folder starts where the folder changes.
            if (end == c || l.entries[chunks[end - 1].first].folder != f) {
                if (held.size() == batch) break;
                Result<HeldFolder> h = remover.hold(tree, l, f, descent);
                if (!h && !held.empty() && platform::out_of_resources(h.error())) break;
                held.push_back(std::move(h));
            }
            slot.push_back(static_cast<uint32_t>(held.size() - 1));
        }
        crew.for_ranges(end - c, 1, [&](size_t from, size_t to) {
            for (size_t k = from; k != to; ++k) body(held[slot[k]], chunks[c + k]);
        });
        c = end;
    }
}

// Runs `body(names)` at once on `crew` and the calling thread, for runs of the files of
// `linked`, the
// names of each with the folders that hold them (`platform::NameIn`). The files go a batch at a
// time, as many as have their folders among the most held at once (`most`); a batch's folders
// are reached on the calling thread in listing order, as `for_each_chunk` reaches them. A
// folder that finds no descriptor free ends the batch before the first file that needs it,
// unless that is the batch's first file.
template <class Body>
void for_each_linked_run(crew::Crew& crew, platform::Remover& remover, const RemovalTree& tree,
                         const TreeListing& l, const LinkedNames& linked, size_t most,
                         Body&& body) {
    constexpr uint32_t NONE = UINT32_MAX;
    constexpr size_t FILES_PER_RUN = 16;
    platform::Descent descent;
    std::vector<uint32_t> slot(l.folders.size(), NONE);  // a folder's place in `held`
    std::vector<uint32_t> folders;                       // those of the batch
    std::vector<Result<HeldFolder>> held;
    std::vector<platform::NameIn> names;
    size_t f = 0;
    while (f < linked.files()) {
        // The files whose folders fit, and their folders.
        folders.clear();
        size_t end = f;
        for (; end < linked.files(); ++end) {
            const size_t had = folders.size();
            for (size_t k = linked.starts[end]; k < linked.starts[end + 1]; ++k) {
                const uint32_t folder = l.entries[linked.names[k]].folder;
                if (slot[folder] == NONE) {
                    slot[folder] = 0;
                    folders.push_back(folder);
                }
            }
            if (folders.size() > most && end > f) {
                for (size_t k = had; k < folders.size(); ++k) slot[folders[k]] = NONE;
                folders.resize(had);
                break;
            }
        }
        std::sort(folders.begin(), folders.end());
        held.clear();
        for (const uint32_t folder : folders) {
            Result<HeldFolder> h = remover.hold(tree, l, folder, descent);
            if (!h && !held.empty() && platform::out_of_resources(h.error())) break;
            slot[folder] = static_cast<uint32_t>(held.size());
            held.push_back(std::move(h));
        }
        // The files from the first that needs a folder not held wait for the next batch; the
        // batch's first file goes all the same, its names failing where a folder is not held.
        for (size_t k = held.size(); k < folders.size(); ++k) slot[folders[k]] = NONE;
        names.clear();
        size_t cut = f;
        for (; cut < end; ++cut) {
            const size_t first = linked.starts[cut];
            const size_t last = linked.starts[cut + 1];
            auto folder_of = [&](size_t k) { return l.entries[linked.names[k]].folder; };
            bool all = true;
            for (size_t k = first; k < last; ++k) all = all && slot[folder_of(k)] != NONE;
            if (!all && cut != f) break;
            // Only for the batch's first file, before `names` points into `held`.
            for (size_t k = first; k < last && !all; ++k) {
                if (slot[folder_of(k)] != NONE) continue;
                slot[folder_of(k)] = static_cast<uint32_t>(held.size());
                held.push_back(remover.hold(tree, l, folder_of(k), descent));
            }
            for (size_t k = first; k < last; ++k)
                names.push_back(platform::NameIn{&held[slot[folder_of(k)]], linked.names[k]});
        }
        const size_t base = linked.starts[f];
        // A sixteenth of the batch a range, at least FILES_PER_RUN files: the threads then
        // remove names in folders apart most of the time (a name removed locks its folder).
        const size_t run = std::max<size_t>(FILES_PER_RUN, (cut - f) / 16);
        crew.for_ranges(cut - f, run, [&](size_t from, size_t to) {
            const size_t a = linked.starts[f + from] - base;
            const size_t b = linked.starts[f + to] - base;
            body(std::span<const platform::NameIn>(names).subspan(a, b - a));
        });
        for (const uint32_t folder : folders) slot[folder] = NONE;
        f = cut;
    }
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// What removing the entries of a listed tree did.
struct RemovedEntries {
    std::vector<uint8_t> failed;       // 1 for each entry that stays
    std::optional<Error> first_error;  // why the first entry in listing order stays
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t freed = 0;  // bytes whose last name went
};

// The names of files with more than one name: their bytes are freed only when
// every name of the file was removed.
class LinkedFiles {
  public:
    // Counts one removed name of the file `li` of `size` bytes.
    void removed(const LinkInfo& li, uint64_t size) {
        std::lock_guard hold(lock_);
        Names& k = files_[{li.dev, li.id}];
        if (k.count == 0) {
            k.count = li.links;
            k.size = size;
        }
        ++k.deleted;
    }
    // Bytes of the files none of whose names is left.
    uint64_t freed() const {
        uint64_t out = 0;
        for (const auto& [id, k] : files_)
            if (k.deleted >= k.count) out += k.size;
        return out;
    }

  private:
    struct Names {
        uint32_t count = 0;
        uint32_t deleted = 0;
        uint64_t size = 0;
    };
    std::map<std::pair<uint64_t, uint64_t>, Names> files_;
    std::mutex lock_;
};

// Removes every listed entry at once, counting what went and what it freed.
RemovedEntries remove_listed_entries(platform::Remover& remover, const Listed& all,
                                     const Cancel& cancel,
                                     const std::function<void(uint64_t)>& per_file) {
    const TreeListing& l = all.l;
    const RemovalTree& tree = *all.tree;
    const bool track = TRACK_LINKS.load(std::memory_order_relaxed);
    std::vector<uint8_t> failed(l.entries.size(), 0);
    std::atomic<uint64_t> deleted_files{0}, deleted_bytes{0}, freed_bytes{0};
    LinkedFiles links;
    // Why the first entry in listing order failed (failures are few: one lock will do).
    std::mutex first_lock;
    size_t first_failed = l.entries.size();
    std::optional<Error> first_error;

    // Where the listing gives no link count (Windows), each file is asked by
    // name just before it goes.
    bool ask = false;
    if (track)
        for (const auto& e : l.entries) ask = ask || e.nlink == 0;
    std::vector<std::optional<LinkInfo>> asked(ask ? l.entries.size() : 0);

    const RemovalTree::Proceed proceed = [&](size_t i) {
        if (cancel.load(std::memory_order_relaxed)) return false;
        if (ask && l.entries[i].nlink == 0) asked[i] = link_info(tree.entry_path(l, i));
        return true;
    };
    const RemovalTree::Done done = [&](size_t i, const Status& s) {
        const platform::ListedEntry& e = l.entries[i];
        if (!s) {
            failed[i] = 1;
            std::lock_guard hold(first_lock);
            if (i < first_failed) {
                first_failed = i;
                first_error = s.error();
            }
            return;
        }
        deleted_files.fetch_add(1, std::memory_order_relaxed);
        deleted_bytes.fetch_add(e.size, std::memory_order_relaxed);
        // The listing's identity on Linux; asked by name where it gives none (Windows).
        std::optional<LinkInfo> li;
        // A tree may span btrfs subvolumes, each with a device (and file numbers) of its own.
        if (track && e.nlink > 0) li = LinkInfo{e.ino, e.dev != 0 ? e.dev : tree.device(), e.nlink};
        if (ask && e.nlink == 0) li = asked[i];
        if (li && li->links > 1) {
            links.removed(*li, e.size);
        } else {
            freed_bytes.fetch_add(e.size, std::memory_order_relaxed);
        }
        per_file(e.size);
    };
    // The names of one file go together where the remover takes them so, the rest in runs.
    const auto most = static_cast<size_t>(
        std::clamp<long>(platform::held_budget(), 1, static_cast<long>(HOLD_BATCH)));
    const LinkedNames linked =
        remover.removes_names_together() ? linked_names(l, most) : LinkedNames{};
    // One crew for both passes: its threads are started once.
    crew::Crew crew("qmk-delete");
    for_each_chunk(crew, remover, tree, l, chunks_of(l, linked.together),
                   [&](const Result<HeldFolder>& dir, const std::pair<size_t, size_t>& chunk) {
                       remover.remove_entries(tree, dir, l, chunk.first, chunk.second, proceed,
                                              done);
                   });
    for_each_linked_run(crew, remover, tree, l, linked, most,
                        [&](std::span<const platform::NameIn> names) {
                            remover.remove_names(tree, names, l, proceed, done);
                        });
    RemovedEntries out;
    out.failed = std::move(failed);
    out.first_error = std::move(first_error);
    out.files = deleted_files.load();
    out.bytes = deleted_bytes.load();
    out.freed = freed_bytes.load() + links.freed();
    return out;
}

// The failures of a tree delete, into its report. A folder that survives counts
// as a failure unless something below it already failed (which explains why it
// stays).
class FailureTally {
  public:
    FailureTally(const Listed& all, DeleteReport& r)
        : all_(all), r_(r), explained_(all.l.folders.size(), 0) {}

    // Entries that stay.
    void count_entries(const RemovedEntries& removed) {
        const TreeListing& l = all_.l;
        for (size_t i = 0; i < l.entries.size(); ++i) {
            if (!removed.failed[i]) continue;
            ++r_.failed;
            r_.failed_bytes += l.entries[i].size;
            if (!r_.first_failure) first(all_.tree->entry_path(l, i), removed.first_error);
            explain(l.entries[i].folder);
        }
    }

    // Folders that could not be listed, unless explained by now.
    void count_unlisted() {
        for (size_t k = 0; k < all_.unlisted.size(); ++k) {
            const uint32_t f = all_.unlisted[k];
            if (explained_[f]) continue;
            ++r_.failed;
            if (!r_.first_failure)
                first(all_.tree->folder_path(all_.l, f), all_.unlisted_errors[k]);
            explain(f);
        }
    }

    // Removes the folders from the deepest up; one that stays unexplained is a failure.
    void remove_folders(platform::Remover& remover) {
        const TreeListing& l = all_.l;
        platform::Descent descent;
        for (size_t f = l.folders.size(); f-- > 0;) {
            const auto folder = static_cast<uint32_t>(f);
            Status s = remover.remove_folder(*all_.tree, l, folder, descent);
            if (s || explained_[folder]) continue;
            ++r_.failed;
            if (!r_.first_failure) first(all_.tree->folder_path(l, folder), s.error());
            explain(folder);
        }
    }

  private:
    void first(std::string path, const std::optional<Error>& why) {
        r_.first_failure = std::move(path);
        r_.first_error = why;
    }

    // Marks folder `f` and the folders above it as holding a failure.
    void explain(uint32_t f) {
        for (;;) {
            if (explained_[f]) return;
            explained_[f] = 1;
            if (f == 0) return;
            f = all_.l.folders[f].parent;
        }
    }

    const Listed& all_;
    DeleteReport& r_;
    std::vector<uint8_t> explained_;
};

// What a failed query of a root says of it: that nothing is there (a missing
// name, or a file where a folder on the way should be).
bool does_not_exist(const Error& e) {
    return e.code == wincode::FILE_NOT_FOUND || e.code == wincode::PATH_NOT_FOUND ||
           e.code == wincode::DIRECTORY;
}

// The report of a delete whose root itself failed, and why.
void fail_root(DeleteReport& r, const std::string& root, Error why) {
    r.first_failure = root;
    r.failed = 1;
    r.first_error = std::move(why);
}

// The folders of a listing, the root aside, as entries of the folders that hold them, so
// that each is judged in its folder as a file is: that folder's rights and marks, its own
// marks, a sticky folder's owners. A folder's subfolders are listed together, so its entries
// here are adjacent too.
TreeListing folders_as_entries(const TreeListing& l) {
    TreeListing out;
    out.folders = l.folders;
    out.entries.reserve(l.folders.size());
    for (uint32_t f = 1; f < l.folders.size(); ++f) {
        platform::ListedEntry e;
        e.folder = l.folders[f].parent;
        e.name = l.folders[f].name;
        e.dev = l.folders[f].dev;
        e.ino = l.folders[f].ino;
        out.entries.push_back(std::move(e));
    }
    return out;
}

// An entry that could not be removed now, and why.
struct Refusal {
    size_t entry = 0;
    Error error;
};

// Whether each entry of `l` could be removed now (`Remover::check_entries`), asked at once
// after `proceed`; the refusal of the earliest entry in listing order met. `first_only`: no
// entry is asked once one refusal is met.
std::optional<Refusal> refusal_in(platform::Remover& remover, const RemovalTree& tree,
                                  const TreeListing& l, const std::function<bool(size_t)>& proceed,
                                  bool first_only) {
    std::atomic<bool> met{false};
    std::mutex found_lock;
    std::optional<Refusal> found;
    crew::Crew crew("qmk-delete");
    for_each_chunk(crew, remover, tree, l, chunks_of(l, {}),
                   [&](const Result<HeldFolder>& dir, const std::pair<size_t, size_t>& chunk) {
                       remover.check_entries(
                           tree, dir, l, chunk.first, chunk.second,
                           [&](size_t i) {
                               return !(first_only && met.load(std::memory_order_relaxed)) &&
                                      proceed(i);
                           },
                           [&](size_t i, const Status& s) {
                               if (s || s.error().kind == ErrorKind::Cancelled) return;
                               met.store(true, std::memory_order_relaxed);
                               std::lock_guard hold(found_lock);
                               if (!found || i < found->entry) found = Refusal{i, s.error()};
                           });
                   });
    return found;
}

DeleteReport delete_one_entry(platform::Remover& remover, const std::string& root,
                              const platform::FileInfo& facts,
                              const std::function<void(uint64_t)>& per_file) {
    DeleteReport r;
    const uint64_t size = facts.size;
    const auto links = link_info(root);
    const uint64_t freed = !links || links->links < 2 ? size : 0;
    Status s = remover.remove_entry(root);
    if (!s) {
        fail_root(r, root, std::move(s).error());
        r.failed_bytes = size;
        return r;
    }
    per_file(size);
    r.deleted_files = 1;
    r.deleted_bytes = size;
    r.freed_bytes = freed;
    return r;
}

}  // namespace

Listing list_tree(std::string_view root, const Cancel& cancel,
                  const std::function<void(uint64_t)>& progress) {
    Listed all = list_all(platform::native_remover(), root, cancel, progress);
    Listing out;
    if (!all.tree) {
        out.folders.emplace_back(root);
        return out;
    }
    out.folders.reserve(all.l.folders.size());
    for (uint32_t f = 0; f < all.l.folders.size(); ++f)
        out.folders.push_back(all.tree->folder_path(all.l, f));
    out.files.reserve(all.l.entries.size());
    for (size_t i = 0; i < all.l.entries.size(); ++i)
        out.files.emplace_back(all.tree->entry_path(all.l, i), all.l.entries[i].size);
    return out;
}

std::pair<uint64_t, uint64_t> measure(std::string_view root) {
    const Cancel never{false};
    Listed all = list_all(platform::native_remover(), root, never, [](uint64_t) {});
    uint64_t bytes = 0;
    for (const auto& e : all.l.entries) bytes += e.size;
    return {all.l.entries.size(), bytes};
}

namespace {

// What `check_deletable` finds of the tree `all` lists, judged entry by entry as it is now.
Precheck judged(platform::Remover& remover, const Listed& all, std::string_view root,
                const Cancel& cancel, const std::function<void(const Step&)>& progress,
                std::chrono::steady_clock::time_point start) {
    Precheck p;
    p.files = all.l.entries.size();
    const auto block = [&](std::string path, const Error& why) {
        p.blocked = std::move(path);
        p.os_error = static_cast<int32_t>(why.code);
        p.error = why;
        p.ms = ms_since(start);
        return p;
    };
    if (!all.tree) {
        // A file is no tree to check; anything else that keeps the root from
        // being opened blocks the whole delete.
        if (all.open_error.code != wincode::DIRECTORY)
            return block(std::string(root), all.open_error);
        p.ms = ms_since(start);
        return p;
    }
    // A folder that cannot be listed cannot be emptied: the delete would stop there.
    if (!all.unlisted.empty() && !cancel.load(std::memory_order_relaxed))
        return block(all.tree->folder_path(all.l, all.unlisted.front()),
                     all.unlisted_errors.front());
    // Folders before files, each as a file is judged: a folder that cannot go (marked
    // unchangeable, or on a read-only file system), empty or not, is named itself rather than
    // a file inside it, the root first, then the nearest the root.
    const std::string& top = all.tree->root();
    if (platform::is_unchangeable(top))
        return block(top,
                     Error::io(top + ": marked unchangeable").with_code(wincode::ACCESS_DENIED));
    const TreeListing folders = folders_as_entries(all.l);
    const auto go_on = [&](size_t) { return !cancel.load(std::memory_order_relaxed); };
    if (auto r = refusal_in(remover, *all.tree, folders, go_on, false))
        return block(all.tree->entry_path(folders, r->entry), r->error);
    std::atomic<uint64_t> examined{0};
    const auto examine = [&](size_t) {
        if (cancel.load(std::memory_order_relaxed)) return false;
        const uint64_t n = examined.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n % 500 == 0) progress(Step{Step::Kind::Examined, n, p.files});
        return true;
    };
    // It stops at the first file that cannot go.
    if (auto r = refusal_in(remover, *all.tree, all.l, examine, true))
        return block(all.tree->entry_path(all.l, r->entry), r->error);
    p.ms = ms_since(start);
    return p;
}

}  // namespace

Precheck check_deletable(std::string_view root, const Cancel& cancel,
                         const std::function<void(const Step&)>& progress,
                         platform::Remover& remover) {
    const auto start = std::chrono::steady_clock::now();
    const Listed all = list_all(remover, root, cancel, [&](uint64_t n) {
        progress(Step{Step::Kind::Listed, n, 0});
    });
    return judged(remover, all, root, cancel, progress, start);
}

Precheck check_listed_deletable(std::string_view root, TreeListing listing, const Cancel& cancel,
                                platform::Remover& remover) {
    const auto start = std::chrono::steady_clock::now();
    const Listed all = listed_before(remover, root, std::move(listing));
    return judged(
        remover, all, root, cancel, [](const Step&) {}, start);
}

namespace {

// `delete_tree`, of the listing `given` when there is one (`delete_listed_tree`).
DeleteReport delete_as_listed(std::string_view root, std::optional<TreeListing> given,
                              const Cancel& cancel, const std::function<void(uint64_t)>& per_file,
                              const std::function<void(const Step&)>& progress,
                              platform::Remover& remover) {
    DeleteReport r;
    if (auto refused = removal_refusal_text(root)) {
        r.refused = *refused;
        r.first_failure = std::string(root);
        r.failed = 1;
        return r;
    }
    const std::string path(root);
    auto facts = platform::stat_path(path, false);
    if (!facts) {
        // Only a root that is not there leaves the report empty.
        if (!does_not_exist(facts.error())) fail_root(r, path, std::move(facts).error());
        return r;
    }
    // A listing of a folder takes nothing else that stands at its path now.
    if ((!facts->is_dir || facts->is_symlink) && given) {
        fail_root(r, path,
                  Error::io(path + ": no longer the folder that was listed")
                      .with_code(wincode::PATH_NOT_FOUND));
        return r;
    }
    if (!facts->is_dir || facts->is_symlink)
        return delete_one_entry(remover, path, *facts, per_file);

    Listed all = given ? listed_before(remover, root, std::move(*given))
                       : list_all(remover, root, cancel, [&](uint64_t n) {
                             progress(Step{Step::Kind::Listed, n, 0});
                         });
    if (!all.tree) {
        fail_root(r, path, std::move(all.open_error));
        return r;
    }
    progress(Step{Step::Kind::Deleting, 0, 0});

    const RemovedEntries removed = remove_listed_entries(remover, all, cancel, per_file);
    FailureTally tally(all, r);
    tally.count_entries(removed);
    tally.count_unlisted();
    tally.remove_folders(remover);

    r.deleted_files = removed.files;
    r.deleted_bytes = removed.bytes;
    r.freed_bytes = removed.freed;
    r.cancelled = cancel.load(std::memory_order_relaxed);
    // The gate refused the tree while it was removed (a folder of it shows a guarded place, or
    // was renamed into one): the delete was refused, after what it had deleted by then.
    if (r.first_error) r.refused = refusal_text(*r.first_error);
    return r;
}

}  // namespace

DeleteReport delete_tree(std::string_view root, const Cancel& cancel,
                         const std::function<void(uint64_t)>& per_file,
                         const std::function<void(const Step&)>& progress,
                         platform::Remover& remover) {
    return delete_as_listed(root, std::nullopt, cancel, per_file, progress, remover);
}

DeleteReport delete_listed_tree(std::string_view root, TreeListing listing, const Cancel& cancel,
                                const std::function<void(uint64_t)>& per_file,
                                platform::Remover& remover) {
    return delete_as_listed(
        root, std::move(listing), cancel, per_file, [](const Step&) {}, remover);
}

Status remove_file_forced(std::string_view path) { return platform::remove_entry(path); }

std::optional<LinkInfo> link_info(std::string_view path) {
    auto id = platform::file_identity(std::string(path));
    if (!id) return std::nullopt;
    return LinkInfo{id->ino, id->dev, id->nlink == 0 ? 1u : id->nlink};
}

std::vector<Outcome> delete_paths(const std::vector<std::string>& paths, Cancel& stop,
                                  const std::function<bool(size_t, size_t)>& progress,
                                  platform::Remover& remover) {
    // The places are read, and each folder walked up from, once for the whole list.
    const platform::GateSession gate;
    std::vector<Outcome> out;
    out.reserve(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& p = paths[i];
        if (!stop.load(std::memory_order_relaxed) && !progress(i, paths.size()))
            stop.store(true, std::memory_order_relaxed);
        if (stop.load(std::memory_order_relaxed)) {
            out.push_back(Outcome{p, std::string(STOPPED), false});
            continue;
        }
        // Every removal passes the gate itself; what it refuses is told in the
        // place's own sentence, as is a path that names nothing there.
        Status s;
        auto facts = platform::stat_path(p, false);
        if (!facts) {
            s = facts.error();
        } else if (facts->is_dir && !facts->is_symlink) {
            s = platform::remove_tree(p, remover);
        } else {
            s = remover.remove_entry(p);
        }
        if (!s && (!facts || s.error().kind == ErrorKind::InvalidInput)) {
            auto refused = removal_refusal_text(p);
            if (!refused) refused = refusal_text(s.error());
            if (refused) {
                out.push_back(Outcome{p, *refused, false});
                continue;
            }
        }
        const bool folder = facts && facts->is_dir && !facts->is_symlink;
        // Refused to everyone: an entry marked unchangeable, the first one left there.
        if (!s && folder && s.error().code == wincode::ACCESS_DENIED) {
            if (auto marked = unchangeable_entry(p, true)) {
                out.push_back(Outcome{p, unchangeable_text(*marked), false});
                continue;
            }
        }
        // A folder left standing with nothing in it stayed by its own removal's failure,
        // whose cause is the system's answer for it, as `delete_tree` reports it.
        if (!s && folder) {
            if (auto left = platform::list_dir_names(p); left && left->empty()) {
                out.push_back(Outcome{p, folder_itself_text(s.error()), false});
                continue;
            }
        }
        // A folder left standing was partly deleted: say so, not what stopped one file;
        // unless what stopped it has a cause of its own (too many open files, a
        // read-only file system), which is then the system's to name.
        if (!s && folder && !system_cause_text(s.error()) && platform::exists(p))
            s = Error::io(p + ": not empty").with_code(wincode::DIR_NOT_EMPTY);
        if (s) {
            out.push_back(Outcome{p, std::nullopt, true});
        } else {
            out.push_back(Outcome{p, delete_failure_text(p, s.error()), false});
        }
    }
    return out;
}

}  // namespace qmk::ops
