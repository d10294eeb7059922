// Environment variables and the user's temporary folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qmk::platform {

/// The value of an environment variable, nothing when it is not set.
std::optional<std::string> get_env(std::string_view name);
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

/// The temporary folder: $TMPDIR when it is an absolute path, else /tmp.
std::string temp_dir();

/// The user's own temporary folder: "Temp" in the folder named by LOCALAPPDATA
/// on Windows (an error naming LOCALAPPDATA when it is unset or empty); the
/// temporary folder elsewhere.
Result<std::string> user_temp_dir();

}  // namespace qmk::platform
