// Identity and link count by path on Windows: the file facts of stat_path without following a
// final reparse point (NtQueryInformationByName where ntdll has it, else the path opened for
// attributes only). The volume serial number stands for the device.
#include "platform/fileid.hpp"
#include "platform/fs.hpp"

namespace qmk::platform {

Result<FileIdentity> file_identity(const std::string& path) {
    auto info = stat_path(path, false);
    if (!info) return info.error();
    FileIdentity id;
    id.dev = info->dev;
    id.ino = info->ino;
    id.nlink = info->nlink;
    return id;
}

}  // namespace qmk::platform
