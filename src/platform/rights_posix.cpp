// Folder rights on Linux: `stat` and the attribute "system.posix_acl_access", in the form the
// kernel hands it out (what `getfacl` reads): a version word, then entries of a 16-bit tag,
// 16-bit rights and 32-bit id, little-endian. Each folder is held by an O_PATH descriptor and
// its ACL read through the descriptor's /proc name: that needs no right to read the folder,
// only to reach it, as `getfacl` by path.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/posixutil.hpp"
#include "platform/rights.hpp"

namespace qmk::platform {
namespace {

using posix::UniqueFd;

constexpr const char* ACCESS_ACL_NAME = "system.posix_acl_access";
constexpr uint32_t ACL_VERSION = 2;
constexpr size_t ACL_HEADER = 4;
constexpr size_t ACL_ENTRY = 8;
// An attribute's value is at most 64 KiB (XATTR_SIZE_MAX).
constexpr size_t ACL_MOST_BYTES = 65536;
enum AclTag : uint16_t {
    ACL_USER_OBJ = 0x01,
    ACL_USER = 0x02,
    ACL_GROUP_OBJ = 0x04,
    ACL_GROUP = 0x08,
    ACL_MASK = 0x10,
    ACL_OTHER = 0x20,
};
constexpr uint32_t ACL_NO_ID = 0xffffffff;

uint32_t little_endian(const char* p, int bytes) {
    uint32_t x = 0;
    for (int i = 0; i < bytes; ++i) x |= uint32_t{static_cast<uint8_t>(p[i])} << (8 * i);
    return x;
}

void put_little_endian(std::string& out, uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(x >> (8 * i)));
}

// Reads the access ACL `value` into `r`, whose bits are read already: nothing where it has no
// mask (the kernel keeps such an ACL in the bits alone).
Status read_acl(const std::string& value, FolderRights& r) {
    if (value.size() < ACL_HEADER || (value.size() - ACL_HEADER) % ACL_ENTRY != 0 ||
        little_endian(value.data(), 4) != ACL_VERSION)
        return Error::invalid_data("an access ACL of a form the kernel does not give");
    FolderRights read = r;
    for (size_t at = ACL_HEADER; at < value.size(); at += ACL_ENTRY) {
        const char* e = value.data() + at;
        const auto tag = static_cast<uint16_t>(little_endian(e, 2));
        const auto rights = static_cast<uint8_t>(little_endian(e + 2, 2) & 7);
        const uint32_t id = little_endian(e + 4, 4);
        if (tag == ACL_USER || tag == ACL_GROUP)
            read.named.push_back({tag == ACL_GROUP, id, rights});
        if (tag == ACL_GROUP_OBJ) read.owning_group = rights;
        if (tag == ACL_MASK) read.acl = true;
    }
    if (read.acl) r = std::move(read);
    return {};
}

// The rights of the folder held by `fd` (any kind of descriptor, O_PATH too).
Result<FolderRights> rights_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return error_from_errno(errno);
    if (!S_ISDIR(st.st_mode)) return error_from_errno(ENOTDIR);
    FolderRights r;
    r.uid = st.st_uid;
    r.gid = st.st_gid;
    r.mode = st.st_mode & 07777;
    r.owning_group = static_cast<uint8_t>((st.st_mode >> 3) & 7);
    r.path = posix::kernel_fd_path(fd);
    const std::string at = "/proc/self/fd/" + std::to_string(fd);
    std::string value(ACL_HEADER + 16 * ACL_ENTRY, '\0');
    ssize_t n;
    while ((n = ::getxattr(at.c_str(), ACCESS_ACL_NAME, value.data(), value.size())) < 0) {
        if (errno == ENODATA || errno == EOPNOTSUPP) return r;
        if (errno != ERANGE || value.size() >= ACL_MOST_BYTES) return error_from_errno(errno);
        value.resize(ACL_MOST_BYTES);
    }
    value.resize(static_cast<size_t>(n));
    if (Status s = read_acl(value, r); !s) return std::move(s).error();
    return r;
}

// The access ACL of `r` in the kernel's form, its entries in the order the kernel keeps them
// (by tag, then by id).
std::string acl_value(const FolderRights& r) {
    std::vector<NamedRights> named = r.named;
    std::sort(named.begin(), named.end(), [](const NamedRights& a, const NamedRights& b) {
        return std::pair{a.group, a.id} < std::pair{b.group, b.id};
    });
    std::string v;
    put_little_endian(v, ACL_VERSION, 4);
    auto entry = [&v](uint16_t tag, uint32_t rights, uint32_t id) {
        put_little_endian(v, tag, 2);
        put_little_endian(v, rights & 7, 2);
        put_little_endian(v, id, 4);
    };
    entry(ACL_USER_OBJ, r.mode >> 6, ACL_NO_ID);
    for (const NamedRights& n : named)
        if (!n.group) entry(ACL_USER, n.rights, n.id);
    entry(ACL_GROUP_OBJ, r.owning_group, ACL_NO_ID);
    for (const NamedRights& n : named)
        if (n.group) entry(ACL_GROUP, n.rights, n.id);
    entry(ACL_MASK, r.mode >> 3, ACL_NO_ID);
    entry(ACL_OTHER, r.mode, ACL_NO_ID);
    return v;
}

// The name `lookup` (getgrgid_r or getpwuid_r) finds for `id`, or the number.
template <typename Entry, typename Lookup, typename Name>
std::string account_name(uint32_t id, Lookup lookup, Name name) {
    std::vector<char> buf(1024);
    for (;;) {
        Entry entry;
        Entry* found = nullptr;
        const int rc = lookup(id, &entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !name(entry) || !*name(entry)) return std::to_string(id);
        return name(entry);
    }
}

}  // namespace

Result<FolderRights> folder_rights(const std::string& path) {
    const posix::AtPath at(path);
    if (!at.valid()) return error_from_errno(errno);
    UniqueFd fd(::openat(at.dir(), at.name(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return error_from_errno(errno);
    return rights_of(fd.get());
}

Result<std::vector<FolderRights>> rights_above(const std::string& path) {
    // Up by "..", from descriptor to descriptor: the kernel's own way up, through any link the
    // path took and across mount points, at any depth, to the process root, whose ".." is
    // itself.
    UniqueFd at(posix::open_dir_path(path));
    if (!at.valid()) return error_from_errno(errno);
    struct stat here {};
    if (::fstat(at.get(), &here) != 0) return error_from_errno(errno);
    std::vector<FolderRights> chain;
    for (;;) {
        UniqueFd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!up.valid()) return error_from_errno(errno);
        struct stat st {};
        if (::fstat(up.get(), &st) != 0) return error_from_errno(errno);
        if (st.st_dev == here.st_dev && st.st_ino == here.st_ino) return chain;
        auto r = rights_of(up.get());
        if (!r) return std::move(r).error();
        chain.push_back(std::move(*r));
        at = std::move(up);
        here = st;
    }
}

Status set_rights(const std::string& path, const FolderRights& r) {
    const posix::AtPath at(path);
    if (!at.valid()) return error_from_errno(errno);
    UniqueFd fd(::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return error_from_errno(errno);
    if (r.acl) {
        const std::string v = acl_value(r);
        if (::fsetxattr(fd.get(), ACCESS_ACL_NAME, v.data(), v.size(), 0) != 0) {
            if (errno == EOPNOTSUPP)
                return Error::unsupported("the file system keeps no ACLs").with_errno(errno);
            return error_from_errno(errno);
        }
    } else if (::fremovexattr(fd.get(), ACCESS_ACL_NAME) != 0 && errno != ENODATA &&
               errno != EOPNOTSUPP) {
        return error_from_errno(errno);
    }
    // After the ACL, which sets the bits of its own entries: the set-ID and sticky bits too.
    if (::fchmod(fd.get(), r.mode & 07777) != 0) return error_from_errno(errno);
    return {};
}

std::string group_name(uint32_t gid) {
    return account_name<struct group>(gid, ::getgrgid_r,
                                      [](const struct group& g) { return g.gr_name; });
}

std::string user_name(uint32_t uid) {
    return account_name<struct passwd>(uid, ::getpwuid_r,
                                       [](const struct passwd& p) { return p.pw_name; });
}

}  // namespace qmk::platform
