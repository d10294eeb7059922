/*
 * Lower-cases, trims and parses text for name and path comparisons, with ICU for Unicode casing
 * and White_Space tests. to_lower takes an ASCII fast path; otherwise it replaces ill-formed UTF-8
 * lossily, converts to UTF-16, lower-cases in the root locale and converts back. trim_white_space
 * returns a view into its input, so the caller must keep that text alive.
 */
#include "core/tree/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "core/common/wtf8.hpp"

namespace qmk::text {
namespace {

bool all_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string to_lower(std::string_view utf8) {
    // ASCII has no special casing in the root locale: the fast path is exact.
    if (all_ascii(utf8)) return ascii_lower(utf8);

    std::string valid;
    // The lossy copy lives in `valid`, which `utf8` views from here on, so it must outlive every
    // later use of `utf8`.
    if (!wtf8::is_valid_utf8(utf8)) {
        valid = wtf8::to_utf8_lossy(utf8);
        utf8 = valid;
    }
    std::u16string wide;
    wtf8::to_wide(utf8, wide);

    // Full lower-casing grows a text by at most a factor of three (U+0130).
    std::vector<UChar> lower(wide.size() * 3 + 1);
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                               reinterpret_cast<const UChar*>(wide.data()),
                               static_cast<int32_t>(wide.size()), "", &err);
    // On overflow ICU still reports the needed length in len, so one retry with len + 1 units fits
    // it.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        lower.resize(static_cast<size_t>(len) + 1);
        err = U_ZERO_ERROR;
        len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                           reinterpret_cast<const UChar*>(wide.data()),
                           static_cast<int32_t>(wide.size()), "", &err);
    }
    // On any other ICU failure the input is returned as it stands (lossy-repaired if needed), not
    // lower-cased.
    if (U_FAILURE(err)) return std::string(utf8);
    return wtf8::utf16_to_utf8_lossy(std::u16string_view(
        reinterpret_cast<const char16_t*>(lower.data()), static_cast<size_t>(len)));
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

std::string_view trim_white_space(std::string_view utf8) {
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto n = static_cast<int32_t>(utf8.size());
    int32_t start = 0;
    while (start < n) {
        int32_t i = start;
        UChar32 c;
        U8_NEXT(p, i, n, c);
        // An ill-formed sequence gives a negative c and stops the trim, so it is kept.
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
        start = i;
    }
    int32_t end = n;
    while (end > start) {
        int32_t i = end;
        UChar32 c;
        // Steps back one code point, never before start, leaving i at that code point's first
        // byte.
        U8_PREV(p, start, i, c);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
        end = i;
    }
    return utf8.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
    // A lone "+" leaves empty text and is rejected below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<uint64_t>(c - '0');
        // Checked before multiplying: v = 1844674407370955161 with d = 6 exceeds (UINT64_MAX - 6)
        // / 10 = 1844674407370955160, so nullopt; with d = 5 it fits, giving UINT64_MAX.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace qmk::text
