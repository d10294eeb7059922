/*
 * Sums file sizes and counts under a tree node by category and, inside each category, by
 * extension. type_breakdown walks the subtree once with an explicit stack and asks breakdown_ext
 * for each file's extension key. It then turns the per-category maps into sorted, capped lists.
 */
#include "core/reports/analysis.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/common/wtf8.hpp"

namespace qmk::analysis {
namespace {

struct Totals {
    uint64_t size = 0;
    uint64_t files = 0;
};

}  // namespace

std::string breakdown_ext(std::string_view name) {
    // The last dot decides. "a.tar.GZ" gives "gz", "README" and "name." give "", and ".bashrc"
    // gives "bashrc".
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    const std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > MAX_EXT_BYTES) return {};
    std::string out = wtf8::to_utf8_lossy(ext);
    for (char& c : out) {
        // Only ASCII letters change, because the bytes of multi-byte UTF-8 sequences fall outside
        // A to Z.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::vector<TypeStat> type_breakdown(const Tree& tree, uint32_t node) {
    // There are ten slots, one for each category 0 to 9, and a category above 9 is counted as 0.
    std::array<Totals, 10> totals{};
    std::array<std::unordered_map<std::string, Totals>, 10> by_ext;
    std::vector<uint32_t> stack{node};
    while (!stack.empty()) {
        const uint32_t id = stack.back();
        stack.pop_back();
        const tree::Node& n = tree.node(id);
        if (n.is_removed()) continue;
        if (n.is_dir()) {
            if (n.first_child != tree::NONE) {
                // A directory's children are the contiguous ids first_child to first_child +
                // child_count - 1. A removed node was dropped above, so nothing under it is ever
                // pushed.
                for (uint32_t i = 0; i < n.child_count; ++i) stack.push_back(n.first_child + i);
            }
            continue;
        }
        const uint8_t cat = n.category() <= 9 ? n.category() : 0;
        totals[cat].size += n.size;
        totals[cat].files += 1;
        Totals& e = by_ext[cat][breakdown_ext(tree.name_bytes(id))];
        e.size += n.size;
        e.files += 1;
    }

    std::vector<TypeStat> out;
    for (uint8_t cat = 0; cat < 10; ++cat) {
        if (totals[cat].files == 0) continue;
        TypeStat ts;
        ts.category = cat;
        ts.size = totals[cat].size;
        ts.files = totals[cat].files;
        ts.exts.reserve(by_ext[cat].size());
        for (auto& [ext, t] : by_ext[cat]) ts.exts.push_back({ext, t.size, t.files});
        // Extensions with equal sizes keep the hash map's iteration order, since stable_sort only
        // preserves the order they were pushed in.
        std::stable_sort(ts.exts.begin(), ts.exts.end(),
                         [](const ExtStat& a, const ExtStat& b) { return a.size > b.size; });
        if (ts.exts.size() > MAX_EXTS) ts.exts.resize(MAX_EXTS);
        out.push_back(std::move(ts));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const TypeStat& a, const TypeStat& b) { return a.size > b.size; });
    return out;
}

}  // namespace qmk::analysis
