// The walk of a folder to move (its files and folders, refusing links, mount points and
// special files inside it), and telling two walks apart.
#include "core/fileops/mover_steps.hpp"
#include "core/tree/pathstyle.hpp"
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

Said<FileList> walk(const std::string& folder) {
    FileList out;
    std::vector<std::string> stack{folder};
    std::optional<std::string> refused;
    while (!stack.empty() && !refused) {
        const std::string dir = std::move(stack.back());
        stack.pop_back();
        std::vector<std::string> subfolders;
        Status listed =
            platform::list_nodes(dir, [&](std::string_view name, const platform::NodeFacts& f) {
                if (refused) return;
                std::string path = join(dir, name);
                switch (f.kind) {
                    case platform::NodeKind::Link:
                    case platform::NodeKind::MountPoint:
                        refused =
                            "裡面有捷徑資料夾或連結（" + path + "），為了安全不搬這個資料夾。";
                        break;
                    case platform::NodeKind::Special:
                        refused = "裡面有裝置、管道或通訊端這類特殊檔案（" + path +
                                  "），為了安全不搬這個資料夾。";
                        break;
                    case platform::NodeKind::Folder:
                        out.folders.push_back({path, f.dev, f.ino, f.mtime_ns, f.ctime_ns});
                        subfolders.push_back(std::move(path));
                        break;
                    case platform::NodeKind::File:
                        out.files.push_back({std::move(path), f.size, f.dev, f.ino, f.mtime_ns,
                                             f.ctime_ns, f.nlink, f.allocated});
                        break;
                }
            });
        if (refused) break;
        if (!listed) return said("無法讀取" + corner_quoted(dir) + "：" + os_text(listed.error()));
        for (auto& s : subfolders) stack.push_back(std::move(s));
    }
    if (refused) return said(std::move(*refused));
    return out;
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
