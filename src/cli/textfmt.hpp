// Pieces of the command line's line formats.
//
// Field widths count characters (Unicode code points), not bytes and not
// display columns, so a label of four ideographs fills four places of its
// field; a value longer than its field is never cut. Fixed-point numbers round
// an exact half to the even neighbour (1234.5 with no decimals is 1234), the
// way the decimal value of the double is rounded exactly, not the way naive
// scaling would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qmk::cli::fmt {

/// Bytes in a mebibyte and in a gibibyte, the units the reports print sizes in.
inline constexpr double MIB = 1048576.0;
inline constexpr double GIB = 1073741824.0;

/// The number of code points of UTF-8 text (continuation bytes not counted).
size_t char_count(std::string_view utf8);

/// `text` right-aligned in a field of `width` characters (no cutting).
std::string right(std::string_view text, size_t width);
/// `text` left-aligned in a field of `width` characters (no cutting).
std::string left(std::string_view text, size_t width);

/// `v` in fixed-point form with `decimals` digits after the point; NaN, inf, -inf otherwise.
std::string fixed(double v, int decimals);

/// The shortest text that reads back as `v`, with ".0" after a whole number,
/// in exponent form below 1e-5 and from 1e16 (9.5e-7, 1e16); NaN, inf, -inf
/// when not finite.
std::string shortest(double v);

/// A list of values in the list form: [12.5, 3.0, 0.07].
std::string list(std::span<const double> values);

/// Nearest whole number, halves away from zero.
double round_half_away(double v);
/// Rounded to one decimal: round(v * 10) / 10, halves away from zero.
double round1(double v);

}  // namespace qmk::cli::fmt
