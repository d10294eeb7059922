#include "core/reports/export_table.hpp"

#include <algorithm>
#include <cstdio>

#include "core/tree/text.hpp"

namespace qmk::export_ {

uint64_t cell_number(const Cell& cell) {
    if (cell.is_num) return cell.num;
    return text::parse_unsigned(cell.text).value_or(0);
}

std::string cell_text(const Cell& cell) {
    return cell.is_num ? std::to_string(cell.num) : cell.text;
}

std::string date_text(uint64_t unix_seconds) {
    if (unix_seconds == 0) return {};
    const LocalTime t = local_time(unix_seconds);
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%u/%02u/%02u", unsigned{t.year},
                                unsigned{t.month}, unsigned{t.day});
    return std::string(buf, static_cast<size_t>(n));
}

std::string table_name(std::string_view name, char sep) {
    std::string_view t = name;
    while (!t.empty() && t.back() == sep) t.remove_suffix(1);
    const size_t cut = t.rfind(sep);
    if (cut != std::string_view::npos) t.remove_prefix(cut + 1);
    return std::string(t.empty() ? name : t);
}

}  // namespace qmk::export_
