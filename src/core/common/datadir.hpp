// Where the library keeps its files, and the switches automated tests use.
//
// The data folder is the override variable's folder when one is set, else
// the user's own data folder: "Ferrovane" (or an older "rs-quaymark" folder
// when only that exists) under LOCALAPPDATA when that variable is set, else
// under $XDG_DATA_HOME when it is absolute, else under ~/.local/share. Only
// when no home folder can be found at all does it fall back to a private
// folder made for this process in the temporary folder: never a fixed name
// there, which another user could create first.
//
// Nothing is cached (apart from that last-resort private folder): every call
// reads the environment and the file system afresh, and no data folder is
// created here; writers create what they need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmk {

/// The override variable; the command line's --data-dir writes it.
inline constexpr std::string_view DATA_DIR_ENV = "FERROVANE_DATA_DIR";

/// The older override variable, read after DATA_DIR_ENV, never written.
inline constexpr std::string_view LEGACY_DATA_DIR_ENV = "RS_QUAYMARK_DATA_DIR";

/// The hook switch: test hooks are honoured only when it is exactly "1".
inline constexpr std::string_view TEST_HOOKS_ENV = "FERROVANE_TEST_HOOKS";

/// FERROVANE_DATA_DIR when set and not empty, else RS_QUAYMARK_DATA_DIR when
/// set and not empty, else nothing. Returned unchanged.
std::optional<std::string> data_dir_override();

/// The user's real data folder; ignores both override variables. Never fails.
std::string user_data_dir();

/// The override when set, else `user_data_dir`.
std::string data_dir();

/// The file `name` in `data_dir()`, joined with "/" (`name` alone when the folder is empty).
std::string data_file(std::string_view name);

/// The value of test hook variable `name` when hooks are on ("1") and a data
/// folder override is set and the value is non-empty UTF-8; else nothing.
std::optional<std::string> test_hook(std::string_view name);

}  // namespace qmk
