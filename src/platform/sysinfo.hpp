// Facts about the machine: the kind of storage under a path, the process's
// memory and the address space it may still take, the descriptors it may still
// open, free space, processor count and the mount point holding a path.
//
// Each call asks the system afresh; nothing is cached except the largest
// private-bytes figure seen, which the system does not keep for us.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qmk::platform {

/// "hdd", "ssd" or "unknown" for the block device holding `path`, from
/// `<sysfs_root>/dev/block/MAJ:MIN/queue/rotational` (a partition's parent
/// disk when the partition has no queue of its own). `sysfs_root` is "/sys"
/// except in tests.
std::string storage_kind_at(std::string_view path, std::string_view sysfs_root = "/sys");

/// The same for a block device given by its numbers.
std::string storage_kind_of_device(unsigned major, unsigned minor,
                                   std::string_view sysfs_root = "/sys");

struct MemoryCounters {
    uint64_t working_set = 0;
    uint64_t peak_working_set = 0;
    uint64_t private_bytes = 0;
    uint64_t peak_private_bytes = 0;
};

/// The counters of this process (all zero when they cannot be read).
MemoryCounters process_memory();

/// Parses the text of /proc/<pid>/status (kB lines) into counters; the peak of
/// private bytes is the private bytes themselves. Exposed for tests.
MemoryCounters parse_proc_status(std::string_view text);

/// Bytes of address space this process may still map: its limit (RLIMIT_AS) less what it
/// maps now. Nothing when no limit is set, or the system has no such limit (Windows).
std::optional<uint64_t> address_space_left();

/// Bytes of private writable memory (heaps, thread stacks) this process may still take: its
/// limit (RLIMIT_DATA) less what it takes now. Nothing when no limit is set, or the system
/// has no such limit (Windows).
std::optional<uint64_t> data_space_left();

/// The memory this process may still take under either limit (`address_space_left`,
/// `data_space_left`), the smaller of the two: a thread's stack and heap count against both.
/// Nothing when neither is set.
std::optional<uint64_t> memory_left();

/// True when the memory of this process is held under a limit: an address-space or data limit
/// (`ulimit -v`, `ulimit -d`), a memory limit of its control group (Linux), or of the job object
/// it runs in (Windows). Outside programs inherit such a limit, so they are asked to keep to
/// one thread where it stands.
bool memory_limited();

/// Whether the control groups named in `self_cgroup` (the text of /proc/self/cgroup), or a group
/// above one of them, limit memory: cgroup v2's "memory.max" other than "max", v1's
/// "memory.limit_in_bytes" below 2^62 (its "no limit" is a page-rounded 2^63 - 1). The files
/// lie below `root` ("/sys/fs/cgroup" on Linux; v1's controller in a folder of its own) and are
/// read by `read`, nothing when one cannot be. Exposed for tests.
bool cgroups_limit_memory(
    std::string_view self_cgroup, const std::string& root,
    const std::function<std::optional<std::string>(const std::string&)>& read);

/// Bytes of memory the control groups of this process (Linux: every memory control group it is
/// in, and each group above one) still let it take before the kernel ends a process of the
/// group: the smallest limit less what that group holds that the kernel cannot drop (all but
/// the page cache of files not waiting to be written, and on v2 the reclaimable kernel caches;
/// v1 does not tell those apart, so its kernel memory counts whole). Nothing when no group
/// limits memory (and on Windows, whose job objects make an allocation fail rather than end
/// the process).
std::optional<uint64_t> control_group_memory_left();

/// The same from the text of /proc/self/cgroup and the groups' files below `root`, read by
/// `read` ("memory.max", "memory.current" and "memory.stat" of v2; "memory.limit_in_bytes",
/// "memory.usage_in_bytes" and "memory.stat" of v1). Exposed for tests.
std::optional<uint64_t> cgroups_memory_left(
    std::string_view self_cgroup, const std::string& root,
    const std::function<std::optional<std::string>(const std::string&)>& read);

/// How many processes the kernel has ended for want of memory, on the whole machine since it
/// started (a control group's limit reached included: Linux's "oom_kill" in /proc/vmstat).
/// Nothing where the system does not tell (Windows, older kernels).
std::optional<uint64_t> memory_kills();

/// Descriptors (handles) this process may still open under its limit on them (RLIMIT_NOFILE,
/// as `ulimit -n` sets it): the limit less those it holds open now, counted afresh; 0 where it
/// has none free to count them with. Nothing when no such limit holds it (Windows).
std::optional<uint64_t> descriptors_left();

/// Address space a thread started with the standard library's defaults takes for its stack.
uint64_t thread_stack_bytes();

/// Bytes available to this user on the file system holding `path`.
std::optional<uint64_t> available_bytes(std::string_view path);

/// Room on a file system: bytes, the unit files take space in, and free inodes.
struct SpaceFacts {
    uint64_t available_bytes = 0;  // to this user
    // The file system keeps no count of its room: it says it has no blocks at all (ramfs, which
    // takes files as long as memory lasts). `available_bytes` then tells nothing.
    bool unsized = false;
    uint64_t block_size = 0;                  // the unit in which files take space
    std::optional<uint64_t> available_files;  // free inodes; none where there is no limit
    // The most names (hard links) one file may have there; 0 where no limit is known that a
    // copy could reach. Where the file system has no such names at all, 1.
    uint64_t link_limit = 0;
    // Files of 1 to this many bytes are kept inside the file system's metadata, taking no block
    // of their own (btrfs's inline files); 0 where none are.
    uint64_t inline_limit = 0;
    // Bytes a quota leaves to files made there, where one is set and readable: on Linux the
    // least a btrfs subvolume's own quota group and every group above it leave (/sys shows
    // every group's limits to every user; which groups lie above the subvolume's, only root
    // may read). Windows counts quotas in `available_bytes` already.
    std::optional<uint64_t> quota_room;
};

/// The room on the file system holding the existing path `path`.
std::optional<SpaceFacts> space_facts(std::string_view path);

/// Processors this process may run on; 0 when that cannot be told.
unsigned processor_count();

/// The mount point of the file system that holds `path` (an existing path),
/// from the mount table of this process; nothing when it cannot be found.
std::optional<std::string> mount_point_of(std::string_view path);

/// A field of a system text report without its leading blanks and its trailing blanks
/// and line end.
std::string_view trim_report_field(std::string_view s);

}  // namespace qmk::platform
