// The tree of a volume or folder built from the record table: a compressed
// parent-to-children index, the case-insensitive lookup of the scanned folder,
// a breadth-first layout that gives every folder's children consecutive ids,
// and the one-call scan used by the administrator commands.
#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "core/ntfs/mft.hpp"
#include "core/tree/filetypes.hpp"
#include "core/tree/text.hpp"
#include "core/tree/treebuild.hpp"
#include "core/walk/scan.hpp"

namespace qmk::mft {

namespace {

using Clock = std::chrono::steady_clock;

bool counts(uint64_t r, uint64_t p, uint64_t n) {
    return p < n && p != EXTEND_RECORD && r > LAST_SYSTEM_RECORD && r != p &&
           (p == ROOT_RECORD || p > LAST_SYSTEM_RECORD);
}

}  // namespace

ChildIndex children_index(const MftRecords& m) {
    const uint64_t n = m.infos.size();
    ChildIndex idx;
    idx.offsets.assign(n + 1, 0);
    auto own = [&](uint64_t r) {
        const RecordInfo& i = m.infos[r];
        return (i.flags & rflag::IN_USE) && !(i.flags & rflag::EXTENSION) && i.name.len != 0 &&
               counts(r, i.parent, n);
    };
    // Counts first (shifted by one), then prefix sums give each parent's start.
    for (uint64_t r = 0; r < n; ++r)
        if (own(r)) ++idx.offsets[m.infos[r].parent + 1];
    for (const NameLink& l : m.extra_names)
        if (counts(l.record, l.parent, n)) ++idx.offsets[l.parent + 1];
    for (uint64_t p = 0; p < n; ++p) idx.offsets[p + 1] += idx.offsets[p];
    const uint32_t total = idx.offsets[n];
    idx.children.resize(total);
    idx.names.resize(total);
    std::vector<uint32_t> next(idx.offsets.begin(), idx.offsets.end() - 1);
    for (uint64_t r = 0; r < n; ++r) {
        if (!own(r)) continue;
        const uint32_t at = next[m.infos[r].parent]++;
        idx.children[at] = static_cast<uint32_t>(r);
        idx.names[at] = m.infos[r].name;
    }
    for (const NameLink& l : m.extra_names) {
        if (!counts(l.record, l.parent, n)) continue;
        const uint32_t at = next[l.parent]++;
        idx.children[at] = l.record;
        idx.names[at] = l.name;
    }
    return idx;
}

std::optional<uint32_t> find_subtree(const MftRecords& m, const ChildIndex& idx,
                                     std::string_view t) {
    uint32_t cur = ROOT_RECORD;
    std::string_view rest = t.size() > 3 ? t.substr(3) : std::string_view{};
    while (!rest.empty()) {
        const size_t sep = rest.find('\\');
        const std::string_view part = rest.substr(0, sep);
        rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + 1);
        if (part.empty()) continue;
        const std::string want = text::to_lower(part);
        if (uint64_t{cur} + 1 >= idx.offsets.size()) return std::nullopt;
        std::optional<uint32_t> found;
        for (uint32_t k = idx.offsets[cur]; k < idx.offsets[cur + 1]; ++k) {
            if (text::to_lower(m.name_bytes(idx.names[k])) == want) {
                found = idx.children[k];
                break;
            }
        }
        if (!found) return std::nullopt;
        cur = *found;
    }
    return cur;
}

Result<Tree> build_tree_from_records(const MftRecords& m, const ChildIndex& idx, uint32_t root,
                                     std::string_view root_text) {
    const uint64_t n = m.infos.size();
    auto t = Tree::with_root(root_text, tree::flag::DIR, root < n ? m.infos[root].mtime : 0,
                             idx.children.size() + 1);
    if (!t) return t.error();
    Tree& tr = *t;
    tr.frns.reserve(idx.children.size() + 1);
    tr.frns.push_back(root);

    struct Item {
        uint32_t id;
        uint32_t rec;
        bool generated;
    };
    std::vector<Item> queue{{0, root, false}};
    // A folder record is entered once: on a damaged volume a folder may be
    // named below itself, and the layout would otherwise never end.
    std::vector<bool> entered(n, false);
    if (root < n) entered[root] = true;
    for (size_t head = 0; head < queue.size(); ++head) {
        const Item it = queue[head];
        if (uint64_t{it.rec} + 1 >= idx.offsets.size()) continue;
        const uint32_t first = tr.len();
        for (uint32_t k = idx.offsets[it.rec]; k < idx.offsets[it.rec + 1]; ++k) {
            const uint32_t c = idx.children[k];
            if (c >= n || tr.len() >= tree::NONE - 1) continue;
            const RecordInfo& info = m.infos[c];
            const std::string_view name = m.name_bytes(idx.names[k]);
            treebuild::Entry e;
            e.dir = info.flags & rflag::DIR;
            e.reparse = info.attributes & FILE_ATTR_REPARSE;
            e.hidden = info.attributes & FILE_ATTR_HIDDEN;
            e.system = info.attributes & FILE_ATTR_SYSTEM;
            e.size = info.size;
            e.alloc = info.alloc;
            e.mtime = info.mtime;
            Node node = treebuild::classify(name, e, it.generated);
            node.parent = it.id;
            tr.push_node(node, name);
            tr.frns.push_back(c);
        }
        const uint32_t added = tr.len() - first;
        if (added == 0) continue;
        tr.node_mut(it.id).first_child = first;
        tr.node_mut(it.id).child_count = added;

        std::optional<std::vector<std::string>> lower_names;
        const treebuild::SiblingNames siblings = [&]() -> const std::vector<std::string>& {
            if (!lower_names) {
                lower_names.emplace();
                for (uint32_t s = first; s < first + added; ++s)
                    lower_names->push_back(text::to_lower(tr.name_bytes(s)));
            }
            return *lower_names;
        };
        for (uint32_t id = first; id < first + added; ++id) {
            const Node& child = tr.node(id);
            if (!child.is_dir() || child.has(tree::flag::REPARSE)) continue;
            const uint32_t rec = static_cast<uint32_t>(tr.frns[id]);
            const bool g = it.generated || treebuild::is_generated_folder(
                                               text::to_lower(tr.name_bytes(id)), siblings);
            if (g) tr.node_mut(id).typ = tree::make_typ(tree::category::TEMP, 0);
            if (entered[rec]) continue;
            entered[rec] = true;
            queue.push_back({id, rec, g});
        }
    }

    treebuild::sum_totals(tr);
    tr.type_exts = ExtRegistry::init().snapshot();
    return t;
}

Result<MftScan> scan_path_with(std::string_view path, uint64_t threads, uint64_t chunk_mb) {
    auto nt = scan::nt_path(path);
    if (!nt) return nt.error();
    const std::string* t = &nt->text;
    if (t->size() <= 2 || (*t)[1] != ':') return Error::unsupported("只支援本機磁碟");
    auto vol = open_mft(*t);
    if (!vol) return vol.error();
    auto table = read_all_records(*vol, threads, chunk_mb, [](uint64_t, uint64_t) {});
    if (!table) return table.error();
    const auto t0 = Clock::now();
    std::optional<Tree> tree;
    {
        ChildIndex idx = children_index(*table);
        auto rec = find_subtree(*table, idx, *t);
        if (!rec)
            return Error::not_found("在 MFT 裡找不到 " + *t).with_code(wincode::PATH_NOT_FOUND);
        auto built = build_tree_from_records(*table, idx, *rec, *t);
        if (!built) return built.error();
        tree = std::move(*built);
    }
    MftScan out;
    out.stats.records = table->records;
    out.stats.bytes_read = table->bytes_read;
    out.stats.read_ms = table->read_ms;
    out.stats.parse_ms = table->parse_ms;
    out.stats.threads = table->threads;
    out.stats.chunk_mb = table->chunk_mb;
    out.stats.torn = table->torn;
    out.stats.orphans = table->orphans;
    const double merge_ms = table->merge_ms;
    *table = MftRecords{};
    vol = Error{};
    tree->finish();
    out.stats.build_ms =
        merge_ms + std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    out.tree = std::move(*tree);
    return out;
}

Result<MftScan> scan_path(std::string_view path) {
    return scan_path_with(path, default_threads(), 8);
}

json::Value Geometry::serialize() const {
    json::Value o = json::Value::object();
    o.set("record_size", record_size);
    o.set("cluster_size", cluster_size);
    o.set("sector_size", sector_size);
    o.set("valid_data_length", valid_data_length);
    o.set("mft_start_lcn", mft_start_lcn);
    o.set("rec0_attribute_list", rec0_attribute_list);
    o.set("rec0_runs", rec0_runs);
    o.set("rec0_bytes", rec0_bytes);
    json::Value ext = json::Value::array();
    for (uint64_t r : rec0_extension_records) ext.push(r);
    o.set("rec0_extension_records", std::move(ext));
    o.set("total_runs", total_runs);
    o.set("total_bytes", total_bytes);
    json::Value w = json::Value::array();
    for (const auto& s : warnings) w.push(s);
    o.set("warnings", std::move(w));
    return o;
}

json::Value MftStats::serialize() const {
    json::Value o = json::Value::object();
    o.set("records", records);
    o.set("bytes_read", bytes_read);
    o.set("read_ms", read_ms);
    o.set("parse_ms", parse_ms);
    o.set("build_ms", build_ms);
    o.set("threads", threads);
    o.set("chunk_mb", chunk_mb);
    o.set("torn", torn);
    o.set("orphans", orphans);
    return o;
}

}  // namespace qmk::mft
