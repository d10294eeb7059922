// Name patterns against a plain recursive reference matcher.
//
// Input bytes are mapped onto a small alphabet (ASCII letters, '*', '?' and
// characters of two, three and four bytes) so that pattern and text are valid
// UTF-8, where the pattern rule is defined character by character. A 0xFF byte
// separates the pattern from the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/reports/search.hpp"

namespace {

constexpr std::string_view ALPHABET[] = {"a", "b", ".", "*", "?", "é", "安", "😀"};

size_t width(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xF0) return 4;
    if (b >= 0xE0) return 3;
    return 2;
}

bool reference(std::string_view p, std::string_view t) {
    if (p.empty()) return t.empty();
    if (p[0] == '*') {
        size_t pos = 0;
        while (true) {
            if (reference(p.substr(1), t.substr(pos))) return true;
            if (pos >= t.size()) return false;
            pos += width(static_cast<unsigned char>(t[pos]));
        }
    }
    if (t.empty()) return false;
    if (p[0] == '?') {
        return reference(p.substr(1), t.substr(width(static_cast<unsigned char>(t[0]))));
    }
    // A literal character: all of its bytes must agree.
    size_t w = width(static_cast<unsigned char>(p[0]));
    return t.substr(0, w) == p.substr(0, w) && reference(p.substr(w), t.substr(w));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 24) size = 24;  // the reference is exponential in the number of stars
    std::string pattern;
    std::string text;
    bool in_text = false;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF) {
            in_text = true;
            continue;
        }
        std::string_view token = ALPHABET[data[i] % std::size(ALPHABET)];
        if (in_text && (token == "*" || token == "?")) token = "a";
        (in_text ? text : pattern) += token;
    }
    if (qmk::search::glob_match(pattern, text) != reference(pattern, text)) std::abort();
    return 0;
}
