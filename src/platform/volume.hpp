// Raw access to NTFS volumes named by drive letters.
//
// A drive letter is served by the drive table in FERROVANE_VOLUMES: entries
// "X=SOURCE[+OFFSET][@MOUNT]" separated by ";". SOURCE is an NTFS image file or
// a block device; "+OFFSET" (decimal bytes, only when everything after the last
// "+" is digits) is where the volume starts inside it, for a partition inside a
// disk image; "@MOUNT" (an absolute path, after the last "@") is where the same
// volume is mounted, for walks and per-file checks. A letter that the table
// does not name is an invalid drive (Windows code 15), as on Windows.
//
// `VolumeFile` does positioned reads relative to the volume's start. It asks for
// unbuffered reads (O_DIRECT) when told to; a file system that refuses O_DIRECT
// (tmpfs) or a read that it rejects for alignment falls back to buffered reads
// on the same handle, so callers only ever see real I/O errors; `unbuffered()`
// tells whether reads still bypass the page cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qmk::platform {

inline constexpr std::string_view VOLUMES_ENV = "FERROVANE_VOLUMES";
/// Windows code of an unknown drive letter (ERROR_INVALID_DRIVE).
inline constexpr uint32_t INVALID_DRIVE_CODE = 15;
/// Windows code of a read at or past the end (ERROR_HANDLE_EOF).
inline constexpr uint32_t HANDLE_EOF_CODE = 38;

struct VolumeEntry {
    char letter = 0;      // upper case
    std::string source;   // image file or block device
    uint64_t offset = 0;  // byte offset of the volume inside the source
    std::string mount;    // mount point of the same volume, empty when none
};

/// The entries of a drive-table text; malformed entries are left out, and of
/// two entries for one letter the first counts.
std::vector<VolumeEntry> parse_volume_table(std::string_view text);

/// The table entry for a drive letter (either case), read from FERROVANE_VOLUMES.
std::optional<VolumeEntry> find_volume(char letter);

/// The native path of a Windows path "X:\a\b" on a mounted drive: the mount
/// point followed by the components joined with "/". Nothing when the letter has
/// no entry or no mount point, or the text does not start with a letter and ":".
std::optional<std::string> native_path_for(std::string_view windows_path);

/// True when `path` begins with a drive of this machine: a letter and ":" on
/// Windows; on Linux only a letter the drive table names, so a relative folder
/// named "x:" stays a folder.
bool is_drive_path(std::string_view path);

/// The root of the volume that holds `path`, with its trailing separator: for a drive of the
/// drive table its letter, lower-cased, with ":\" ("x:\"); for a POSIX path (an existing one)
/// the mount folder followed by "/" ("/" for the root file system; POSIX paths keep their case,
/// as the file system compares it). Nothing when it cannot be told.
std::optional<std::string> volume_root(std::string_view path);

/// A zero-filled heap block aligned to 4096 bytes, as unbuffered reads need.
/// Allocation failure throws std::bad_alloc.
class AlignedBuffer {
  public:
    static constexpr size_t ALIGN = 4096;
    AlignedBuffer() = default;
    explicit AlignedBuffer(size_t len);
    AlignedBuffer(AlignedBuffer&& o) noexcept;
    AlignedBuffer& operator=(AlignedBuffer&& o) noexcept;
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    ~AlignedBuffer();

    std::byte* data() { return p_; }
    const std::byte* data() const { return p_; }
    size_t size() const { return n_; }
    std::span<std::byte> span() { return {p_, n_}; }

  private:
    std::byte* p_ = nullptr;
    size_t n_ = 0;
};

/// An open volume source: positioned reads relative to the volume's start.
class VolumeFile {
  public:
    /// Opens an image file or block device read-only; other file kinds are
    /// refused (EINVAL). `unbuffered` asks for O_DIRECT where the file system allows it.
    static Result<VolumeFile> open(const std::string& path, uint64_t offset, bool unbuffered);

    VolumeFile() = default;
    VolumeFile(VolumeFile&& o) noexcept;
    VolumeFile& operator=(VolumeFile&& o) noexcept;
    VolumeFile(const VolumeFile&) = delete;
    VolumeFile& operator=(const VolumeFile&) = delete;
    ~VolumeFile();

    /// One positioned read into `out`: the number of bytes read, 0 at the end.
    /// Interrupted reads are retried; other failures carry errno and its Windows code.
    Result<size_t> read_at(uint64_t offset, std::span<std::byte> out);

    bool is_open() const { return fd_ != -1; }
    /// Whether reads still bypass the page cache (never on a file system that
    /// keeps its files in memory, such as tmpfs).
    bool unbuffered() const { return direct_; }
    /// Bytes from the volume's start to the end of the source.
    uint64_t size() const { return size_; }

  private:
    intptr_t fd_ = -1;  // the system's file handle, -1 when closed
    uint64_t base_ = 0;
    uint64_t size_ = 0;
    bool direct_ = false;
};

}  // namespace qmk::platform
