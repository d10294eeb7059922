// The process's two text streams, standard output and standard error.
//
// `write_stream` hands bytes to the stream with as many system writes as it
// takes (short writes and interrupted calls are continued); a failure drops
// the rest of the text and is never reported, because no command's exit code
// may depend on whether its output could be delivered (a closed pipe, a full
// disk behind a redirection).
//
// `choose_bytes` is the rule that picks the byte form of redirected output on
// a system with console code pages. It is pure, so every backend shares it;
// this backend has no code page and always writes UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qmk::platform {

enum class Stream : uint8_t { Out, Err };

/// Writes all bytes of `bytes` to the stream; errors are ignored.
void write_stream(Stream stream, std::string_view bytes);

/// Makes a write into a closed pipe fail with an error instead of ending the
/// process; children started later get the default behaviour back.
void ignore_broken_pipe();

/// How redirected output is encoded.
enum class ByteChoice : uint8_t {
    Utf8,      // the UTF-8 text as it is
    CodePage,  // the text converted into the console's code page
};

/// The byte form of one redirected write: `utf8_switch` is the value of the
/// "FERROVANE_UTF8" variable (nullopt when unset), `code_page` the console's
/// output code page (0 without a console, 65001 for UTF-8). Only "1" exactly
/// forces UTF-8; plain ASCII text never needs converting. A conversion that
/// fails falls back to UTF-8; that part is the caller's.
ByteChoice choose_bytes(std::optional<std::string_view> utf8_switch, uint32_t code_page,
                        std::string_view text);

}  // namespace qmk::platform
