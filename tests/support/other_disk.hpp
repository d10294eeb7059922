// Tests of the mover need a target on another disk than the source. They make a folder
// named "other-disk" beside the source and hand the mover the backend's file operations with
// every path through that folder given a device of its own.
#pragma once

#include <string>
#include <string_view>

#include "core/fileops/mover.hpp"

namespace qmk::testing {

inline constexpr std::string_view OTHER_DISK = "other-disk";

/// The backend's file operations, a path that holds "other-disk" lying on another device.
inline mover::FileOps other_disk_ops() {
    const mover::FileOps& real = mover::native_file_ops();
    mover::FileOps ops = real;
    ops.stat = [&real](const std::string& path, bool follow) {
        auto r = real.stat(path, follow);
        if (r && path.find(OTHER_DISK) != std::string::npos) r->dev ^= 0x5a5a;
        return r;
    };
    return ops;
}

}  // namespace qmk::testing
