/*
 * Identity by path on Linux through one statx call on the name itself, asking only for the inode
 * number and link count. The device is rebuilt from statx's major and minor numbers with makedev,
 * so it matches st_dev from stat.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "platform/error.hpp"
#include "platform/fileid.hpp"
#include "platform/posixutil.hpp"

namespace qmk::platform {

Result<FileIdentity> file_identity(const std::string& path) {
    struct statx sx {};
    const posix::AtPath at(path);  // past PATH_MAX, from its folder's descriptor
    if (!at.valid() || ::statx(at.dir(), at.name(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                               STATX_INO | STATX_NLINK, &sx) != 0) {
        return error_from_errno(errno, path);
    }
    // A file system may leave requested fields unfilled; both must be present, else the answer
    // counts as EIO.
    if ((sx.stx_mask & (STATX_INO | STATX_NLINK)) != (STATX_INO | STATX_NLINK))
        return error_from_errno(EIO, path);
    FileIdentity id;
    id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.ino = sx.stx_ino;
    id.nlink = sx.stx_nlink;
    return id;
}

}  // namespace qmk::platform
