#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/mounttable.hpp"
#include "platform/posixutil.hpp"
#include "platform/sysinfo.hpp"

namespace qmk::platform {
namespace {

std::atomic<uint64_t> g_peak_private{0};

// File system kinds, as statfs tells them (linux/magic.h).
constexpr uint64_t EXT_MAGIC = 0xEF53;
constexpr uint64_t BTRFS_MAGIC = 0x9123683E;
constexpr uint64_t MSDOS_MAGIC = 0x4d44;
constexpr uint64_t EXFAT_MAGIC = 0x2011BAB0;

// What btrfs keeps inline when no "max_inline=" option says otherwise; it shows the option only
// when it differs.
constexpr uint64_t BTRFS_MAX_INLINE = 2048;

// The largest file btrfs keeps inline at `path`: below a block, and at most its "max_inline".
uint64_t btrfs_inline_limit(const std::string& path, uint64_t block) {
    uint64_t max_inline = BTRFS_MAX_INLINE;
    if (const std::optional<MountView> m = mount_of(path); m && m->max_inline)
        max_inline = *m->max_inline;
    return block > 0 ? std::min(max_inline, block - 1) : max_inline;
}

// A whole number a system report holds; nothing when it holds none.
std::optional<uint64_t> number_in(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view t = trim_report_field(*text);
    if (t.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

// What the btrfs quota group whose folder in /sys is `group` leaves: its limits on the bytes
// it refers to and holds alone, less what it has of each. Nothing when it has no limit.
std::optional<uint64_t> quota_group_room(const std::string& group) {
    auto field = [&](const char* name) { return number_in(posix::read_small(group + name, 64)); };
    const auto flags = field("limit_flags");
    if (!flags) return std::nullopt;
    std::optional<uint64_t> room;
    const std::pair<uint64_t, std::pair<const char*, const char*>> limits[] = {
        {BTRFS_QGROUP_LIMIT_MAX_RFER, {"max_referenced", "referenced"}},
        {BTRFS_QGROUP_LIMIT_MAX_EXCL, {"max_exclusive", "exclusive"}},
    };
    for (const auto& [bit, names] : limits) {
        if (!(*flags & bit)) continue;
        const auto max = field(names.first);
        const auto used = field(names.second);
        if (!max || !used) continue;
        const uint64_t left = *max > *used ? *max - *used : 0;
        room = room ? std::min(*room, left) : left;
    }
    return room;
}

// The quota groups right above the group `id` (its level in the top 16 bits), from the
// relation items of the pool's quota tree, which the kernel keeps both ways: (child, parent)
// and (parent, child), a parent's id the larger. Nothing where this process may not search the
// tree (only root may); /sys shows every group but not how they nest.
std::vector<uint64_t> quota_groups_above(int fd, uint64_t id) {
    std::vector<uint64_t> above;
    struct btrfs_ioctl_search_args args {};
    btrfs_ioctl_search_key& key = args.key;
    key.tree_id = BTRFS_QUOTA_TREE_OBJECTID;
    key.min_objectid = key.max_objectid = id;
    key.min_type = key.max_type = BTRFS_QGROUP_RELATION_KEY;
    key.min_offset = id + 1;
    key.max_offset = UINT64_MAX;
    key.max_transid = UINT64_MAX;
    for (;;) {
        key.nr_items = 4096;
        if (::ioctl(fd, BTRFS_IOC_TREE_SEARCH, &args) != 0 || key.nr_items == 0) return above;
        size_t at = 0;
        btrfs_ioctl_search_header h{};
        for (uint32_t i = 0; i < key.nr_items && at + sizeof h <= sizeof args.buf; ++i) {
            std::memcpy(&h, args.buf + at, sizeof h);
            at += sizeof h + h.len;
            if (h.objectid == id && h.type == BTRFS_QGROUP_RELATION_KEY && h.offset > id)
                above.push_back(h.offset);
        }
        if (h.offset == UINT64_MAX) return above;
        key.min_offset = h.offset + 1;
    }
}

// What the quota groups of the btrfs subvolume holding the folder `path` leave: the least room
// of its own group and of every group above it, as /sys/fs/btrfs/<fsid>/qgroups/<level>_<id>
// shows each to every user (the two ioctls that name the file system and the subvolume ask no
// privilege; which groups lie above it, only root may read). Nothing when quotas are off or no
// group of these has a limit.
std::optional<uint64_t> btrfs_quota_room(const std::string& path) {
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct btrfs_ioctl_fs_info_args info {};
    struct btrfs_ioctl_ino_lookup_args sub {};
    sub.objectid = BTRFS_FIRST_FREE_OBJECTID;  // asks only for the subvolume's id
    if (::ioctl(fd.get(), BTRFS_IOC_FS_INFO, &info) != 0 ||
        ::ioctl(fd.get(), BTRFS_IOC_INO_LOOKUP, &sub) != 0)
        return std::nullopt;
    char uuid[40];
    const unsigned char* u = info.fsid;
    std::snprintf(uuid, sizeof uuid,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    const std::string groups = std::string("/sys/fs/btrfs/") + uuid + "/qgroups/";
    std::optional<uint64_t> room;
    // The subvolume's own group is 0/<subvolume>; the groups above, level by level (a group
    // may have several, and two may share one above).
    std::vector<uint64_t> todo{sub.treeid};
    std::set<uint64_t> seen;
    while (!todo.empty()) {
        const uint64_t id = todo.back();
        todo.pop_back();
        if (!seen.insert(id).second) continue;
        const std::string dir = groups + std::to_string(id >> 48) + "_" +
                                std::to_string(id & ((uint64_t{1} << 48) - 1)) + "/";
        if (const auto left = quota_group_room(dir)) room = room ? std::min(*room, *left) : *left;
        for (uint64_t up : quota_groups_above(fd.get(), id)) todo.push_back(up);
    }
    return room;
}

// The most names one file may have on the file system `kind` (the kernel's own limits: ext4's
// 65,000, btrfs's 65,535); vfat and exFAT have no second names. 0 where no copy could reach
// the limit (xfs, tmpfs) or it is not known (FUSE).
uint64_t link_limit_of(uint64_t kind) {
    switch (kind) {
        case EXT_MAGIC:
            return 65000;
        case BTRFS_MAGIC:
            return 65535;
        case MSDOS_MAGIC:
        case EXFAT_MAGIC:
            return 1;
        default:
            return 0;
    }
}

}  // namespace

std::string storage_kind_at(std::string_view path, std::string_view sysfs_root) {
    struct stat st;
    std::string p(path);
    if (p.empty() || ::stat(p.c_str(), &st) != 0) return "unknown";
    return storage_kind_of_device(major(st.st_dev), minor(st.st_dev), sysfs_root);
}

std::string storage_kind_of_device(unsigned maj, unsigned min, std::string_view sysfs_root) {
    // Major 0 is the kernel's anonymous devices (tmpfs, overlay, proc): no disk.
    if (maj == 0) return "unknown";
    std::string dev =
        std::string(sysfs_root) + "/dev/block/" + std::to_string(maj) + ":" + std::to_string(min);
    auto v = posix::read_small(dev + "/queue/rotational", 16);
    if (!v) v = posix::read_small(dev + "/../queue/rotational", 16);  // a partition's disk
    if (!v) return "unknown";
    std::string_view t = trim_report_field(*v);
    if (t == "1") return "hdd";
    if (t == "0") return "ssd";
    return "unknown";
}

MemoryCounters process_memory() {
    auto text = posix::read_small("/proc/self/status", 1 << 16);
    if (!text) return {};
    MemoryCounters m = parse_proc_status(*text);
    uint64_t seen = g_peak_private.load(std::memory_order_relaxed);
    while (m.private_bytes > seen && !g_peak_private.compare_exchange_weak(
                                         seen, m.private_bytes, std::memory_order_relaxed)) {
    }
    m.peak_private_bytes = std::max(seen, m.private_bytes);
    return m;
}

namespace {

// What is left under the limit `resource`, against the bytes that field `field` (counted from
// 0) of /proc/self/statm gives in pages; nothing when no such limit is set.
std::optional<uint64_t> left_under(int resource, std::size_t field) {
    struct rlimit lim {};
    if (::getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
    auto statm = posix::read_small("/proc/self/statm", 256);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (!statm || page <= 0) return std::nullopt;
    uint64_t pages = 0;
    std::size_t at = 0;
    for (char c : *statm) {
        if (c == ' ') {
            if (at == field) break;
            ++at;
            continue;
        }
        if (c < '0' || c > '9') break;
        if (at == field) pages = pages * 10 + static_cast<uint64_t>(c - '0');
    }
    const uint64_t used = pages * static_cast<uint64_t>(page);
    const auto limit = static_cast<uint64_t>(lim.rlim_cur);
    return limit > used ? limit - used : 0;
}

}  // namespace

// The first field of statm is the pages mapped, the figure the limit is held against.
std::optional<uint64_t> address_space_left() { return left_under(RLIMIT_AS, 0); }

// The sixth is the private writable pages and the stacks': the limit counts the first, and a
// thread's stack is among them.
std::optional<uint64_t> data_space_left() { return left_under(RLIMIT_DATA, 5); }

namespace {

// Where /proc cannot be read, the numbers below the limit are asked in turn, up to this many:
// a process holding more than that is no process this count is for.
constexpr uint64_t PROBED_AT_MOST = uint64_t{1} << 16;

// Descriptors this process holds open below `limit` (a new one takes the lowest free number,
// and none at or above the limit): the entries of /proc/self/fd but the one that lists them,
// or, without /proc, every number below the limit asked in turn. `limit` when not one more
// can be opened to count them with.
uint64_t open_descriptors(uint64_t limit) {
    posix::UniqueFd dir(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        if (errno == EMFILE || errno == ENFILE) return limit;
        uint64_t open = 0;
        for (uint64_t fd = 0; fd < std::min(limit, PROBED_AT_MOST); ++fd)
            if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++open;
        return open;
    }
    alignas(8) char buf[4096];
    uint64_t entries = 0;
    for (;;) {
        const ssize_t got = ::getdents64(dir.get(), buf, sizeof buf);
        if (got <= 0) break;
        for (ssize_t off = 0; off < got;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
            off += d->d_reclen;
            uint64_t fd = 0;
            const char* c = d->d_name;
            for (; *c >= '0' && *c <= '9' && fd < limit; ++c)
                fd = fd * 10 + static_cast<uint64_t>(*c - '0');
            if (c != d->d_name && *c == 0 && fd < limit) ++entries;
        }
    }
    return entries > 0 ? entries - 1 : 0;
}

}  // namespace

std::optional<uint64_t> descriptors_left() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const auto limit = static_cast<uint64_t>(lim.rlim_cur);
    const uint64_t open = open_descriptors(limit);
    return limit > open ? limit - open : 0;
}

bool memory_limited() {
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit lim {};
        if (::getrlimit(resource, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) return true;
    }
    auto self = posix::read_small("/proc/self/cgroup", 16384);
    return self && cgroups_limit_memory(*self, "/sys/fs/cgroup", [](const std::string& file) {
               return posix::read_small(file, 64);
           });
}

std::optional<uint64_t> control_group_memory_left() {
    auto self = posix::read_small("/proc/self/cgroup", 16384);
    if (!self) return std::nullopt;
    return cgroups_memory_left(*self, "/sys/fs/cgroup", [](const std::string& file) {
        return posix::read_small(file, 16384);
    });
}

std::optional<uint64_t> memory_kills() {
    auto vmstat = posix::read_small("/proc/vmstat", 1 << 16);
    if (!vmstat) return std::nullopt;
    const std::string_view text = *vmstat;
    constexpr std::string_view NAME = "oom_kill ";
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.starts_with(NAME)) return number_in(std::string(line.substr(NAME.size())));
    }
    return std::nullopt;
}

uint64_t thread_stack_bytes() {
    // glibc takes a new thread's stack size from RLIMIT_STACK as the process started; the
    // default attributes say what it settled on. One guard page lies below each stack.
    std::size_t stack = std::size_t{8} << 20;
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
        std::size_t s = 0;
        if (::pthread_attr_getstacksize(&attr, &s) == 0 && s != 0) stack = s;
        ::pthread_attr_destroy(&attr);
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    return stack + static_cast<uint64_t>(page > 0 ? page : 4096);
}

std::optional<uint64_t> available_bytes(std::string_view path) {
    auto s = space_facts(path);
    if (!s) return std::nullopt;
    return s->available_bytes;
}

std::optional<SpaceFacts> space_facts(std::string_view path) {
    std::string p(path);
    struct statvfs vfs;
    if (p.empty() || ::statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
    SpaceFacts s;
    s.available_bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    s.unsized = vfs.f_blocks == 0;
    s.block_size = vfs.f_frsize != 0 ? vfs.f_frsize : 4096;
    if (vfs.f_files != 0) s.available_files = vfs.f_favail;
    struct statfs kind {};
    if (::statfs(p.c_str(), &kind) == 0) {
        const auto magic = static_cast<uint64_t>(static_cast<uint32_t>(kind.f_type));
        s.link_limit = link_limit_of(magic);
        if (magic == BTRFS_MAGIC) {
            s.inline_limit = btrfs_inline_limit(p, vfs.f_bsize);
            s.quota_room = btrfs_quota_room(p);
        }
    }
    return s;
}

unsigned processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 0;
}

std::optional<std::string> mount_point_of(std::string_view path) {
    if (path.empty()) return std::nullopt;
    const std::optional<MountView> m = mount_of(std::string(path));
    if (!m) return std::nullopt;
    return m->point;
}

}  // namespace qmk::platform
