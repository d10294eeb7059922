/*
 * Builds the folder table that the export writers render, and holds the cell readers they share,
 * so that any cell can be read as a number or as text whatever it was made as. `children_table`
 * takes the live children of one node and orders them by size. It fills each row with six cells in
 * the same order as the six columns it declares, because writers pair a cell with its column by
 * index.
 */
#include "core/reports/export_table.hpp"

#include <algorithm>
#include <cstdio>

#include "core/tree/text.hpp"
#include "core/tree/tree.hpp"

namespace qmk::export_ {

uint64_t cell_number(const Cell& cell) {
    if (cell.is_num) return cell.num;
    // A text cell that is not a plain unsigned decimal reads as 0, so a Size, Count or Date column
    // never fails on text.
    return text::parse_unsigned(cell.text).value_or(0);
}

std::string cell_text(const Cell& cell) {
    return cell.is_num ? std::to_string(cell.num) : cell.text;
}

std::string date_text(uint64_t unix_seconds) {
    // 0 stands for no date, so the cell is left empty instead of showing the local date of the
    // epoch.
    if (unix_seconds == 0) return {};
    const LocalTime t = local_time(unix_seconds);
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%u/%02u/%02u", unsigned{t.year},
                                unsigned{t.month}, unsigned{t.day});
    return std::string(buf, static_cast<size_t>(n));
}

Table children_table(const Tree& tree, uint32_t node) {
    const tree::Node& parent = tree.node(node);
    std::vector<uint32_t> ids;
    if (parent.first_child != tree::NONE) {
        ids.reserve(parent.child_count);
        for (uint32_t i = 0; i < parent.child_count; ++i) {
            // The children of a node sit at consecutive ids starting at first_child, so the i-th
            // child is first_child + i.
            const uint32_t id = parent.first_child + i;
            if (!tree.node(id).is_removed()) ids.push_back(id);
        }
    }
    // The largest come first. std::sort is not stable, so children of equal size can come out in
    // any order.
    std::sort(ids.begin(), ids.end(),
              [&tree](uint32_t a, uint32_t b) { return tree.node(a).size > tree.node(b).size; });

    Table table;
    table.name = table_name(tree.name(node), pathstyle::separator(tree.style()));
    table.columns = {{"名稱", ColumnKind::Text},     {"類型", ColumnKind::Text},
                     {"大小", ColumnKind::Size},     {"檔案數", ColumnKind::Count},
                     {"修改日期", ColumnKind::Date}, {"路徑", ColumnKind::Text}};
    table.rows.reserve(ids.size());
    for (uint32_t id : ids) {
        const tree::Node& n = tree.node(id);
        const bool dir = n.is_dir();
        std::vector<Cell> row;
        row.reserve(6);
        row.push_back(Cell::of_text(tree.name(id)));
        row.push_back(Cell::of_text(std::string(dir ? FOLDER_TYPE : category(n.category()).name)));
        row.push_back(Cell::of_num(n.size));
        // A file counts as one file, and a folder shows the count of files under it.
        row.push_back(Cell::of_num(dir ? n.files : 1));
        row.push_back(Cell::of_num(n.mtime));
        row.push_back(Cell::of_text(tree.path(id)));
        table.rows.push_back(std::move(row));
    }
    return table;
}

std::string table_name(std::string_view name, char sep) {
    std::string_view t = name;
    while (!t.empty() && t.back() == sep) t.remove_suffix(1);
    // Trailing separators are dropped first, so "C:\Work\" gives "Work", and "C:\" gives "C:"
    // because no separator is left to cut at.
    const size_t cut = t.rfind(sep);
    if (cut != std::string_view::npos) t.remove_prefix(cut + 1);
    // When nothing is left, as for "/", the whole name is used so the table never gets an empty
    // name.
    return std::string(t.empty() ? name : t);
}

}  // namespace qmk::export_
