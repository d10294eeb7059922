// The walk of a folder to move (its files and folders, refusing links, mount points and
// special files inside it), and telling two walks apart.
#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>

#include "core/common/crew.hpp"
#include "core/fileops/mover_steps.hpp"
#include "core/tree/pathstyle.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace qmk::mover {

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

namespace {

// `path` relative to `root`, as `relative` finds it, without a copy.
std::optional<std::string_view> below(const std::string& root, const std::string& path) {
    if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
        !pathstyle::is_separator(pathstyle::of_root(root), path[root.size()]))
        return std::nullopt;
    return std::string_view(path).substr(root.size() + 1);
}

// Whether the walks `a` of `ra` and `b` of `rb` list the same entries in the same order, each
// with the same facts.
bool same_in_order(const FileList& a, const std::string& ra, const FileList& b,
                   const std::string& rb) {
    if (a.files.size() != b.files.size() || a.folders.size() != b.folders.size()) return false;
    auto at_one_place = [&](const std::string& pa, const std::string& pb) {
        auto x = below(ra, pa);
        auto y = below(rb, pb);
        return x && y && *x == *y;
    };
    for (size_t i = 0; i < a.files.size(); ++i) {
        const FileEntry& x = a.files[i];
        const FileEntry& y = b.files[i];
        if (!at_one_place(x.path, y.path) || x.size != y.size || x.ino != y.ino ||
            x.mtime_ns != y.mtime_ns || x.ctime_ns != y.ctime_ns)
            return false;
    }
    for (size_t i = 0; i < a.folders.size(); ++i) {
        const FolderEntry& x = a.folders[i];
        const FolderEntry& y = b.folders[i];
        if (!at_one_place(x.path, y.path) || x.ino != y.ino || x.mtime_ns != y.mtime_ns ||
            x.ctime_ns != y.ctime_ns)
            return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> first_difference(const FileList& a, const std::string& root_a,
                                            const FileList& b, const std::string& root_b) {
    // Two walks of a tree nobody changed list it in the same order (its folders list their
    // entries as before): they agree without sorting either. Otherwise the first difference by
    // path is looked for.
    if (same_in_order(a, root_a, b, root_b)) return std::nullopt;
    return first_difference(seen_of(a, root_a, true), seen_of(b, root_b, true));
}

// The walk `list` of `root` as the delete engine lists a tree: the root first, each folder
// after the folder that holds it, the files of a folder together. Nothing when a path of it
// is not found below a folder listed before it.
std::optional<platform::TreeListing> removal_listing(const std::string& root,
                                                     const FileList& list) {
    platform::TreeListing l;
    l.folders.reserve(list.folders.size() + 1);
    l.folders.push_back({});
    std::unordered_map<std::string_view, uint32_t> index{{root, 0}};
    index.reserve(list.folders.size() + 1);
    // The folder holding `path`, and the name in it.
    auto place = [&](const std::string& path) -> std::optional<std::pair<uint32_t, std::string>> {
        const std::string name(pathstyle::last_component(pathstyle::of_root(path), path));
        if (name.empty() || path.size() <= name.size() + 1) return std::nullopt;
        auto at = index.find(std::string_view(path).substr(0, path.size() - name.size() - 1));
        if (at == index.end()) return std::nullopt;
        return std::make_pair(at->second, name);
    };
    for (const FolderEntry& d : list.folders) {
        auto p = place(d.path);
        if (!p) return std::nullopt;
        index.emplace(d.path, static_cast<uint32_t>(l.folders.size()));
        l.folders.push_back({p->first, std::move(p->second), d.dev, d.ino});
    }
    l.entries.reserve(list.files.size());
    for (const FileEntry& f : list.files) {
        auto p = place(f.path);
        if (!p) return std::nullopt;
        platform::ListedEntry e;
        e.folder = p->first;
        e.name = std::move(p->second);
        e.size = f.size;
        e.dev = f.dev;
        e.ino = f.ino;
        e.nlink = static_cast<uint32_t>(f.nlink);
        e.mtime_ns = f.mtime_ns;
        e.seen = platform::RemovalBars{f.uid, f.pinned, f.mounted};
        l.entries.push_back(std::move(e));
    }
    return l;
}

namespace {

// The first name at which the entries `was` and `now` (names with file numbers, each sorted)
// differ. A folder `was` holds is known by its name alone (number 0): the number a listing
// gives a btrfs subvolume, or the placeholder of one in a snapshot, is not the one the
// subvolume's root has.
std::optional<std::string_view> first_name_apart(
    const std::vector<std::pair<std::string_view, uint64_t>>& was,
    const std::vector<std::pair<std::string, uint64_t>>& now) {
    auto a = was.begin();
    auto b = now.begin();
    for (; a != was.end() && b != now.end(); ++a, ++b) {
        if (a->first != b->first) return std::min<std::string_view>(a->first, b->first);
        if (a->second != 0 && a->second != b->second) return a->first;
    }
    if (a != was.end()) return a->first;
    if (b != now.end()) return std::string_view(b->first);
    return std::nullopt;
}

}  // namespace

Relisted relisted(const std::string& root, const FileList& list) {
    auto listed = removal_listing(root, list);
    if (!listed) return {};
    // What each folder held when walked: its folders by name, its files by name and number.
    std::vector<std::vector<std::pair<std::string_view, uint64_t>>> was(listed->folders.size());
    for (size_t f = 1; f < listed->folders.size(); ++f)
        was[listed->folders[f].parent].emplace_back(listed->folders[f].name, 0);
    for (const platform::ListedEntry& e : listed->entries)
        was[e.folder].emplace_back(e.name, e.ino);
    // The delete engine's listing keeps the walk's order of folders: folder f + 1 is the walk's
    // folder f.
    std::vector<Relisted> found(was.size(), Relisted{true, std::nullopt});
    crew::Crew crew("qmk-relist");
    crew.for_ranges(was.size(), 16, [&](size_t begin, size_t end) {
        for (size_t f = begin; f != end; ++f) {
            const std::string& path = f == 0 ? root : list.folders[f - 1].path;
            // A folder that cannot be listed so (gone, shut, no descriptor left) leaves the
            // tree to the walk at the switch, which says what became of it.
            auto now = platform::list_ids(path);
            if (!now) {
                found[f] = Relisted{};
                continue;
            }
            std::sort(was[f].begin(), was[f].end());
            auto name = first_name_apart(was[f], now->entries);
            if (!name) continue;
            found[f].changed = std::string(*name);
            if (f != 0) found[f].changed->insert(0, relative(root, path).value_or(path) + "/");
        }
    });
    for (Relisted& r : found)
        if (!r.known || r.changed) return std::move(r);
    return {true, std::nullopt};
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

namespace {

// One folder of a walk as its listing found it: its files and folders in the listing's order,
// the first entry the walk refuses, or the listing's failure.
struct Listed {
    std::string path;
    std::vector<FileEntry> files;
    std::vector<FolderEntry> folders;
    std::vector<std::unique_ptr<Listed>> below;  // one for each of `folders`, in that order
    std::optional<std::string> refused;
    Status status;
    bool listed = false;
};

// Lists the folder `at` into it, up to the first entry the walk refuses.
void list_folder(Listed& at) {
    at.listed = true;
    at.status = platform::list_nodes(at.path, [&](std::string_view name,
                                                  const platform::NodeFacts& f) {
        if (at.refused) return;
        std::string path = join(at.path, name);
        switch (f.kind) {
            case platform::NodeKind::Link:
            case platform::NodeKind::MountPoint:
                at.refused = "裡面有捷徑資料夾或連結（" + path + "），為了安全不搬這個資料夾。";
                break;
            case platform::NodeKind::Special:
                at.refused = "裡面有裝置、管道或通訊端這類特殊檔案（" + path +
                             "），為了安全不搬這個資料夾。";
                break;
            case platform::NodeKind::Folder:
                at.folders.push_back(
                    {std::move(path), f.dev, f.ino, f.mtime_ns, f.ctime_ns, f.atime_ns});
                break;
            case platform::NodeKind::File:
                at.files.push_back({std::move(path), f.size, f.dev, f.ino, f.mtime_ns, f.ctime_ns,
                                    f.nlink, f.allocated, f.uid, f.pinned, f.mounted});
                break;
        }
    });
    if (at.refused) return;
    for (const FolderEntry& d : at.folders) {
        at.below.push_back(std::make_unique<Listed>());
        at.below.back()->path = d.path;
    }
}

// The walk from `root`, depth first (the folders of a folder from its last, as a stack takes
// them), each folder listed as the walk comes to it unless it was already: this decides the
// list's order and which entry refused is met first.
Said<FileList> walk_listed(Listed& root) {
    FileList out;
    // Room for everything listed so far, taken at once: a list grown entry by entry is copied
    // and its memory touched afresh each time it outgrows its room.
    size_t files = 0;
    size_t folders = 0;
    for (std::vector<const Listed*> at{&root}; !at.empty();) {
        const Listed* l = at.back();
        at.pop_back();
        files += l->files.size();
        folders += l->folders.size();
        for (const auto& sub : l->below) at.push_back(sub.get());
    }
    out.files.reserve(files);
    out.folders.reserve(folders);
    std::vector<Listed*> stack{&root};
    while (!stack.empty()) {
        Listed& at = *stack.back();
        stack.pop_back();
        // Out of descriptors beside the others listed at once: once more, alone, and the
        // folders below as the walk comes to them.
        if (at.listed && !at.refused && !at.status &&
            platform::out_of_resources(at.status.error())) {
            std::string path = std::move(at.path);
            at = Listed{};
            at.path = std::move(path);
        }
        if (!at.listed) list_folder(at);
        if (at.refused) return said(std::move(*at.refused));
        if (!at.status)
            return said("無法讀取" + corner_quoted(at.path) + "：" + os_text(at.status.error()));
        std::move(at.files.begin(), at.files.end(), std::back_inserter(out.files));
        std::move(at.folders.begin(), at.folders.end(), std::back_inserter(out.folders));
        for (auto& sub : at.below) stack.push_back(sub.get());
    }
    return out;
}

}  // namespace

Said<FileList> walk(const std::string& folder) {
    Listed root;
    root.path = folder;
    return walk_listed(root);
}

Said<FileList> walk_at_once(const std::string& folder) {
    Listed root;
    root.path = folder;
    // A level of folders at a time, listed at once by a crew that fits the limits (the calling
    // thread alone where they leave room for no other). Once an entry is refused no folder
    // more is listed here: the walk in its order lists those it still comes to before the
    // first refusal.
    crew::Crew crew("qmk-walk");
    std::atomic<bool> refused{false};
    std::vector<Listed*> level{&root};
    while (!level.empty() && !refused.load(std::memory_order_relaxed)) {
        crew.for_ranges(level.size(), 1, [&](size_t from, size_t to) {
            for (size_t i = from; i < to && !refused.load(std::memory_order_relaxed); ++i) {
                list_folder(*level[i]);
                if (level[i]->refused) refused.store(true, std::memory_order_relaxed);
            }
        });
        std::vector<Listed*> next;
        for (Listed* at : level)
            for (auto& sub : at->below) next.push_back(sub.get());
        level = std::move(next);
    }
    return walk_listed(root);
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

int64_t entry_count(const std::string& folder) {
    auto names = platform::list_dir_names(folder);
    return names ? static_cast<int64_t>(names->size()) : -1;
}

}  // namespace qmk::mover
