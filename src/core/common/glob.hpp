// Whole-name wildcard patterns on bytes, as the node search and the cleanup
// rules' file-name patterns read them.
#pragma once

#include <string_view>

namespace qmk::glob {

/// Whole-text wildcard match on bytes: '*' any run of characters, '?' one
/// character (measured by its first byte), anything else itself. No escapes.
bool match(std::string_view pattern, std::string_view text);

}  // namespace qmk::glob
