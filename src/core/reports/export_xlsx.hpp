// The folder table as an XLSX workbook: typed cells, number formats, a frozen bold header
// row with filter buttons and column widths fitted to the text. The package itself comes
// from the workbook writer in xlsx.hpp.
#pragma once

#include <string>
#include <vector>

#include "core/reports/export_table.hpp"
#include "core/reports/xlsx.hpp"
#include "platform/result.hpp"

namespace qmk::export_ {

/// Starting widths: each header text's character count × 2 + 4.
std::vector<double> column_widths(const std::vector<std::string>& headers);

/// The header row: one bold, shaded text cell per header text.
std::vector<xlsx::Cell> header_text_cells(const std::vector<std::string>& headers);

/// The spreadsheet date serial of the local time of Unix seconds (days since 1899-12-30
/// with the time of day as a fraction; seconds dropped).
double date_serial(uint64_t unix_seconds);

/// The workbook bytes of a table; fails only when the package would pass the ZIP limits.
Result<std::string> write_xlsx(const Table& table);

}  // namespace qmk::export_
