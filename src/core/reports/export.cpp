/*
 * Formatting helpers for exports: the file extension of each format, one-decimal number text, byte
 * sizes scaled to binary units, and checked local calendar times.
 */
#include "core/reports/export.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "platform/clock.hpp"

namespace qmk::export_ {

std::string_view ext(Format f) {
    switch (f) {
        case Format::Xlsx:
            return "xlsx";
        case Format::Csv:
            return "csv";
        case Format::Html:
            return "html";
    }
    // Reached only for a value outside the three listed formats.
    return "xlsx";
}

std::string one_decimal(double v) {
    char buf[64];
    // Always one digit after the point; for example, 1.5 gives "1.5" and 2 gives "2.0".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    return std::string(buf, r.ptr);
}

SizeValue size_value_unit(uint64_t bytes) {
    static constexpr std::array<std::string_view, 5> UNITS = {"KB", "MB", "GB", "TB", "PB"};
    if (bytes < 1024) return {static_cast<double>(bytes), "B"};
    double x = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // Units stop at PB, so larger amounts are shown as more than 1024 PB.
    while (x >= 1024.0 && unit + 1 < UNITS.size()) {
        x /= 1024.0;
        ++unit;
    }
    // 1023.95 and up would print as "1024.0" of this unit: show the next one.
    if (unit + 1 < UNITS.size() && one_decimal(x) == "1024.0") {
        x /= 1024.0;
        ++unit;
    }
    // For example, 1048575 bytes is 1023.999 KB, which prints as "1024.0", so it becomes 1.0 MB.
    // The value is then rounded to one decimal.
    return {std::round(x * 10.0) / 10.0, UNITS[unit]};
}

std::string size_text(uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    const SizeValue v = size_value_unit(bytes);
    return one_decimal(v.value) + " " + std::string(v.unit);
}

LocalTime local_time(uint64_t unix_seconds) {
    // The same limit as a FILETIME: later instants have no calendar time.
    constexpr uint64_t FILETIME_EPOCH_TICKS = 116444736000000000ULL;
    // MAX_SECONDS works out to 910692810085, and any larger input gives an empty LocalTime.
    constexpr uint64_t MAX_SECONDS = (INT64_MAX - FILETIME_EPOCH_TICKS) / 10000000ULL;
    if (unix_seconds > MAX_SECONDS) return {};
    platform::LocalTime t = platform::local_time(static_cast<int64_t>(unix_seconds));
    // Fields outside these ranges also give an empty result, so nothing out of range reaches the
    // uint16_t casts.
    if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 ||
        t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59) {
        return {};
    }
    return {static_cast<uint16_t>(t.year), static_cast<uint16_t>(t.month),
            static_cast<uint16_t>(t.day), static_cast<uint16_t>(t.hour),
            static_cast<uint16_t>(t.minute)};
}

}  // namespace qmk::export_
