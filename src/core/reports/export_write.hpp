// Writing an export file: render the chosen format, write it in one piece, and on failure
// undo what was written and explain in the user's words what went wrong and what to do,
// keyed on the Windows error code.
//
// Only a file that this call created or emptied is ever removed (see platform/outfile.hpp).
// The write itself goes through a `FileWriter`, the backend's unless a test hands in one
// that fails.
// With test hooks on, FERROVANE_TEST_DISK_FULL makes the write fail as on a full disk,
// without rendering anything.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/reports/export.hpp"
#include "core/reports/export_table.hpp"
#include "platform/outfile.hpp"
#include "platform/result.hpp"

namespace qmk::export_ {

struct Report;

/// The test hook variable that makes every export fail as on a full disk.
inline constexpr std::string_view DISK_FULL_HOOK = "FERROVANE_TEST_DISK_FULL";

/// Writes the rendered bytes of an export to its path in one piece.
using FileWriter = std::function<Status(const std::string& path, std::string_view bytes,
                                        const platform::OutfileOptions& options)>;

/// The backend's write (`platform::write_output_file`).
const FileWriter& native_file_writer();

/// Renders `table` (and for HTML `report`) in `format` and writes it to `path` through
/// `writer`. On failure the error's message is the text to show the user.
Status write(Format format, const Table& table, const Report* report, const std::string& path,
             const FileWriter& writer = native_file_writer());

/// The user's message for a failed write of `path` with `error`.
std::string error_text(const std::string& path, const Error& error);

}  // namespace qmk::export_
