/*
 * Turns a folder table into the cells of one worksheet and hands that sheet to the workbook
 * writer. Each row is read cell by cell against its column's kind. A Size column widens into three
 * cells: the shown value, its unit and the exact bytes. Dates become spreadsheet serials of the
 * local time. Column widths start from the header texts and only grow as text cells and byte
 * headers need more room.
 */
#include "core/reports/export_xlsx.hpp"

#include <algorithm>

#include "core/common/wtf8.hpp"
#include "core/reports/csv.hpp"
#include "core/tree/text.hpp"

namespace qmk::export_ {
namespace {

// The estimated width is 2 plus 1.1 per ASCII code point and 2.1 per other code point, capped at
// 80. For example, "abc" gives 5.3 and "名稱" gives 6.2.
double text_width(std::string_view s) {
    size_t ascii = 0;
    size_t other = 0;
    wtf8::for_each_code_point(s, [&](uint32_t cp) { ++(cp < 0x80 ? ascii : other); });
    return std::min(80.0,
                    2.0 + 1.1 * static_cast<double>(ascii) + 2.1 * static_cast<double>(other));
}

/// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March so that the leap day falls at its end, which makes January
    // and February belong to the year before.
    y -= m <= 2;
    // This floors the year into 400-year eras, for negative years as well as positive ones.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The day of the year is counted from March 1. For 1 March, m=3 gives (0+2)/5 + 1 - 1 = 0.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Eras count from 0000-03-01, and subtracting 719468 moves the origin to 1970-01-01, so that
    // date gives 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::vector<double> column_widths(const std::vector<std::string>& headers) {
    std::vector<double> out;
    out.reserve(headers.size());
    for (const auto& h : headers)
        out.push_back(static_cast<double>(wtf8::code_point_count(h)) * 2 + 4);
    return out;
}

std::vector<xlsx::Cell> header_text_cells(const std::vector<std::string>& headers) {
    std::vector<xlsx::Cell> out;
    out.reserve(headers.size());
    for (const auto& h : headers) out.push_back(xlsx::Cell::make_text(h, xlsx::style::HEADER));
    return out;
}

double date_serial(uint64_t unix_seconds) {
    const LocalTime t = local_time(unix_seconds);
    const int64_t days = days_from_civil(t.year, t.month, t.day);
    // 25569 is the serial of 1970-01-01 in a count from 1899-12-30. The minutes of the day add a
    // fraction, so 12:00 adds 720/1440 = 0.5.
    return static_cast<double>(days + 25569) + (t.hour * 60.0 + t.minute) / 1440.0;
}

Result<std::string> write_xlsx(const Table& table) {
    using xlsx::Cell;
    namespace style = xlsx::style;
    const std::vector<std::string> headers = header_cells(table.columns);

    xlsx::Sheet sheet;
    sheet.filter = true;
    sheet.widths = column_widths(headers);
    sheet.rows.reserve(table.rows.size() + 1);
    sheet.rows.push_back(header_text_cells(headers));
    for (const auto& row : table.rows) {
        std::vector<Cell> out;
        out.reserve(headers.size());
        const size_t n = std::min(row.size(), table.columns.size());
        for (size_t i = 0; i < n; ++i) {
            const auto& cell = row[i];
            switch (table.columns[i].kind) {
                case ColumnKind::Text: {
                    std::string text = cell_text(cell);
                    // The width slot is the position in `out`, not i, because each Size column
                    // written earlier in the row has already added three cells.
                    const size_t col = out.size();
                    if (col < sheet.widths.size()) {
                        sheet.widths[col] = std::max(sheet.widths[col], text_width(text));
                    }
                    out.push_back(Cell::make_text(std::move(text), style::TEXT));
                    break;
                }
                case ColumnKind::Size: {
                    const uint64_t bytes = cell_number(cell);
                    const SizeValue sv = size_value_unit(bytes);
                    // Below 1024 bytes the shown value is the whole byte count with thousands
                    // separators. From 1024 on it is the one-decimal value, so 1536 bytes gives
                    // 1.5 beside "KB".
                    if (bytes < 1024) {
                        out.push_back(
                            Cell::make_number(static_cast<double>(bytes), style::THOUSANDS));
                    } else {
                        out.push_back(Cell::make_number(sv.value, style::ONE_DECIMAL));
                    }
                    out.push_back(Cell::make_text(std::string(sv.unit), style::CENTRED));
                    // The third cell keeps the exact byte count, because the shown value is
                    // rounded to one decimal.
                    out.push_back(Cell::make_number(static_cast<double>(bytes), style::THOUSANDS));
                    break;
                }
                case ColumnKind::Count:
                    out.push_back(Cell::make_number(static_cast<double>(cell_number(cell)),
                                                    style::THOUSANDS));
                    break;
                case ColumnKind::Date: {
                    const uint64_t s = cell_number(cell);
                    // A 0 means no date and gives an empty cell rather than the serial of the
                    // epoch.
                    out.push_back(s == 0 ? Cell::make_empty(style::TEXT)
                                         : Cell::make_number(date_serial(s), style::DATE));
                    break;
                }
            }
        }
        sheet.rows.push_back(std::move(out));
    }
    for (size_t i = 0; i < headers.size(); ++i) {
        // Any header that contains "位元組" widens its column to at least 20, whatever the cells
        // held.
        if (headers[i].find("位元組") != std::string::npos) {
            sheet.widths[i] = std::max(sheet.widths[i], 20.0);
        }
    }
    sheet.name = xlsx::sheet_name(table.name);
    // A name that sheet_name reduces to nothing or to white space falls back to "匯出".
    if (sheet.name.empty() || text::trim_white_space(sheet.name).empty()) sheet.name = "匯出";
    return xlsx::write_workbook(sheet);
}

}  // namespace qmk::export_
