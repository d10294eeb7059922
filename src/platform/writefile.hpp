// Files written piece by piece: a streamed result file, and the unbuffered
// write-through fixture file that the read benchmarks use.
//
// `WriteFile::create` empties or creates a file for sequential writes (large
// tables go out through the caller's buffer rather than one string in memory).
// `WriteFile::open_direct` keeps what the file holds and asks the OS to write
// every block straight to the disk (O_DIRECT|O_DSYNC on Linux, no buffering
// and write-through on Windows); a file system that refuses unbuffered access
// (tmpfs) gets write-through writes alone. Both open only regular files and
// never follow a final symbolic link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qmk::platform {

class WriteFile {
  public:
    /// Creates or empties `path` for writing from its start.
    static Result<WriteFile> create(const std::string& path);
    /// Creates `path` for writing; fails with code 183 (ALREADY_EXISTS) when anything stands
    /// there already, a link too (one that leads nowhere included), which stays as it was.
    static Result<WriteFile> create_new(const std::string& path);
    /// Opens `path` for reading and writing, creating it when missing and
    /// keeping its content, with unbuffered write-through writes. Writes must
    /// then start and end on 4096-byte boundaries from 4096-aligned memory.
    static Result<WriteFile> open_direct(const std::string& path);

    WriteFile() = default;
    WriteFile(WriteFile&& o) noexcept;
    WriteFile& operator=(WriteFile&& o) noexcept;
    WriteFile(const WriteFile&) = delete;
    WriteFile& operator=(const WriteFile&) = delete;
    ~WriteFile();

    /// Appends all of `data` at the current position.
    Status write(std::string_view data);
    /// Writes all of `data` at `offset`, leaving the current position alone.
    Status write_at(uint64_t offset, std::span<const std::byte> data);
    /// Cuts or extends the file to `bytes`.
    Status set_size(uint64_t bytes);
    /// Closes the file, reporting a failure to write back what was buffered.
    Status close();

  private:
    intptr_t h_ = -1;  // the system's file handle, -1 when closed
    std::string path_;
};

}  // namespace qmk::platform
