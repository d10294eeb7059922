/*
 * Turns an export Table into CSV text. write_csv writes the header cells from header_cells and
 * then each row. Text cells pass through formula_safe and then csv_field, and each size cell
 * expands to value, unit and byte count, lining up with the header's three cells for that column.
 */
#include "core/reports/csv.hpp"

#include <algorithm>

namespace qmk::export_ {

std::vector<std::string> header_cells(const std::vector<Column>& columns) {
    std::vector<std::string> out;
    out.reserve(columns.size() + 2);
    for (const Column& c : columns) {
        out.push_back(c.title);
        if (c.kind == ColumnKind::Size) {
            out.emplace_back("單位");
            out.push_back(c.title + "（位元組）");
        }
    }
    return out;
}

std::string csv_field(std::string_view text) {
    // Text with none of the four special characters is returned as is. Otherwise, for example,
    // a"b,c becomes "a""b,c", with the inner quote doubled.
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string formula_safe(std::string_view text) {
    if (!text.empty()) {
        switch (text.front()) {
            case '=':
            case '+':
            case '-':
            case '@':
            case '\t':
            case '\r': {
                // Built by appending: g++ 12 at -O3 misreads "'" + string as an
                // overlapping copy (-Wrestrict) and the release build stops.
                std::string out;
                out.reserve(text.size() + 1);
                out.push_back('\'');
                out.append(text);
                return out;
            }
            default:
                break;
        }
    }
    return std::string(text);
}

std::string write_csv(const Table& table) {
    // The output starts with the three byte-order-mark bytes, ahead of the header line.
    std::string out = "\xEF\xBB\xBF";
    const std::vector<std::string> header = header_cells(table.columns);
    for (size_t i = 0; i < header.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += csv_field(header[i]);
    }
    out += "\r\n";
    for (const auto& row : table.rows) {
        // A short row writes only its own cells and extra cells are dropped, so such a line has
        // fewer fields than the header.
        const size_t n = std::min(row.size(), table.columns.size());
        for (size_t i = 0; i < n; ++i) {
            if (i > 0) out.push_back(',');
            const Cell& cell = row[i];
            switch (table.columns[i].kind) {
                case ColumnKind::Text:
                    // The apostrophe is added before quoting, so =a,b becomes "'=a,b".
                    out += csv_field(formula_safe(cell_text(cell)));
                    break;
                case ColumnKind::Size: {
                    const uint64_t bytes = cell_number(cell);
                    const SizeValue sv = size_value_unit(bytes);
                    // Under 1024 bytes the value is the whole number, otherwise one decimal from
                    // size_value_unit. For example, 1536 is written as 1.5,KB,1536.
                    out += bytes < 1024 ? std::to_string(bytes) : one_decimal(sv.value);
                    out.push_back(',');
                    out += sv.unit;
                    out.push_back(',');
                    out += std::to_string(bytes);
                    break;
                }
                case ColumnKind::Count:
                    out += std::to_string(cell_number(cell));
                    break;
                case ColumnKind::Date:
                    out += date_text(cell_number(cell));
                    break;
            }
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace qmk::export_
