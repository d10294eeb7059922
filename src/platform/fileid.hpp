// A file's identity and link count by path, without opening the file.
//
// The identity is the pair (device, file number): a file number alone repeats
// across file systems, so two paths name the same file only when both match.
// A final symbolic link is not followed, and an automount point is not triggered.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.hpp"

namespace qmk::platform {

struct FileIdentity {
    uint64_t dev = 0;    // device of the volume
    uint64_t ino = 0;    // file number on that volume
    uint32_t nlink = 0;  // hard links to the file
};

/// The identity and link count of whatever `path` names (a link itself, not its target).
Result<FileIdentity> file_identity(const std::string& path);

}  // namespace qmk::platform
