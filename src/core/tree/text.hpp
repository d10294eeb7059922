// Text helpers shared by every module that compares names and paths.
//
// Lower-casing comes in two kinds, as each caller needs: full Unicode
// (ICU's full case mapping in the root locale, so "İ" becomes "i̇" and the
// text may grow) and ASCII only (A-Z to a-z, every other byte unchanged).
// Input that is not well-formed UTF-8 is first read with U+FFFD in place of
// each ill-formed part, the way names are shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmk::text {

/// Full Unicode lower-case mapping of UTF-8 text (root locale).
std::string to_lower(std::string_view utf8);

/// A-Z folded to a-z; every other byte kept.
std::string ascii_lower(std::string_view s);

/// Unicode White_Space property of a code point.
bool is_white_space(char32_t cp);

/// Removes leading and trailing White_Space characters from UTF-8 text.
std::string_view trim_white_space(std::string_view utf8);

/// An unsigned decimal: one or more digits with an optional leading "+", nothing else, within
/// 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view text);

}  // namespace qmk::text
