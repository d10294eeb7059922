/*
 * Helpers that turn table cells and raw values into export text: a cell's number or text, a byte
 * count scaled to a unit and rounded to one decimal, a local date, and the last component of a
 * name. Each function stands alone and keeps no state.
 */
#include "core/export_table.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace qmk::export_ {

// A numeric cell gives its number as is. A text cell must be plain decimal digits with at most one
// leading '+'; empty text, a lone '+', any other character or a value beyond UINT64_MAX gives 0.
uint64_t cell_number(const Cell& cell) {
    if (cell.is_num) return cell.num;
    std::string_view t = cell.text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return 0;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return 0;
        const auto d = static_cast<uint64_t>(c - '0');
        // The test keeps v * 10 + d at or below UINT64_MAX without overflowing, so
        // "18446744073709551616" gives 0.
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

std::string cell_text(const Cell& cell) {
    return cell.is_num ? std::to_string(cell.num) : cell.text;
}

std::string one_decimal(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    return std::string(buf, r.ptr);
}

SizeValue size_value_unit(uint64_t bytes) {
    static constexpr std::array<std::string_view, 5> UNITS = {"KB", "MB", "GB", "TB", "PB"};
    if (bytes < 1024) return {static_cast<double>(bytes), "B"};
    double x = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // The loop stops at PB, so a larger count stays in PB with a value above 1024.
    while (x >= 1024.0 && unit + 1 < UNITS.size()) {
        x /= 1024.0;
        ++unit;
    }
    // A value that would show as "1024.0" of a unit is shown in the next one.
    if (unit + 1 < UNITS.size() && one_decimal(x) == "1024.0") {
        x /= 1024.0;
        ++unit;
    }
    // Rounded to one decimal so the number matches the text `one_decimal` gives.
    return {std::round(x * 10.0) / 10.0, UNITS[unit]};
}

std::string date_text(uint64_t unix_seconds) {
    // Zero stands for no time and gives empty text.
    if (unix_seconds == 0) return {};
    const LocalTime t = local_time(unix_seconds);
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%u/%02u/%02u", unsigned{t.year},
                                unsigned{t.month}, unsigned{t.day});
    return std::string(buf, static_cast<size_t>(n));
}

// Trailing separators are dropped first, so "a/b/" with '/' gives "b". A name made only of
// separators is returned unchanged.
std::string table_name(std::string_view name, char sep) {
    std::string_view t = name;
    while (!t.empty() && t.back() == sep) t.remove_suffix(1);
    const size_t cut = t.rfind(sep);
    if (cut != std::string_view::npos) t.remove_prefix(cut + 1);
    return std::string(t.empty() ? name : t);
}

}  // namespace qmk::export_
