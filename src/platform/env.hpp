// Environment variables and the user's temporary folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qmk::platform {

/// The value of an environment variable, nothing when it is not set.
std::optional<std::string> get_env(std::string_view name);
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);

/// The temporary folder: $TMPDIR when it is an absolute path, else /tmp.
std::string temp_dir();

}  // namespace qmk::platform
