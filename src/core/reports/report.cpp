/*
 * Gathers the summary an HTML report shows for one node. That summary holds the largest live
 * subfolders with the main category of each, the size of each file category from largest down, and
 * the cleanup rule groups whose space may be reclaimed. It also holds the node's totals and the
 * given time.
 */
#include <algorithm>

#include "core/reports/analysis.hpp"
#include "core/reports/report_html.hpp"
#include "core/tree/tree.hpp"

namespace qmk::export_ {

Report report(const Tree& tree, uint32_t node, uint64_t now) {
    Report r;
    const tree::Node& n = tree.node(node);
    std::vector<uint32_t> dirs;
    if (n.first_child != tree::NONE) {
        for (uint32_t i = 0; i < n.child_count; ++i) {
            const uint32_t id = n.first_child + i;
            const tree::Node& c = tree.node(id);
            if (c.is_dir() && !c.is_removed()) dirs.push_back(id);
        }
    }
    std::sort(dirs.begin(), dirs.end(),
              [&tree](uint32_t a, uint32_t b) { return tree.node(a).size > tree.node(b).size; });
    // The whole list is sorted first, and only the TOP_FOLDERS largest are kept.
    if (dirs.size() > TOP_FOLDERS) dirs.resize(TOP_FOLDERS);
    for (uint32_t id : dirs) {
        const tree::Node& c = tree.node(id);
        r.top.push_back({tree.name(id), c.size, c.files, main_category(tree, id)});
    }

    for (const analysis::TypeStat& t : analysis::type_breakdown(tree, node)) {
        if (t.size > 0) r.types.push_back({t.size, t.category, t.files});
    }
    // stable_sort keeps the breakdown's own order among categories of equal size.
    std::stable_sort(r.types.begin(), r.types.end(),
                     [](const TypeShare& a, const TypeShare& b) { return a.size > b.size; });

    const auto& rules_list = rules::builtin();
    for (const rules::Group& g : rules::evaluate(tree, node, rules_list, now)) {
        // A group whose rule index falls outside the built-in list is skipped instead of read out
        // of range.
        if (g.rule >= rules_list.size()) continue;
        const rules::Rule& rule = rules_list[g.rule];
        // Risky rules, rules marked no_delete and groups totalling 0 bytes never count toward
        // reclaimable space.
        if (rule.risk == rules::Risk::Risky || rule.no_delete || g.total == 0) continue;
        r.reclaim.push_back({rule.title, g.total, g.items.size(), rule.risk});
    }

    r.path = tree.path(node);
    r.size = n.size;
    r.files = n.files;
    r.dirs = n.dirs;
    r.app = std::string(APP_LINE);
    r.now = now;
    return r;
}

}  // namespace qmk::export_
