// Folders of the user that the environment may not name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qmk::platform {

/// The home folder of the account this process runs as, from the account
/// database (not from HOME); nothing when there is none or it is not absolute.
std::optional<std::string> account_home();

/// Creates a new folder only this user may enter, with a name no other user
/// can predict, in the temporary folder: "<temp>/<prefix>XXXXXX".
Result<std::string> make_private_temp_dir(std::string_view prefix);

}  // namespace qmk::platform
