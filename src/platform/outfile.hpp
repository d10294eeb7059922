// One-piece writes of a user's output file (an export), undone on failure.
//
// The file is created, or an existing one emptied, and written whole; nothing goes
// through a temporary file, so the user's chosen path is the only name ever touched.
// When the write fails after the file was opened, the file is removed again, but only
// when the path still names the very regular file this call opened: a file that could
// not be opened, a folder, a device, a pipe or a file that another process swapped in
// is never removed. A file that cannot be removed that way is emptied instead, so no
// partial content is left behind in a regular file.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qmk::platform {

struct OutfileOptions {
    /// Test hook: after the file was opened, fail as a full disk would (ENOSPC).
    bool fail_as_disk_full = false;
};

/// Creates or truncates `path` and writes `data`. A missing parent folder gives code 3.
Status write_output_file(const std::string& path, std::string_view data,
                         const OutfileOptions& options = {});

}  // namespace qmk::platform
