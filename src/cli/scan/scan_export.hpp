// The export step of the scan command: the file name rules it uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/reports/export.hpp"

namespace qmk::cli {

/// Why an export stopped when memory ran out while it was made or written.
inline constexpr std::string_view EXPORT_NO_MEMORY =
    "記憶體不足，無法做出匯出檔 / not enough memory to write the export";

/// A folder name made safe for a file name: control characters and \ / : * ? " < > |
/// become "_", then leading and trailing "_", "." and white space are trimmed; "掃描" when
/// nothing is left.
std::string safe_name(std::string_view name);

/// The folder name a default export file is named after: the last component of the path
/// as typed, or `root` (the walk's root text) when the path has none (a drive root, a
/// path ending in "..").
std::string export_folder_name(std::string_view path_arg, std::string_view root);

/// "Ferrovane-{safe name}-{yyyymmdd}-{hhmm}.{ext}" for the local time of `now`, the safe
/// name cut so that the whole stays within 255 bytes.
std::string default_export_name(std::string_view folder_name, uint64_t now, export_::Format format);

}  // namespace qmk::cli
