// The sample NTFS volume of support/mft_builder.hpp as a drive a child process sees.
#pragma once

#include <fstream>
#include <string>

#include "support/mft_builder.hpp"
#include "support/run_cli.hpp"

namespace qmk::testing {

/// Options for a child that sees the sample volume as drive T, its image written into `dir` as
/// "vol.img", and `dir`/mnt (where the caller puts the files a walk should find) standing in for
/// its mount point. The child is otherwise kept to `dir` as isolated_env does.
inline ProcessOptions sample_drive_env(const std::string& dir) {
    const std::string img = dir + "/vol.img";
    std::ofstream(img, std::ios::binary) << sample_volume().text();
    ProcessOptions o = isolated_env(dir);
    o.env["FERROVANE_VOLUMES"] = "T=" + img + "@" + dir + "/mnt";
    return o;
}

}  // namespace qmk::testing
