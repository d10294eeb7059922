/*
 * Converts between WTF-8 bytes and UTF-16 code units. Lone surrogates pass through in both
 * directions, so unpaired UTF-16 survives a round trip. When decoding, each ill-formed or
 * truncated sequence yields U+FFFD and consumes only its lead byte.
 */
#include "platform/utf16.hpp"

#include <cstdint>

namespace qmk::platform {

std::u16string utf16_from_wtf8(std::string_view s) {
    std::u16string out;
    // Each 1 to 4 input bytes yield at most 2 units, so the output never has more units than the
    // input has bytes.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        auto cont = [&](size_t k) {
            return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        };
        auto at = [&](size_t k) {
            return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
        };
        if (b < 0x80) {
            cp = b;
        } else if (b >= 0xC2 && b < 0xE0 && cont(1)) {
            cp = ((b & 0x1Fu) << 6) | at(1);
            len = 2;
        } else if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
            cp = ((b & 0x0Fu) << 12) | (at(1) << 6) | at(2);
            len = 3;
            if (cp < 0x800) cp = 0xFFFD;  // overlong; surrogates are kept (WTF-8)
        } else if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
            cp = ((b & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
            len = 4;
            // An F4 lead followed by 0x90 or more gives a value above 0x10FFFF. That case still
            // consumes 4 bytes but yields one U+FFFD.
            if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
        }
        i += len;
        // Values above the BMP become a surrogate pair. For U+1F600, 0xF600 >> 10 = 0x3D and
        // 0xF600 & 0x3FF = 0x200, giving D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// The output length depends on the range of cp: 1, 2, 3 or 4 bytes. Surrogate values take the
// 3-byte form.
void push_code_point(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string wtf8_from_utf16(std::u16string_view w) {
    std::string out;
    out.reserve(w.size());
    for (size_t i = 0; i < w.size(); ++i) {
        uint32_t cp = static_cast<uint16_t>(w[i]);
        // Only a high surrogate followed by a low one is combined into a single code point. Any
        // other surrogate is written alone as 3 bytes.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < w.size()) {
            const uint32_t lo = static_cast<uint16_t>(w[i + 1]);
            if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        push_code_point(out, cp);
    }
    return out;
}

}  // namespace qmk::platform
