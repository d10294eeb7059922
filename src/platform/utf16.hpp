// WTF-8 and UTF-16, the two forms a name takes on its way to and from the Windows calls.
//
// Both directions are lossless for what the file system can hold: a lone surrogate in a
// UTF-16 name is kept as its three-byte WTF-8 form and comes back as itself. Bytes that are
// not WTF-8 at all (only possible in text from elsewhere) become U+FFFD, one for each byte that
// starts no well-formed sequence.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qmk::platform {

std::u16string utf16_from_wtf8(std::string_view text);

std::string wtf8_from_utf16(std::u16string_view units);

/// Appends the (W)TF-8 bytes of one code point below 0x110000; a surrogate gets its
/// three-byte form.
void push_code_point(std::string& out, uint32_t cp);

}  // namespace qmk::platform
