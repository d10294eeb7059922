// The Recycle Bin: sending files and folders to it, and how full it is.
//
// On Windows this is the shell's Recycle Bin (one SHFileOperationW for the
// whole list; SHQueryRecycleBinW, the volume's name and its settings under
// HKEY_CURRENT_USER). On Linux it is the freedesktop.org Trash. An item can
// only be renamed within its own mount (a bind mount of a folder is a mount of
// its own, though its device is the home folder's) and, on btrfs, within its
// own subvolume (which has a device of its own but is no mount), so the Trash
// is chosen by the mount and the device of the item's folder: the home Trash
// ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash) when it lies there, else
// the Trash at the top of that mount, or of the subvolume below it that holds
// the item ($topdir/.Trash/$uid when $topdir/.Trash is a real folder with the
// sticky bit, else $topdir/.Trash-$uid). Its info file is created exclusively first
// (a unique name: "name", "name.2", ...), then the item is renamed in without
// replacing anything. Nothing is ever copied, and nothing is ever deleted in
// its place: an item that no Trash on its own mount can take stays where it
// is, and its failure is reported with its cause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qmk::platform {

/// Whose failure kept an item out of the Recycle Bin.
enum class TrashCause : uint8_t {
    Item,         // moving the item failed: `error` is the item's (in use, refused, ...)
    NoTrash,      // no Trash on the item's own mount can take it: `error` says why
    TrashFolder,  // the Trash's own folder `folder` ("files" or "info") refused the write
    NameTooLong,  // the item's name with ".trashinfo" appended is longer than a name may be
    // The item's file system will not rename it into the Trash, though the Trash lies
    // within its reach and the name there is free; `error` is the kernel's answer:
    FileSystem,          // for a reason of its own
    Placeholder,         // a btrfs snapshot's empty stand-in for a subvolume it did not take
    OverlayLowerFolder,  // an overlay's folder from its lower layer, which an overlay
                         // without "redirect_dir" cannot rename
};

/// A path that was not sent, and why.
struct TrashFailure {
    std::string path;
    Error error;
    TrashCause cause = TrashCause::Item;
    std::string folder;  // `TrashFolder`: the folder of the Trash that refused
};

/// The outcome of sending a list of paths to the Recycle Bin.
struct TrashResult {
    int32_t code = 0;      // the shell's return value on Windows; on Linux 0, or the
                           // Windows-style code of the first failure
    bool aborted = false;  // some item was not sent
    /// Each path that was not sent, with why (Linux; the shell does not say).
    std::vector<TrashFailure> failed;
};

/// Sends every path to the Recycle Bin, in list order. `warn_permanent` lets
/// the Windows shell warn before deleting what it cannot recycle; on Linux
/// nothing is ever deleted in place of a move, so it changes nothing.
TrashResult move_to_trash(const std::vector<std::string>& paths, bool warn_permanent);

/// The shell's path list: each path in UTF-16 followed by a NUL, then one more NUL.
std::u16string shell_path_list(const std::vector<std::string>& paths);

/// The shell's flags: FOF_SILENT | FOF_NOCONFIRMATION | FOF_ALLOWUNDO |
/// FOF_NOERRORUI (0x454), with FOF_WANTNUKEWARNING (0x4000) when asked.
uint32_t shell_delete_flags(bool warn_permanent);

/// Items and bytes in the Recycle Bin of the volume whose root is `volume_root`;
/// nothing when it cannot be read.
struct BinCount {
    uint64_t items = 0;
    uint64_t bytes = 0;
};
std::optional<BinCount> recycle_bin_count(std::string_view volume_root);

/// A freedesktop Trash folder, and the top folder that relative former paths in
/// its info files start from (empty for the home Trash).
struct TrashFolder {
    std::string dir;
    std::string topdir;
};

/// The Trash that takes items from `path`'s mount (the path or its nearest
/// existing folder), with its "files" and "info" folders made when
/// missing (with `create`; without it nothing is made, and a Trash that does
/// not exist yet is not found). Unsupported on Windows, whose Recycle Bin
/// belongs to the shell.
Result<TrashFolder> trash_folder_for(std::string_view path, bool create = true);

/// The volume name ("\\?\Volume{...}\") of a volume root; nothing on Linux.
std::optional<std::string> volume_name_of(std::string_view volume_root);

/// A DWORD value under HKEY_CURRENT_USER; nothing on Linux, which has no registry.
std::optional<uint32_t> user_registry_dword(std::string_view subkey, std::string_view value);

}  // namespace qmk::platform
