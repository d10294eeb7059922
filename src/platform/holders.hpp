// Which processes hold a file: the programs to name when a file is in use.
//
// On Windows the Restart Manager is asked (one session per call, room for 16
// processes; when more hold the file no names are given). On Linux /proc is
// read: a process holds a path when one of its open files, one of its mapped
// files or, for a folder, its working folder, root folder or program is that
// very file (same device and file number); its name is its command name
// ("comm"). Processes that cannot be read (another user's, one that ended
// meanwhile) are passed over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qmk::platform {

struct Holder {
    uint64_t pid = 0;
    std::string name;  // the application's or command's name; may be empty
};

/// The processes that hold `path`, in the system's order (ascending process
/// id on Linux); empty when none is known, when anything fails, or when more
/// than `limit` processes hold it.
std::vector<Holder> holders_of(std::string_view path, size_t limit = 16);

/// Windows: when `path` names an existing file (not a folder, not a link),
/// the error code of opening it for reading with no sharing at all, which
/// fails while another program has it open; nothing when that open succeeds
/// or does not apply. Linux has no such exclusive open: always nothing.
std::optional<uint32_t> exclusive_open_failure(const std::string& path);

/// A file's identity: its device (volume) and file number.
struct FileKey {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const FileKey&) const = default;
    bool operator<(const FileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

/// Every regular file that some process holds open or mapped, as far as this
/// user may see, sorted: one pass over /proc, for asking about many files at
/// once. Empty on Windows, where `exclusive_open_failure` tells instead.
std::vector<FileKey> held_files();

}  // namespace qmk::platform
