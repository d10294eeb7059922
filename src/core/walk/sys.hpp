// System facts: the kind of storage under a path, the process's memory and
// the free space where a file is to be written. Failed questions give
// "unknown", zeros or nothing; nothing here reports an error.
//
// Windows-style paths ("C:\data") follow the drive rules: a text that does not
// start with a drive is "unknown". POSIX paths ask sysfs about the block
// device that holds them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qmk::sys {

/// "hdd", "ssd" or "unknown".
std::string storage_kind(std::string_view path);

struct Memory {
    uint64_t working_set = 0;
    uint64_t peak_working_set = 0;
    uint64_t private_bytes = 0;
    uint64_t peak_private_bytes = 0;
};

Memory memory();

/// Bytes available to this user on the volume holding the nearest existing
/// path at or above `path`; nothing when no such path or volume is found.
std::optional<uint64_t> free_space(std::string_view path);

}  // namespace qmk::sys
