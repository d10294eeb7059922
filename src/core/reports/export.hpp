// Export formats, the human-readable size text and local calendar time.
//
// These are the pieces of the export module that the scan command's summary
// needs: sizes as people read them ("1023 B", "1.3 KB", "2.0 GB"; steps of
// 1024, one decimal, halves rounded away from zero) and the local time of a
// Unix instant for file names and date cells. The namespace carries a
// trailing underscore because `export` is a keyword.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qmk::export_ {

/// The export formats, with their stored values.
enum class Format : uint8_t { Xlsx = 0, Csv = 1, Html = 2 };

/// The file extension of a format, without the dot: "xlsx", "csv", "html".
std::string_view ext(Format f);

/// The size text of a byte count: "{} B" below 1024, else one decimal and the
/// unit KB, MB, GB, TB or PB ("1.0 KB", "1023.9 KB", "16384.0 PB").
std::string size_text(uint64_t bytes);

struct SizeValue {
    double value;           // already taken to one decimal from 1024 bytes on
    std::string_view unit;  // "B", "KB", "MB", "GB", "TB" or "PB"
};

/// The value and unit a byte count is shown with (the numbers of `size_text`).
SizeValue size_value_unit(uint64_t bytes);

/// A value of `size_value_unit` written with exactly one decimal ("1.3", "16384.0").
std::string one_decimal(double v);

/// Local calendar time to the minute.
struct LocalTime {
    uint16_t year = 1970;
    uint16_t month = 1;
    uint16_t day = 1;
    uint16_t hour = 0;
    uint16_t minute = 0;
};

/// The local calendar time of Unix seconds in the machine's time zone;
/// 1970-01-01 00:00 when the instant cannot be converted.
LocalTime local_time(uint64_t unix_seconds);

}  // namespace qmk::export_
