// Reading files piece by piece: the content hashers' view of a file.
//
// `ReadHandle::open` opens regular files only, without blocking and without following a final
// symbolic link: a FIFO, device or socket that stands where a file was scanned is refused before
// anything is read from it. The handle also tells the file's identity (device and file number,
// so hard links compare equal) and its size and modification time at the moment it was opened.
// `MappedFile` maps a whole regular file read-only, for measurements over cached files.
//
// A handle may be opened so that reading leaves the file's access time alone (a check that
// reads a copy whose times were just set), and tells where a sparse file holds data, so that
// its holes need not be read: on Linux as the file system reports them (SEEK_DATA and
// SEEK_HOLE); on Windows every byte counts as data, as it does on a file system that knows no
// holes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/folders.hpp"
#include "platform/result.hpp"

namespace qmk::platform {

/// What an open file is and when it last changed.
struct FileStamp {
    uint64_t dev = 0;  // device of the volume
    uint64_t ino = 0;  // file number on that volume
    uint64_t size = 0;
    int64_t mtime = 0;  // Unix seconds
    uint32_t mtime_ns = 0;
    // Bytes of the blocks the file holds: less than its size when it has holes. Windows: the
    // size, rounded to nothing.
    uint64_t allocated = 0;
};

/// Whether reading through a handle updates the file's access time.
enum class AccessTime : uint8_t {
    Touch,  // as any reader does
    Keep,   // left as it was where the system lets this process (Linux: the file's owner, or
            // root); else as `Touch`
};

/// A range [first, second) of a file's bytes.
using ByteRange = std::pair<uint64_t, uint64_t>;

/// The stamp of the regular file at `path` without opening it (a link is not followed);
/// InvalidInput for anything but a regular file.
Result<FileStamp> stamp_of_file(const std::string& path);

class ReadHandle {
  public:
    /// Opens `path` for reading when it is a regular file (a link is not followed); InvalidInput
    /// for anything else. From the folder `memo` keeps open for it, when given.
    static Result<ReadHandle> open(const std::string& path, AccessTime atime = AccessTime::Touch,
                                   FolderMemo* memo = nullptr);

    ReadHandle(ReadHandle&& other) noexcept;
    ReadHandle& operator=(ReadHandle&& other) noexcept;
    ReadHandle(const ReadHandle&) = delete;
    ReadHandle& operator=(const ReadHandle&) = delete;
    ~ReadHandle();

    /// The file as it was when opened.
    const FileStamp& stamp() const { return stamp_; }

    /// One read of up to `buf.size()` bytes at the current position (interrupted calls are
    /// retried); 0 at the end of the file.
    Result<size_t> read(std::span<std::byte> buf);
    /// Reads up to `buf.size()` bytes at `offset` from the start, leaving the position of
    /// `read` alone; fewer only at the end of the file (short and interrupted reads are
    /// continued). InvalidInput for an offset beyond what a file position can hold.
    Result<size_t> read_at(uint64_t offset, std::span<std::byte> buf);
    /// The first range of data at or after `at`, to the hole that ends it or the end of the
    /// file: nothing when only a hole (or the end) follows. A file system that reports no holes
    /// gives the rest of the file; Windows always does. The position of `read` moves.
    Result<std::optional<ByteRange>> data_from(uint64_t at);
    /// Moves the position to `back` bytes before the current end of the file.
    Status seek_before_end(uint64_t back);
    /// Tells the OS the file will be read once from start to end.
    void advise_sequential();

  private:
    explicit ReadHandle(intptr_t fd) : fd_(fd) {}
    intptr_t fd_ = -1;  // the system's file handle
    FileStamp stamp_;
};

/// True when `path` is a folder itself (not a link to one), owned by this process's user and
/// writable by nobody else: a fixed name in a shared temporary folder is trusted only then.
bool is_private_folder(const std::string& path);

class MappedFile {
  public:
    /// Maps the regular file `path` whole, read-only.
    static Result<MappedFile> map(const std::string& path);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::byte> bytes() const { return {data_, size_}; }

  private:
    MappedFile() = default;
    const std::byte* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace qmk::platform
