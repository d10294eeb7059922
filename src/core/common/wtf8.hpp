// WTF-8 names.
//
// Trees store every name as WTF-8: UTF-8 that may also hold lone surrogates
// (three bytes 0xED 0xA0..0xBF 0x80..0xBF), so a Windows name that is not
// valid UTF-16 survives the trip into the tree and back. Linux names are
// bytes; they enter the same model through a lossless mapping: strict UTF-8
// is kept, and each byte of an ill-formed part becomes the lone surrogate
// U+DC80 + (byte - 0x80), which strict UTF-8 can never produce, so the
// inverse gives the original bytes back. Paths handed to the OS are built
// from those bytes, never from the lossy display text.
//
// Display and comparison read names as UTF-8 with U+FFFD in place of every
// maximal ill-formed subpart (a stored lone surrogate reads as three U+FFFD).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmk::wtf8 {

/// Appends the WTF-8 form of UTF-16 units: pairs become four-byte code points,
/// every unpaired surrogate its own three bytes.
void push_wide(std::string& out, std::u16string_view units);
void push_wide(std::string& out, std::span<const uint16_t> units);

/// Appends the UTF-16 units that WTF-8 bytes encode. Only the lead byte of a
/// sequence is checked; a sequence cut short by the end of the input gives one
/// U+FFFD and nothing past the input is read.
void to_wide(std::string_view bytes, std::u16string& out);
void to_wide(std::string_view bytes, std::vector<uint16_t>& out);

/// Linux name bytes -> WTF-8 (lossless; valid UTF-8 comes back unchanged).
std::string from_native(std::string_view bytes);
void push_native(std::string& out, std::string_view bytes);

/// WTF-8 -> Linux name bytes: the inverse of `from_native`. Each stored
/// U+DC80..U+DCFF becomes its byte again; every other byte is copied, so any
/// input gives some byte string and `to_native(from_native(b)) == b` for all b.
std::string to_native(std::string_view wtf8);
void push_to_native(std::string& out, std::string_view wtf8);

/// Bytes read as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
void push_utf8_lossy(std::string& out, std::string_view bytes);

/// UTF-16 units as UTF-8 text, each unpaired surrogate replaced by one U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

/// True when the bytes are well-formed (strict) UTF-8.
bool is_valid_utf8(std::string_view bytes);

/// True when the bytes are well-formed WTF-8: UTF-8 in which surrogate code points may stand
/// alone, but never a high surrogate directly followed by a low one (that pair has its own
/// four-byte form). With `allow_cut` the text may end inside a sequence, as a name cut at
/// 1023 bytes may.
bool is_valid_wtf8(std::string_view bytes, bool allow_cut = false);

/// One step of strict UTF-8 decoding: the code point and length (1 to 4) of
/// the well-formed sequence at `bytes[pos]`, or length 0 (code point 0) when
/// the bytes there are ill-formed, cut short or `pos` is past the end. What
/// replaces an ill-formed part is the caller's choice.
struct Decoded {
    uint32_t code_point = 0;
    size_t len = 0;
};
Decoded decode_at(std::string_view bytes, size_t pos);

/// The code points of UTF-8 text, in order, each ill-formed byte read as U+FFFD: the one
/// loop every module uses that walks text character by character.
template <typename Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
    for (size_t i = 0; i < text.size();) {
        const Decoded d = decode_at(text, i);
        visit(d.len == 0 ? uint32_t{0xFFFD} : d.code_point);
        i += d.len == 0 ? 1 : d.len;
    }
}

/// The number of code points `for_each_code_point` visits.
size_t code_point_count(std::string_view text);

/// Appends the UTF-8 form of a code point (surrogates written as WTF-8).
void push_code_point(std::string& out, uint32_t cp);

}  // namespace qmk::wtf8
