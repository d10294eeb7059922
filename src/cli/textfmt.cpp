/*
 * Formats text fields and numbers for command-line output. right and left pad by code points,
 * never cutting. fixed and shortest both send non-finite values through non_finite, so they print
 * the same three words. shortest rebuilds the scientific digits from std::to_chars into plain
 * decimal or exponent form, and list joins those texts inside brackets.
 */
#include "cli/textfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/common/wtf8.hpp"

namespace qmk::cli::fmt {

size_t char_count(std::string_view utf8) { return wtf8::code_point_count(utf8); }

std::string right(std::string_view text, size_t width) {
    size_t n = char_count(text);
    std::string s;
    // Padding happens only for shorter text: "ab" in width 4 gets two spaces in front, while
    // "abcdef" in width 4 comes back unchanged.
    if (n < width) s.assign(width - n, ' ');
    s.append(text);
    return s;
}

std::string left(std::string_view text, size_t width) {
    size_t n = char_count(text);
    std::string s(text);
    if (n < width) s.append(width - n, ' ');
    return s;
}

namespace {

const char* non_finite(double v) {
    if (std::isnan(v)) return "NaN";
    // NaN is tested first because it compares false with 0; after that, the sign picks "-inf" or
    // "inf".
    return v < 0 ? "-inf" : "inf";
}

}  // namespace

std::string fixed(double v, int decimals) {
    if (!std::isfinite(v)) return non_finite(v);
    // 1.8e308 has 309 integer digits; room for those plus the decimals.
    char buf[400 + 64];
    // Clamping decimals to 0..64 keeps the digits within the buffer's 64 spare bytes.
    if (decimals < 0) decimals = 0;
    if (decimals > 64) decimals = 64;
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

std::string shortest(double v) {
    if (!std::isfinite(v)) return non_finite(v);
    char buf[64];
    // Scientific form without a precision gives the shortest digits that read back exactly; for
    // example, 12.5 becomes "1.25e+01".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    std::string out;
    if (!s.empty() && s[0] == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    // s is d[.ddd]e±XX
    size_t e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    // The exponent text keeps its sign, and atoi reads "+01" as 1 and "-07" as -7. The plus sign
    // and leading zeros disappear from the printed exponent.
    int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
    double mag = std::fabs(v);
    // Example: 9.5e-7 takes this branch and prints "9.5e-7". 1e16 has the single digit "1", so no
    // point is written and it prints "1e16".
    if (mag != 0.0 && (mag < 1e-5 || mag >= 1e16)) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.append(std::to_string(exp));
        return out;
    }
    if (mag == 0.0) return out + "0.0";
    // Example: 0.07 has digits "7" and exponent -2, so one zero follows "0." and the result is
    // "0.07".
    if (exp < 0) {
        out.append("0.");
        out.append(static_cast<size_t>(-exp - 1), '0');
        out.append(digits);
        return out;
    }
    size_t int_len = static_cast<size_t>(exp) + 1;
    // Example: 3.0 has digits "3" and int_len 1, so it prints "3" plus ".0". 12.5 has digits "125"
    // and int_len 2, so it takes the else branch and prints "12.5".
    if (digits.size() <= int_len) {
        out.append(digits);
        out.append(int_len - digits.size(), '0');
        out.append(".0");
    } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len);
    }
    return out;
}

std::string list(std::span<const double> values) {
    std::string s = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) s.append(", ");
        s.append(shortest(values[i]));
    }
    s.push_back(']');
    return s;
}

double round_half_away(double v) { return std::round(v); }

double round1(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace qmk::cli::fmt
