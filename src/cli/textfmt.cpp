#include "cli/textfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace qmk::cli::fmt {

size_t char_count(std::string_view utf8) {
    size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string right(std::string_view text, size_t width) {
    size_t n = char_count(text);
    std::string s;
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
    return v < 0 ? "-inf" : "inf";
}

}  // namespace

std::string fixed(double v, int decimals) {
    if (!std::isfinite(v)) return non_finite(v);
    // 1.8e308 has 309 integer digits; room for those plus the decimals.
    char buf[400 + 64];
    if (decimals < 0) decimals = 0;
    if (decimals > 64) decimals = 64;
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

std::string shortest(double v) {
    if (!std::isfinite(v)) return non_finite(v);
    char buf[64];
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
    int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
    double mag = std::fabs(v);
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
    if (exp < 0) {
        out.append("0.");
        out.append(static_cast<size_t>(-exp - 1), '0');
        out.append(digits);
        return out;
    }
    size_t int_len = static_cast<size_t>(exp) + 1;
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

namespace qmk::cli::fmt {

std::string lossy_utf8(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out.append(REPLACEMENT);
            ++i;
            continue;
        }
        // Consume the longest valid prefix; an incomplete one is one replacement.
        size_t j = 1;
        while (j < len && i + j < n) {
            unsigned char b = p[i + j];
            bool ok = j == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
            ++j;
        }
        if (j == len) {
            out.append(bytes.substr(i, len));
        } else {
            out.append(REPLACEMENT);
        }
        i += j;
    }
    return out;
}

}  // namespace qmk::cli::fmt
