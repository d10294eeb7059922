// The folder table as CSV for spreadsheet programs.
//
// UTF-8 with a byte-order mark, comma-separated, every line ending in CR LF. A field is
// quoted only when it holds a comma, a double quote, CR or LF. A text cell that a
// spreadsheet would take for a formula (it begins with "=", "+", "-", "@", a tab or CR)
// is written with a leading apostrophe, so a file name can never run as a formula when
// the table is opened.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/reports/export_table.hpp"

namespace qmk::export_ {

/// The header texts: a size column gives three (its title, "單位", "{title}（位元組）").
std::vector<std::string> header_cells(const std::vector<Column>& columns);

/// A text ready for a CSV line: unchanged, or quoted with its double quotes doubled when it
/// holds a comma, a double quote, CR or LF.
std::string csv_field(std::string_view text);

/// A text made safe from formula evaluation: an apostrophe in front when it begins with
/// "=", "+", "-", "@", a tab or CR; otherwise unchanged.
std::string formula_safe(std::string_view text);

/// The CSV bytes of a table.
std::string write_csv(const Table& table);

}  // namespace qmk::export_
