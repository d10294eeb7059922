// Entries that only POSIX file systems hold, for fixtures that include them where the system
// has them: a FIFO and the file a bound Unix socket leaves.
#pragma once

#include <string>

namespace qmk::testing {

/// Makes a FIFO at `path`; false when that failed or the system has no FIFOs (Windows).
bool make_fifo(const std::string& path);

/// Binds a Unix socket at `path` and closes it, which leaves the socket file; false when that
/// failed or the system has no socket files (Windows).
bool make_socket_file(const std::string& path);

}  // namespace qmk::testing
