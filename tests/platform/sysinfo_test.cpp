#include "platform/sysinfo.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/thread.hpp"
#include "support/fsfixture.hpp"
#include "support/tempdir.hpp"

namespace qmk::platform {
namespace {

using qmk::testing::TempDir;
namespace fs = std::filesystem;

// A sysfs look-alike: whole disks with a queue, a partition without one that
// links into its disk's folder, as /sys/dev/block does.
TEST(SysInfo, StorageKindFromSysfs) {
    TempDir d;
    d.write("devices/sda/queue/rotational", "1\n");
    d.write("devices/sda/sda1/partition", "1\n");
    d.write("devices/nvme0n1/queue/rotational", "0\n");
    d.write("devices/odd/queue/rotational", "maybe\n");
    d.mkdir("dev/block");
    fs::create_directory_symlink("../../devices/sda", d / "dev/block/8:0");
    fs::create_directory_symlink("../../devices/sda/sda1", d / "dev/block/8:1");
    fs::create_directory_symlink("../../devices/nvme0n1", d / "dev/block/259:0");
    fs::create_directory_symlink("../../devices/odd", d / "dev/block/7:0");
    struct Case {
        unsigned maj, min;
        const char* want;
    } cases[] = {{8, 0, "hdd"},     {8, 1, "hdd"},     {259, 0, "ssd"},
                 {7, 0, "unknown"}, {9, 9, "unknown"}, {0, 42, "unknown"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.maj) + ":" + std::to_string(c.min));
        EXPECT_EQ(storage_kind_of_device(c.maj, c.min, d.path()), c.want);
    }
    EXPECT_EQ(storage_kind_at(d / "missing", d.path()), "unknown");
    EXPECT_EQ(storage_kind_at("", d.path()), "unknown");
}

// Reads the files of `files` (path to text), nothing for any other, as control group files are.
std::function<std::optional<std::string>(const std::string&)> reader_of(
    const std::map<std::string, std::string>& files) {
    return [&files](const std::string& file) -> std::optional<std::string> {
        auto it = files.find(file);
        if (it == files.end()) return std::nullopt;
        return it->second;
    };
}

// The control groups of /proc/self/cgroup, v2 ("0::/path") and v1 (a memory controller of its
// own), read from files that stand for /sys/fs/cgroup: a limit on the group or on one above it
// counts; v1's figure for no limit does not.
TEST(SysInfo, ControlGroupMemoryLimits) {
    const std::string unlimited = "9223372036854771712\n";
    struct Case {
        const char* what;
        const char* self;
        std::map<std::string, std::string> files;
        bool limited;
    };
    const Case cases[] = {
        {"v2, on the group", "0::/a/b\n", {{"/r/a/b/memory.max", "1073741824\n"}}, true},
        {"v2, above the group",
         "0::/a/b\n",
         {{"/r/a/b/memory.max", "max\n"}, {"/r/a/memory.max", "524288000\n"}},
         true},
        {"v2, none",
         "0::/a/b\n",
         {{"/r/a/b/memory.max", "max\n"}, {"/r/memory.max", "max"}},
         false},
        {"v2, no files", "0::/\n", {}, false},
        {"v1, no limit",
         "4:memory:/x\n",
         {{"/r/memory/x/memory.limit_in_bytes", unlimited}},
         false},
        {"v1, a limit",
         "4:memory:/x\n",
         {{"/r/memory/x/memory.limit_in_bytes", "536870912"}},
         true},
        {"v1, memory among others",
         "3:cpu,memory:/y\n",
         {{"/r/memory/y/memory.limit_in_bytes", "536870912\n"}},
         true},
        {"v1, other controllers only",
         "3:cpu,cpuacct:/y\n",
         {{"/r/memory/y/memory.limit_in_bytes", "536870912\n"}},
         false},
        {"v1 and v2 without limits",
         "4:memory:/x\n0::/\n",
         {{"/r/memory/x/memory.limit_in_bytes", unlimited}, {"/r/memory.max", "max\n"}},
         false},
        {"a figure past 64 bits",
         "4:memory:/x\n",
         {{"/r/memory/x/memory.limit_in_bytes", "99999999999999999999999\n"}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = reader_of(c.files);
        EXPECT_EQ(cgroups_limit_memory(c.self, "/r", read), c.limited);
    }
}

// What the control groups leave: the tightest group on the way up, its limit less what it holds
// that the kernel cannot drop (its usage less the files' cache not waiting to be written, and on
// v2 the reclaimable kernel caches; v1's hierarchical "total_" figures); nothing without a
// limit, all of it held when the usage cannot be read.
TEST(SysInfo, ControlGroupMemoryLeft) {
    const std::string v1_stat =
        "cache 900\nactive_file 100\ntotal_rss 5000\n"
        "total_active_file 3000\ntotal_inactive_file 1000\n"
        "total_dirty 300\ntotal_writeback 200\n";
    const std::string v2_stat =
        "anon 20000\nfile 30000\nactive_file 10000\ninactive_file 15000\n"
        "slab_reclaimable 5000\nslab_unreclaimable 500\nfile_dirty 2000\n";
    struct Case {
        const char* what;
        const char* self;
        std::map<std::string, std::string> files;
        std::optional<uint64_t> left;
    };
    const Case cases[] = {
        {"v2, the group's limit less what it cannot drop",
         "0::/a\n",
         {{"/r/a/memory.max", "100000\n"},
          {"/r/a/memory.current", "60000\n"},
          {"/r/a/memory.stat", v2_stat}},
         68000},
        {"v2, a tighter group above",
         "0::/a/b\n",
         {{"/r/a/b/memory.max", "100000"},
          {"/r/a/b/memory.current", "10000"},
          {"/r/a/memory.max", "50000"},
          {"/r/a/memory.current", "45000"}},
         5000},
        {"v2, more held than the limit",
         "0::/a\n",
         {{"/r/a/memory.max", "1000"}, {"/r/a/memory.current", "4000"}},
         0},
        {"v2, usage unknown", "0::/a\n", {{"/r/a/memory.max", "1000"}}, 0},
        {"v2, no limit",
         "0::/a\n",
         {{"/r/a/memory.max", "max"}, {"/r/a/memory.current", "5"}},
         std::nullopt},
        {"v1, hierarchical cache",
         "4:memory:/x\n0::/\n",
         {{"/r/memory/x/memory.limit_in_bytes", "20000\n"},
          {"/r/memory/x/memory.usage_in_bytes", "12000\n"},
          {"/r/memory/x/memory.stat", v1_stat},
          {"/r/memory.max", "max"}},
         11500},
        {"v1, usage unknown", "4:memory:/x\n", {{"/r/memory/x/memory.limit_in_bytes", "20000"}}, 0},
        {"v1, no limit",
         "4:memory:/x\n",
         {{"/r/memory/x/memory.limit_in_bytes", "9223372036854771712"},
          {"/r/memory/x/memory.stat", v1_stat}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = reader_of(c.files);
        EXPECT_EQ(cgroups_memory_left(c.self, "/r", read), c.left);
    }
    // This process's, as the system tells it (nothing where no group limits it).
    if (control_group_memory_left().has_value()) {
        EXPECT_TRUE(memory_limited());
    }
    EXPECT_TRUE(memory_kills().has_value()) << "/proc/vmstat has no oom_kill";
}

TEST(SysInfo, ProcStatusCounters) {
    const char* text =
        "Name:\tx\nVmHWM:\t  2048 kB\nVmRSS:\t  1024 kB\nRssAnon:\t   512 kB\n"
        "RssFile:\t 512 kB\nVmSwap:\t  8 kB\nbroken line\nVmPeak: nope kB\n";
    MemoryCounters m = parse_proc_status(text);
    EXPECT_EQ(m.working_set, 1024u * 1024);
    EXPECT_EQ(m.peak_working_set, 2048u * 1024);
    EXPECT_EQ(m.private_bytes, 520u * 1024);
    EXPECT_EQ(m.peak_private_bytes, 520u * 1024);

    MemoryCounters live = process_memory();
    EXPECT_GT(live.working_set, 0u);
    EXPECT_GE(live.peak_working_set, live.working_set);
    EXPECT_GE(live.peak_private_bytes, live.private_bytes);
}

TEST(SysInfo, MountPointOfAPath) {
    EXPECT_EQ(mount_point_of("/proc/self/status"), "/proc");
    EXPECT_EQ(mount_point_of("/definitely/not/here"), std::nullopt);
}

TEST(SysInfo, FreeSpaceAndProcessors) {
    TempDir d;
    auto free = available_bytes(d.path());
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0u);
    EXPECT_FALSE(available_bytes(d / "missing"));
    EXPECT_GE(processor_count(), 1u);
}

// The descriptors left are the numbers below the limit that no open descriptor takes: one
// held above the limit (opened before it was lowered) takes none of them, and with none left
// there is none to count with.
TEST(SysInfo, DescriptorsLeftUnderTheLimit) {
    const std::optional<uint64_t> before = descriptors_left();
    ASSERT_TRUE(before);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const std::optional<uint64_t> after = descriptors_left();
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(after, *before - 2);
    const int rc = qmk::testing::in_child([] {
        if (::dup2(0, 200) != 200) return 90;
        const int lowest = ::dup(0);
        if (lowest < 0) return 91;
        ::close(lowest);
        for (const int spare : {3, 1, 0}) {
            struct rlimit lim {};
            if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 92;
            lim.rlim_cur = static_cast<rlim_t>(lowest + spare);
            if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 93;
            uint64_t free_numbers = 0;  // asked one by one, as the kernel gives them out
            for (int fd = 0; fd < lowest + spare; ++fd) free_numbers += ::fcntl(fd, F_GETFD) == -1;
            if (free_numbers == 0 && spare != 0) return 94;
            if (descriptors_left() != free_numbers) return 10 + spare;
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(SysInfo, ThreadNameAndPriority) {
    std::string name;
    bool lowered = false;
    int before = 0, after = 0;
    std::thread t([&] {
        before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        set_current_thread_name("scan-7-and-a-very-long-tail");
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        name = buf;
        lowered = lower_current_thread_priority();
        after = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    });
    t.join();
    EXPECT_EQ(name, "scan-7-and-a-ve");
    EXPECT_TRUE(lowered);
    EXPECT_EQ(after, std::min(before + 10, 19));
    // The priority belongs to that thread alone.
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), before);
}

}  // namespace
}  // namespace qmk::platform
