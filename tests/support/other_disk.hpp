// Tests of the mover need a target on another disk than the source. They make a folder
// named "other-disk" beside the source and hand the mover the backend's file operations with
// every path through that folder lying on a disk of its own.
#pragma once

#include <string>
#include <string_view>

#include "core/fileops/mover.hpp"

namespace qmk::testing {

inline constexpr std::string_view OTHER_DISK = "other-disk";

/// The backend's file operations, a path that holds "other-disk" lying on another disk.
inline mover::FileOps other_disk_ops() {
    const mover::FileOps& real = mover::native_file_ops();
    mover::FileOps ops = real;
    ops.disk = [&real](const std::string& path) {
        auto d = real.disk(path);
        if (d && path.find(OTHER_DISK) != std::string::npos) *d ^= 0x5a5a;
        return d;
    };
    return ops;
}

}  // namespace qmk::testing
