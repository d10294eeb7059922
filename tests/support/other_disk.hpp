// Tests of the mover need a target on another disk than the source. They make a folder
// named "other-disk" beside the source and hand the mover the backend's file operations with
// every path through that folder lying on a disk of its own.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/fileops/mover.hpp"
#include "support/jail.hpp"
#include "support/tempdir.hpp"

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

/// A jailed temporary folder holding "src" and "other-disk", the target "other-disk/t" not yet
/// made, and the file operations that put the two on different disks.
class OtherDiskMove : public ::testing::Test {
  protected:
    void SetUp() override {
        jail_.emplace(dir_.path());
        dir_.mkdir(std::string(OTHER_DISK));
        src_ = dir_.mkdir("src");
        tgt_ = dir_.native(std::string(OTHER_DISK) + "/t");
        ops_ = other_disk_ops();
    }

    TempDir dir_;
    std::optional<JailScope> jail_;
    std::string src_;
    std::string tgt_;
    mover::FileOps ops_;
};

}  // namespace qmk::testing
