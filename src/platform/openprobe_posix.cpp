// Asking the kernel whether a file is open elsewhere, by a write lease; and the entries beneath
// an overlay's (see openprobe.hpp).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>

#include "platform/mounttable.hpp"
#include "platform/openprobe.hpp"
#include "platform/posixutil.hpp"
#include "platform/remove.hpp"
#include "platform/sysinfo.hpp"

namespace qmk::platform {

namespace {

// File systems whose leases see only the openers of this view of a file (statfs's f_type).
constexpr long FUSE_MAGIC = 0x65735546;
constexpr long NFS_MAGIC = 0x6969;
constexpr long CIFS_MAGIC = static_cast<long>(0xFF534D42);
constexpr long SMB2_MAGIC = static_cast<long>(0xFE534D42);
constexpr long SMB_MAGIC = 0x517B;
constexpr long NINEP_MAGIC = 0x01021997;
constexpr long OVERLAY_MAGIC = 0x794C7630;

long fs_type(int fd) {
    struct statfs sf;
    return ::fstatfs(fd, &sf) == 0 ? static_cast<long>(sf.f_type) : 0;
}

// `path` made absolute below `base` ("/" between them, none after a root).
std::string below(const std::string& base, std::string_view rel) {
    if (rel.empty()) return base;
    return base == "/" ? "/" + std::string(rel) : base + "/" + std::string(rel);
}

}  // namespace

int posix::take_write_lease(int fd) {
    // Set before the lease: an opener arriving while it stands must not end this process.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return errno;
    return ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 0 : errno;
}

bool posix::leases_blind(int fd) {
    switch (fs_type(fd)) {
        case FUSE_MAGIC:
        case NFS_MAGIC:
        case CIFS_MAGIC:
        case SMB2_MAGIC:
        case SMB_MAGIC:
        case NINEP_MAGIC:
            return true;
        default:
            return false;
    }
}

bool ProbeRun::blind(uint64_t dev, int fd) {
    for (const auto& [known, blind] : seen_)
        if (known == dev) return blind;
    const bool blind = posix::leases_blind(fd);
    seen_.emplace_back(dev, blind);
    return blind;
}

namespace {

// The probe of `path`; where `kept` is given, the lease is left standing when the answer is
// `No` and the file opened is of the identity `dev`, `ino`, its descriptor put in `*kept`.
OpenElsewhere probe(const std::string& path, ProbeRun* run, uint64_t dev, uint64_t ino,
                    intptr_t* kept) {
    const posix::AtPath at(path, run ? &run->folders() : nullptr);
    struct stat st;
    // A device or a FIFO put in the file's place is never opened.
    if (!at.valid() || ::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
        return OpenElsewhere::Unknown;
    posix::UniqueFd fd(
        ::openat(at.dir(), at.name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        // Another process holds a write lease on it: it has the file open.
        return errno == EWOULDBLOCK ? OpenElsewhere::Yes : OpenElsewhere::Unknown;
    }
    if (const int err = posix::take_write_lease(fd.get()); err != 0)
        return err == EAGAIN ? OpenElsewhere::Yes : OpenElsewhere::Unknown;
    // Granted where it sees only this view's openers: who else has the file is not known.
    const bool blind = run ? run->blind(st.st_dev, fd.get()) : posix::leases_blind(fd.get());
    // Kept only on the file expected, as the descriptor itself tells: the name may lead to
    // another since it was looked at.
    struct stat opened;
    if (kept && !blind && ::fstat(fd.get(), &opened) == 0 && opened.st_dev == dev &&
        opened.st_ino == ino) {
        *kept = fd.release();
        return OpenElsewhere::No;
    }
    // Dropped at once; the close would drop it too, should this fail.
    (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    return blind ? OpenElsewhere::Unknown : OpenElsewhere::No;
}

}  // namespace

OpenElsewhere probe_open_elsewhere(const std::string& path, ProbeRun* run) {
    return probe(path, run, 0, 0, nullptr);
}

OpenElsewhere probe_open_elsewhere(const std::string& path, ProbeRun* run, uint64_t dev,
                                   uint64_t ino, intptr_t& kept) {
    kept = -1;
    return probe(path, run, dev, ino, &kept);
}

size_t HeldLeases::room() {
    // What a removal holds its folders with, and a margin for everything else of the process.
    const auto reserve = static_cast<uint64_t>(held_budget()) + 64;
    const std::optional<uint64_t> left = descriptors_left();
    if (!left) return SIZE_MAX;
    return *left > reserve ? static_cast<size_t>((*left - reserve) / 2) : 0;
}

bool HeldLeases::standing(intptr_t fd) {
    return ::fcntl(static_cast<int>(fd), F_GETLEASE) == F_WRLCK;
}

void HeldLeases::drop(intptr_t fd) {
    // Dropped before the close: a child forked meanwhile shares the open file, and would keep
    // the lease standing, an opener waiting, for as long as it lives.
    (void)::fcntl(static_cast<int>(fd), F_SETLEASE, F_UNLCK);
    posix::close_handle(fd);
}

Beneath::Beneath(const std::string& folder) {
    posix::UniqueFd fd(posix::open_dir_path(folder));
    if (!fd.valid() || fs_type(fd.get()) != OVERLAY_MAGIC) return;
    known_ = false;
    struct statx sx;
    if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 ||
        !(sx.stx_mask & STATX_MNT_ID))
        return;
    const std::vector<MountView> table = read_mount_table();
    const MountView* m = find_mount(table, sx.stx_mnt_id);
    // The folder's path below the mount point, then below the overlay's own root.
    const std::string here = posix::kernel_fd_path(fd.get());
    if (!m || m->type != "overlay" || m->root.empty() || here.empty()) return;
    std::string rel;
    if (here != m->point) {
        const std::string point = m->point == "/" ? "" : m->point;
        if (here.compare(0, point.size() + 1, point + "/") != 0) return;
        rel = here.substr(point.size() + 1);
    }
    const std::string inside = below(m->root, rel);
    // The layers as the mount was given them. The table keeps absolute ones only: a relative
    // one was relative to the folder of whoever mounted the overlay, not known here, and an
    // overlay has a lower layer at least.
    std::vector<std::string> texts;
    if (!m->upper.empty()) texts.push_back(m->upper);
    texts.insert(texts.end(), m->lowers.begin(), m->lowers.end());
    if (m->lowers.empty()) return;
    for (const std::string& text : texts) {
        // Where the kernel finds the layer.
        posix::UniqueFd layer(::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const std::string base = layer.valid() ? posix::kernel_fd_path(layer.get()) : "";
        if (base.empty()) return;
        layers_.push_back(below(base, std::string_view(inside).substr(1)));
    }
    known_ = true;
}

std::optional<Beneath::Entry> Beneath::entry(std::string_view rel) const {
    for (const std::string& layer : layers_) {
        const std::string path = below(layer, rel);
        const posix::AtPath at(path);
        struct stat st;
        if (!at.valid() || ::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;  // not in this layer
            return std::nullopt;
        }
        // A whiteout, or anything but a file or a folder, hides the name from the layers below.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::nullopt;
        return Entry{path, st.st_dev, st.st_ino};
    }
    return std::nullopt;
}

}  // namespace qmk::platform
