// What every command of the command line shares: the exit codes, the stop on
// wrong arguments and the option reader.
//
// A command ends the process early by throwing `ExitRequest` through
// `end_process` (or `usage`/`bad_args`); `cli::run` catches it and returns the
// code, so destructors run and a handler can be driven from a test. Handlers
// must therefore not swallow it with a catch-all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/tree/text.hpp"

namespace qmk::cli {

/// The arguments after the command word, the global --data-dir pair removed.
using Args = std::span<const std::string>;

/// Exit codes of the program, as the help text lists them.
namespace exit {
inline constexpr int OK = 0;
inline constexpr int FAILED = 1;
inline constexpr int BAD_ARGS = 2;
inline constexpr int NO_SUCH_FOLDER = 3;
inline constexpr int EXPORT_FAILED = 4;
}  // namespace exit

/// Thrown by `end_process`; carries the exit code up to `cli::run`.
struct ExitRequest {
    int code;
};

/// Ends the command with the exit code (never returns).
[[noreturn]] void end_process(int code);

/// Writes the help text and an empty line to standard error, then ends with exit::BAD_ARGS.
[[noreturn]] void usage();

/// Writes "參數錯誤 / bad arguments: {msg}" and the pointer to --help to
/// standard error, then ends with exit::BAD_ARGS.
[[noreturn]] void bad_args(std::string_view msg);

/// The argument right after the first argument equal to `name` (taken
/// unchanged, even when it begins with "--"); nothing when `name` is absent or last.
std::optional<std::string> arg_value(Args args, std::string_view name);

/// True when any argument equals `name`.
bool has_flag(Args args, std::string_view name);

/// An unsigned decimal within 64 bits (see `text::parse_unsigned`).
using text::parse_unsigned;

/// The text of a path or name for a line of text: invalid UTF-8 becomes U+FFFD, and every
/// control character, line ends and tabs included, is shown escaped.
std::string display_text(std::string_view bytes);

/// "{path}: {message}" for a line of text, naming the path once: a message that
/// already begins with the path (as the platform's messages do) is shown alone.
std::string path_message(std::string_view path, std::string_view message);

}  // namespace qmk::cli
