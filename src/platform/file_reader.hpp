// A regular file opened for reading in pieces.
//
// Most files are read whole through `read_file`; this is for formats whose
// front part is worth reading on its own (the header of a large saved index).
// Opening accepts only regular files and never blocks on a FIFO or a device.
// The reader is move-only and closes its file when it goes away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/result.hpp"

namespace qmk::platform {

class FileReader {
public:
    /// Opens `path` for reading; refuses anything but a regular file.
    static Result<FileReader> open(const std::string& path);

    FileReader() = default;
    FileReader(FileReader&& other) noexcept;
    FileReader& operator=(FileReader&& other) noexcept;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader();

    bool is_open() const { return fd_ >= 0; }

    /// Reads up to `n` bytes; 0 means the end of the file. Retries interrupted reads.
    Result<size_t> read(char* buf, size_t n);

    /// The file's current size in bytes.
    Result<uint64_t> size() const;

    void close();

private:
    explicit FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

}  // namespace qmk::platform
