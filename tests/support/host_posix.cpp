/*
 * In the POSIX build both answers are fixed: not Windows, never Wine.
 */
#include "support/host.hpp"

namespace qmk::testing {

bool windows_host() { return false; }
bool wine_host() { return false; }

}  // namespace qmk::testing
