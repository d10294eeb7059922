#include "core/common/glob.hpp"

#include <algorithm>
#include <cstddef>

namespace qmk::glob {
namespace {

// Width of the character that starts with byte `b`, as the name patterns
// measure it (lead byte only; continuation bytes count as two-byte leads).
size_t char_width(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xF0) return 4;
    if (b >= 0xE0) return 3;
    return 2;
}

size_t next_char(std::string_view text, size_t pos) {
    size_t w = char_width(static_cast<unsigned char>(text[pos]));
    return std::min(text.size(), pos + w);
}

}  // namespace

bool match(std::string_view pattern, std::string_view text) {
    size_t p = 0;
    size_t t = 0;
    size_t star = std::string_view::npos;  // position of the last '*' seen
    size_t star_t = 0;                     // where that '*' last began absorbing
    while (t < text.size()) {
        if (p < pattern.size()) {
            const char c = pattern[p];
            if (c == '*') {
                star = p++;
                star_t = t;
                continue;
            }
            if (c == '?') {
                t = next_char(text, t);
                ++p;
                continue;
            }
            if (c == text[t]) {
                ++p;
                ++t;
                continue;
            }
        }
        if (star == std::string_view::npos) return false;
        p = star + 1;
        star_t = next_char(text, star_t);
        t = star_t;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace qmk::glob
