// Whole-file reads and writes and simple file facts.
//
// Files are read whole and written whole. Readers open with O_NONBLOCK and
// accept only regular files, so a FIFO or device named like a data file never
// blocks or streams forever, and they refuse files above the caller's bound
// before allocating. Writers likewise open without blocking and write only into
// regular files: a FIFO, device or socket standing at the path is refused.
// `write_file_atomic` never harms the old file: the new bytes go to a temporary
// file beside the target, which is flushed and then renamed over it; the folder
// is flushed last.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qmk::platform {

struct FileInfo {
    bool is_dir = false;
    bool is_regular = false;
    bool is_symlink = false;
    uint64_t size = 0;
    uint64_t alloc = 0;  // allocated bytes on disk
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint32_t nlink = 0;
    int64_t mtime = 0;  // Unix seconds
};

/// The whole content of a regular file; InvalidData when it is larger than `max_bytes`.
Result<std::string> read_file(const std::string& path, uint64_t max_bytes);

/// Creates or truncates `path` and writes `data` in one go.
Status write_file(const std::string& path, std::string_view data);

/// Replaces `path` by `data` through a flushed temporary file renamed over it.
Status write_file_atomic(const std::string& path, std::string_view data);

/// Replaces `path` by `data` through the named temporary file `tmp` beside it: `tmp` is
/// created or truncated (never through a link), written, flushed and renamed over `path`, and
/// the folder is flushed. After a failure `path` is unchanged and `tmp` may remain.
Status write_file_via(const std::string& path, const std::string& tmp, std::string_view data);

/// Creates `path` and any missing parents; success when it already is a folder. A file
/// where one of them should be is "not a folder" (code 267), named by its path.
Status create_dirs(const std::string& path);

/// Creates `path` (and any missing parents) with access for this user only; success when
/// something already is there: the caller checks what it found (`is_private_folder`).
Status create_private_dir(const std::string& path);

/// Creates the new file `path`, readable and writable by this user only, and writes `data`;
/// fails when anything (a link included) is already there.
Status write_new_file(const std::string& path, std::string_view data);

/// Writes to its disk what the file system holding the folder `folder` has waiting to be
/// written (Linux: syncfs), so that the memory those pages take can be dropped. Windows writes
/// its cache on its own schedule, and is asked nothing.
Status flush_file_system(const std::string& folder);

/// Facts about `path`; a symbolic link is described itself unless `follow_links`.
Result<FileInfo> stat_path(const std::string& path, bool follow_links = false);

/// Sets the last-write time of a file (Unix seconds); the access time is left alone.
Status set_mtime(const std::string& path, int64_t unix_seconds);

/// Removes a file or an empty folder (never follows a link): `remove_entry`
/// of platform/remove.hpp, with its gate.
Status remove_file(const std::string& path);

/// The names in a folder, without "." and "..", in no particular order. The folder's access
/// time stays as it was where this process may keep it (Linux: its owner, or root).
Result<std::vector<std::string>> list_dir_names(const std::string& path);

bool exists(const std::string& path);
bool is_dir(const std::string& path);

/// Whether the entry `path` itself (a link not followed) is marked unchangeable: immutable or
/// append-only (Linux's `chattr +i`, `+a`), which refuses its removal and its new name to
/// everyone, root included, and for a folder the removal of its entries too. False when it is
/// not or cannot be told; always on Windows, which has no such mark.
bool is_unchangeable(const std::string& path);

/// Whether a mount stands on `path` itself (a link not followed): it is the root of a mount, a
/// file system or a folder or file bound there. False when it is not or cannot be told; always
/// on Windows, where a busy entry is another program's.
bool is_mount_point(const std::string& path);

/// Whether `path` is the empty folder a btrfs snapshot holds in place of a subvolume it did
/// not take (file number 2): the kernel makes it up at every look, and an exchange of its name
/// aborts the file system's transaction, so it is never renamed. Always false on Windows.
bool is_subvolume_placeholder(const std::string& path);

/// Nothing when `name` is short enough to be an entry of the folder `folder`, else the error of
/// a name too long (code 206) for that path: on Linux the file system's own limit in bytes, read
/// from `folder` or the nearest folder above it that exists (255 when none tells); on Windows
/// 255 UTF-16 units.
Status name_fits(const std::string& folder, std::string_view name);

/// `path` made absolute against the current folder, lexically ("." and ".." folded).
Result<std::string> absolute_path(const std::string& path);

/// `absolute_path` with the symbolic links of its existing part resolved (the part that does
/// not exist yet is appended as it is): where a write below `path` would really land. The
/// Windows backend resolves nothing beyond `absolute_path`.
Result<std::string> resolved_path(const std::string& path);

std::string current_dir();

}  // namespace qmk::platform
