// The walk against what only POSIX systems have: symbolic links, FIFOs, names that are not
// UTF-8, other users, mount points and btrfs subvolumes, descriptor and process limits, thread
// names and priorities, and a tree checked against find and du.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "core/tree/pathstyle.hpp"
#include "core/walk/scan.hpp"
#include "core/walk/scan_store.hpp"
#include "platform/error.hpp"
#include "support/btrfs_pool.hpp"
#include "support/env_guard.hpp"
#include "support/faulty_lister.hpp"
#include "support/fsfixture.hpp"
#include "support/host.hpp"
#include "support/rerun_self.hpp"
#include "support/tempdir.hpp"

namespace qmk::scan {
namespace {

using qmk::testing::child_named;
using qmk::testing::FaultyLister;
using qmk::testing::must_scan;
using qmk::testing::TempDir;
using tree::flag::DIR;
using tree::flag::PENDING;
using tree::flag::REPARSE;
using tree::flag::UNREADABLE;

// Output of a shell command (the oracle tools: find, du).
std::string shell(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

uint64_t shell_u64(const std::string& cmd) {
    std::string s = shell(cmd);
    return std::strtoull(s.c_str(), nullptr, 10);
}

std::string q(const std::string& p) { return "'" + p + "'"; }

// A tree with every kind of entry the walk meets, checked against find and du.
TEST(Scan, TotalsAgreeWithFindAndDu) {
    TempDir d;
    const std::string root = d / "root";
    d.write("root/a/one.txt", std::string(1000, 'a'));
    d.write("root/a/b/two.bin", std::string(70000, 'b'));
    d.write("root/a/b/c/empty", "");
    d.write("root/.hidden/x.cfg", "hidden");
    ASSERT_EQ(::link((root + "/a/one.txt").c_str(), (root + "/hardlink.txt").c_str()), 0);
    ASSERT_EQ(::link((root + "/a/one.txt").c_str(), (root + "/a/b/hard2").c_str()), 0);
    ASSERT_EQ(::symlink("a/one.txt", (root + "/link-file").c_str()), 0);
    ASSERT_EQ(::symlink("a/b", (root + "/link-dir").c_str()), 0);
    ASSERT_EQ(::symlink("gone/nowhere", (root + "/link-dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
    d.write("root/bad\xff\xfe-name.txt", "not utf-8");
    d.write("root/dir\xc3(/inner", "x");
    d.write("root/new\nline", "nl");
    d.write("root/" + std::string(255, 'n'), "long name");
    d.mkdir("root/" + std::string(250, 'D'));
    d.mkdir("root/deep");
    const std::string deep =
        qmk::testing::make_deep_dir(root + "/deep", PATH_MAX + 200, std::string(120, 'p'));
    ASSERT_GT(deep.size(), static_cast<size_t>(PATH_MAX));
    ASSERT_TRUE(qmk::testing::write_file_in(deep, "bottom.dat", std::string(3000, 'z')));

    ScanOptions o;
    o.threads = 4;
    ScanResult r = must_scan(root, o);
    ASSERT_TRUE(r.state);
    auto t = r.state->tree.lock();
    const ScanStats& s = r.stats;
    EXPECT_EQ(s.errors, 0u);
    EXPECT_FALSE(s.stopped);
    EXPECT_EQ(s.root, root);
    EXPECT_EQ(t->name_bytes(0), root);

    // find counts each hard link; symbolic links to folders count as folders
    // of no size, as the tree has them.
    const std::string R = q(root);
    const uint64_t find_files = shell_u64(
        "find " + R + " -mindepth 1 ! -type d ! \\( -type l -xtype d \\) -printf . | wc -c");
    const uint64_t find_dirs =
        shell_u64("find " + R + " -mindepth 1 -type d -printf . | wc -c") +
        shell_u64("find " + R + " -mindepth 1 -type l -xtype d -printf . | wc -c");
    const uint64_t find_bytes = shell_u64("find " + R +
                                          " -mindepth 1 ! -type d ! \\( -type l -xtype d \\) "
                                          "-printf '%s\\n' | awk '{s+=$1} END {print s+0}'");
    const uint64_t dir_bytes = shell_u64("find " + R +
                                         " \\( -type d -o \\( -type l -xtype d \\) \\) -printf "
                                         "'%s\\n' | awk '{s+=$1} END {print s+0}'");
    const uint64_t dir_blocks = shell_u64("find " + R +
                                          " \\( -type d -o \\( -type l -xtype d \\) \\) -printf "
                                          "'%b\\n' | awk '{s+=$1} END {print s*512}'");
    const uint64_t du_bytes = shell_u64("du -s -l -x -b " + R + " | cut -f1");
    const uint64_t du_alloc = shell_u64("du -s -l -x -B1 " + R + " | cut -f1");
    ASSERT_GT(find_files, 10u);
    EXPECT_EQ(s.files, find_files);
    EXPECT_EQ(s.dirs, find_dirs);
    EXPECT_EQ(s.bytes, find_bytes);
    EXPECT_EQ(s.bytes, du_bytes - dir_bytes);
    EXPECT_EQ(s.alloc, du_alloc - dir_blocks);
    EXPECT_EQ(s.nodes, find_files + find_dirs + 1);

    // Every name is found again on disk through its native path, and no
    // folder was entered twice: one request per folder that is not a link.
    std::set<std::string> paths;
    uint64_t entered = 1;
    for (uint32_t id = 0; id < t->len(); ++id) {
        const std::string p = pathstyle::native_path(*t, id);
        EXPECT_TRUE(paths.insert(p).second) << p;
        const std::string parent = p.substr(0, p.rfind('/'));
        int dfd = qmk::testing::open_dir_chain(id == 0 ? p : parent, O_PATH | O_DIRECTORY);
        ASSERT_GE(dfd, 0) << p;
        struct stat st;
        EXPECT_EQ(::fstatat(dfd, id == 0 ? "." : p.substr(p.rfind('/') + 1).c_str(), &st,
                            AT_SYMLINK_NOFOLLOW),
                  0)
            << p;
        ::close(dfd);
        const Node& n = t->node(id);
        EXPECT_FALSE(n.has(PENDING)) << p;
        if (id && n.is_dir() && !n.has(REPARSE)) ++entered;
    }
    EXPECT_EQ(s.requests, entered);

    auto link_dir = child_named(*t, 0, "link-dir");
    ASSERT_TRUE(link_dir);
    EXPECT_TRUE(t->node(*link_dir).has(DIR | REPARSE));
    EXPECT_EQ(t->node(*link_dir).first_child, tree::NONE);
    auto fifo = child_named(*t, 0, "fifo");
    ASSERT_TRUE(fifo);
    EXPECT_TRUE(t->node(*fifo).has(tree::flag::SYSTEM));
    auto hidden = child_named(*t, 0, ".hidden");
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(t->node(*hidden).has(tree::flag::HIDDEN));
    EXPECT_TRUE(t->order_valid);
}

TEST(Scan, UnreadableFolderForAnUnprivilegedUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    TempDir d;
    ::chmod(d.path().c_str(), 0755);
    d.write("r/open/visible", std::string(10, 'v'));
    d.write("r/locked/hidden-from-nobody", std::string(4000, 'h'));
    ::chmod((d / "r/locked").c_str(), 0700);
    const std::string root = d / "r";
    int rc = qmk::testing::as_nobody([&] {
        auto r = scan(root);
        if (!r) return 10;
        auto t = r->state->tree.lock();
        if (r->stats.errors != 1) return 11;
        auto locked = child_named(*t, 0, "locked");
        if (!locked) return 12;
        const Node& n = t->node(*locked);
        if (!n.has(UNREADABLE) || n.has(PENDING) || n.first_child != tree::NONE) return 13;
        if (t->node(0).size != 10 || r->stats.bytes != 10 || r->stats.files != 1) return 14;
        if (r->stats.dirs != 2) return 15;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// A mount point is counted as a folder and never entered, so a walk stays on
// its own file system (a walk of "/" stays out of /proc).
TEST(Scan, MountPointIsCountedNotEntered) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TempDir d;
    d.write("r/plain/f", "12");
    d.mkdir("r/mnt");
    const std::string root = d / "r";
    int rc = qmk::testing::in_mount_namespace([&] {
        if (::mount("tmpfs", (root + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) return 90;
        int fd = ::open((root + "/mnt/inside").c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0 || ::write(fd, "hidden", 6) != 6) return 91;
        ::close(fd);
        auto r = scan(root);
        if (!r) return 10;
        auto t = r->state->tree.lock();
        auto mnt = child_named(*t, 0, "mnt");
        if (!mnt) return 11;
        const Node& n = t->node(*mnt);
        if (!n.has(DIR | REPARSE) || n.has(PENDING) || n.first_child != tree::NONE) return 12;
        if (r->stats.files != 1 || r->stats.bytes != 2 || r->stats.dirs != 2) return 13;
        if (r->stats.requests != 2) return 14;
        return 0;
    });
    if (rc == 98 || rc == 90) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(rc, 0);
}

TEST(Scan, RootChecks) {
    TempDir d;
    d.write("file.txt", "x");
    d.mkdir("dir");
    ASSERT_EQ(::symlink("file.txt", (d / "link-to-file").c_str()), 0);
    struct Case {
        std::string root;
        ErrorKind kind;
        std::string message;
    } cases[] = {
        {"", ErrorKind::InvalidInput, "cannot make an empty path absolute"},
        {d / "file.txt", ErrorKind::InvalidInput, "不是資料夾"},
        {d / "link-to-file", ErrorKind::InvalidInput, "不是資料夾"},
        {d / "missing", ErrorKind::NotFound, ""},
        {"/" + std::string(1100, 'x'), ErrorKind::InvalidInput, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root.substr(0, 80));
        auto r = scan(c.root);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message);
        }
    }
}

TEST(Scan, RootIsNormalised) {
    TempDir d;
    d.write("dir/x", "1");
    testing::CwdGuard cwd(d.path());
    struct Case {
        std::string given, want;
    } cases[] = {{"dir", d / "dir"},
                 {"dir/", d / "dir"},
                 {"./dir/../dir//", d / "dir"},
                 {d / "dir///", d / "dir"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto r = scan(c.given);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->stats.root, c.want);
        EXPECT_EQ(r->state->tree.lock()->name_bytes(0), c.want);
        EXPECT_EQ(r->stats.files, 1u);
    }
    auto slash = nt_path("/");
    ASSERT_TRUE(slash);
    EXPECT_EQ(slash->text, "/");
}

// A root given as a link to a folder is walked, as `du -D` does, under the text as typed;
// links below it stay unentered.
TEST(Scan, RootGivenAsALinkIsFollowed) {
    TempDir d;
    d.write("real/f.txt", "12345");
    d.write("real/sub/g", "1");
    d.write("elsewhere/big", std::string(1000, 'b'));
    ASSERT_EQ(::symlink("real", (d / "link").c_str()), 0);
    ASSERT_EQ(::symlink("link", (d / "link2").c_str()), 0);
    ASSERT_EQ(::symlink("../elsewhere", (d / "real/out").c_str()), 0);
    testing::CwdGuard cwd(d.path());
    struct Case {
        std::string given, want;
    } cases[] = {{"link", d / "link"},
                 {"link/", d / "link"},
                 {"link/.", d / "link"},
                 {d / "link2", d / "link2"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto r = scan(c.given);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->stats.root, c.want);
        EXPECT_EQ(r->stats.errors, 0u);
        EXPECT_EQ(r->stats.files, 2u);
        EXPECT_EQ(r->stats.bytes, 6u);
        auto t = r->state->tree.lock();
        EXPECT_EQ(t->name_bytes(0), c.want);
        auto out = child_named(*t, 0, "out");
        ASSERT_TRUE(out);
        EXPECT_TRUE(t->node(*out).has(DIR | REPARSE));
        EXPECT_EQ(t->node(*out).first_child, tree::NONE);
    }
}

// Folders swapped for links to another tree while walks run, the way an attacker races a
// scan: each folder is opened relative to its parent and must be the one the parent's
// listing saw, so nothing of the other tree ever shows. Runs under the thread sanitizer too.
TEST(Scan, FolderSwappedForALinkIsNeverFollowed) {
    TempDir d;
    const std::string root = d / "r";
    const std::string victim = d / "victim";
    constexpr int FOLDERS = 40;
    for (int i = 0; i < FOLDERS; ++i)
        for (int k = 0; k < 3; ++k)
            d.write("r/d" + std::to_string(i) + "/s/own" + std::to_string(k), "x");
    for (int k = 0; k < 3; ++k) d.write("victim/s/VICTIM" + std::to_string(k), "v");
    d.write("victim/VICTIM-top", "v");
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (int n = 0; !done.load(); ++n) {
            const std::string dir = root + "/d" + std::to_string(n % FOLDERS);
            const std::string away = dir + ".away";
            if (::rename(dir.c_str(), away.c_str()) != 0) continue;
            const bool linked = ::symlink(victim.c_str(), dir.c_str()) == 0;
            std::this_thread::yield();
            if (linked) ::unlink(dir.c_str());
            ::rename(away.c_str(), dir.c_str());
        }
    });
    std::string seen;
    bool failed = false;
    for (int round = 0; round < 40 && seen.empty() && !failed; ++round) {
        ScanOptions o;
        o.threads = 4;
        auto r = scan(root, o);
        if (!r) {
            failed = true;
            ADD_FAILURE() << r.error().message;
            break;
        }
        auto t = r->state->tree.lock();
        for (uint32_t id = 1; id < t->len() && seen.empty(); ++id)
            if (t->name_bytes(id).find("VICTIM") != std::string_view::npos) seen = t->path(id);
    }
    done.store(true);
    swapper.join();
    EXPECT_EQ(seen, "");
}

// Scans `root` with `threads` threads in `runs` child processes side by side, each of which may
// open only `spare` descriptors beyond those it already holds; returns what `judge` makes of the
// results (0 when every one is as expected, else the first other answer), 90 to 92 when the
// limit could not be set, 93 when a child could not start.
int scan_with_spare_descriptors(const std::string& root, int spare,
                                const std::function<int(const Result<ScanResult>&)>& judge,
                                std::size_t threads = 2, int runs = 1) {
    const auto limited_scan = [&] {
        const int lowest = ::dup(0);
        if (lowest < 0) return 90;
        ::close(lowest);
        struct rlimit lim {};
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 91;
        lim.rlim_cur = static_cast<rlim_t>(lowest + spare);
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 92;
        ScanOptions o;
        o.threads = threads;
        return judge(scan(root, o));
    };
    std::vector<pid_t> children;
    for (int i = 0; i < runs; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(limited_scan());
        if (pid > 0) children.push_back(pid);
    }
    int answer = static_cast<int>(children.size()) == runs ? 0 : 93;
    for (const pid_t pid : children) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (answer == 0) answer = code;
    }
    return answer;
}

// Out of descriptors or memory while listing is the walk failing, never a partial tree passed
// off as whole: injected for one folder, and for real with a single free descriptor.
TEST(Scan, RunningOutOfDescriptorsOrMemoryFailsTheWalk) {
    TempDir d;
    d.write("r/a/f", "1");
    d.write("r/b/g", "2");
    d.write("r/c/h", "3");
    const std::string root = d / "r";
    for (int err : {EMFILE, ENFILE, ENOMEM}) {
        SCOPED_TRACE(err);
        FaultyLister lister;
        lister.refuse[d / "r/b"] = err;
        auto r = scan(root, {}, lister);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().sys_errno, err);
        EXPECT_TRUE(platform::out_of_resources(r.error()));
    }
#ifdef QMK_SANITIZED_TESTS
    // The sanitizers' runtime checks memory through a pipe of its own: with no descriptor left
    // it reports false errors, so the real limit is tried only without them.
    return;
#endif
    // The root's listing takes the one descriptor, its folders find none even alone.
    const auto failed_for_want_of_descriptors = [](const Result<ScanResult>& r) {
        if (r) return 10;
        if (!platform::out_of_descriptors(r.error())) return 11;
        return r.error().message == NO_DESCRIPTORS ? 0 : 12;
    };
    EXPECT_EQ(scan_with_spare_descriptors(root, 1, failed_for_want_of_descriptors), 0);
}

// Two hundred folders walked by eight workers in processes that may open five descriptors
// beyond those they hold, as `ulimit -n 8` leaves a program with its standard streams open: the
// walk keeps no more folders open at once than they let, and is whole in each of twenty runs
// side by side (most failed there once).
TEST(Scan, FewDescriptorsLeftFitTheWalk) {
    TempDir d;
    for (int i = 0; i < 190; ++i) {
        const std::string leaf = "r/d" + std::to_string(i % 10) + "/e" + std::to_string(i / 10);
        if (i % 7 == 0) {
            d.write(leaf + "/f", std::string(1 + i, 'x'));
        } else {
            d.mkdir(leaf);
        }
    }
    const std::string root = d / "r";
    const ScanResult unlimited = must_scan(root);
    ASSERT_EQ(unlimited.stats.dirs, 200u);
    const auto whole = [&](const Result<ScanResult>& r) {
        if (!r) return 10;
        if (r->stats.errors != 0) return 11;
        return r->stats.files == unlimited.stats.files && r->stats.dirs == unlimited.stats.dirs &&
                       r->stats.bytes == unlimited.stats.bytes &&
                       r->stats.alloc == unlimited.stats.alloc
                   ? 0
                   : 12;
    };
    // A child of a sanitized process copies the sanitizers' maps, a tenth of a second each: that
    // build runs three for its memory checks, the twenty are the optimised build's.
    EXPECT_EQ(scan_with_spare_descriptors(root, 5, whole, 8, testing::SANITIZED ? 3 : 20), 0);
}

// Runs `fn` in a child process whose address space may grow by `extra` bytes beyond what it maps
// now (RLIMIT_AS, as `ulimit -v` sets it); 90 and 91 when the limit could not be set.
int with_address_space_left(uint64_t extra, const std::function<int()>& fn) {
    return qmk::testing::in_child([&] {
        std::ifstream statm("/proc/self/statm");
        uint64_t pages = 0;
        if (!(statm >> pages)) return 90;
        struct rlimit lim {};
        lim.rlim_cur = lim.rlim_max =
            pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + extra;
        if (::setrlimit(RLIMIT_AS, &lim) != 0) return 91;
        return fn();
    });
}

constexpr uint64_t MIB = uint64_t{1} << 20;

// Makes `folders` folders of `files` empty files each under `root`, every name `name_len` bytes.
void make_wide_tree(const std::string& root, int folders, int files, std::size_t name_len) {
    ::mkdir(root.c_str(), 0755);
    for (int i = 0; i < folders; ++i) {
        const std::string dir = root + "/d" + std::to_string(i);
        ::mkdir(dir.c_str(), 0755);
        for (int k = 0; k < files; ++k) {
            std::string name = std::to_string(k) + "_";
            name.resize(name_len, 'n');
            const int fd = ::open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
        }
    }
}

// Makes `n` empty folders side by side under `root`.
void make_flat_tree(const std::string& root, int n) {
    ::mkdir(root.c_str(), 0755);
    for (int i = 0; i < n; ++i) ::mkdir((root + "/folder_" + std::to_string(i)).c_str(), 0755);
}

// Under a limit on the address space the walk's rooms fit what the limit leaves for the stacks
// of its workers and the heap, and a tree that outgrows them either leaves them for the heap or
// fails the walk with its one message: never a tree with folders left out passed off as a
// success, never another text where memory is what is missing. The workers share the main heap
// where the allocator could not make one for each (else each of their allocations is a mapping
// of its own, and 10,000 folders waiting side by side exhaust the limit); as many workers start
// as the limit leaves room for (64 asked with 512 MiB left); and once the walk is done its rooms
// give back what the tree does not hold, so that half of what was left can be had after it.
TEST(Scan, UnderAnAddressSpaceLimitTheTreeIsWholeOrTheWalkFails) {
    if (testing::SANITIZED)
        GTEST_SKIP() << "the sanitizers' shadow memory needs the whole address space";
    TempDir d;
    make_wide_tree(d / "small", 20, 1, 8);
    make_wide_tree(d / "names", 200, 200, 250);
    make_flat_tree(d / "flat", 10000);
    struct Case {
        std::string tree;
        uint64_t left;
        std::size_t threads;
        uint64_t nodes;
        bool must_finish;
        bool room_after = false;  // half of `left` can be allocated after the walk
    };
    const Case cases[] = {
        {"small", 8 * MIB, 1, 41, false},     {"small", 16 * MIB, 8, 41, false},
        {"small", 96 * MIB, 8, 41, true},     {"small", 128 * MIB, 8, 41, true},
        {"small", 512 * MIB, 64, 41, true},   {"small", 1024 * MIB, 8, 41, true, true},
        {"names", 24 * MIB, 1, 40201, false}, {"names", 32 * MIB, 1, 40201, false},
        {"names", 40 * MIB, 1, 40201, false}, {"names", 48 * MIB, 1, 40201, false},
        {"names", 64 * MIB, 1, 40201, false}, {"names", 256 * MIB, 1, 40201, true, true},
        {"flat", 96 * MIB, 1, 10001, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tree + " with " + std::to_string(c.left / MIB) + " MiB left, " +
                     std::to_string(c.threads) + " threads");
        const std::string root = d / c.tree;
        EXPECT_EQ(with_address_space_left(c.left,
                                          [&] {
                                              ScanOptions o;
                                              o.threads = c.threads;
                                              auto r = scan(root, o);
                                              if (!r) {
                                                  if (c.must_finish) return 10;
                                                  return r.error().message == NO_MEMORY ? 0 : 11;
                                              }
                                              auto t = r->state->tree.lock();
                                              const bool whole = r->stats.nodes == c.nodes &&
                                                                 r->stats.errors == 0 &&
                                                                 t->order_valid;
                                              if (!whole) return 12;
                                              if (!c.room_after) return 0;
                                              void* after = std::malloc(c.left / 2);
                                              std::free(after);
                                              return after != nullptr ? 0 : 13;
                                          }),
                  0);
    }
}

// Takes every byte the allocator can still give, largest pieces first, and holds it.
class MemoryHog {
  public:
    MemoryHog() { held_.reserve(4096); }
    ~MemoryHog() { give_back(); }
    void take_all() {
        for (std::size_t size = 64 * MIB; size >= 8; size /= 2) {
            while (held_.size() < held_.capacity()) {
                void* p = std::malloc(size);
                if (p == nullptr) break;
                held_.push_back(p);
            }
        }
    }
    void give_back() {
        for (void* p : held_) std::free(p);
        held_.clear();
    }

  private:
    std::vector<void*> held_;
};

// Memory that runs out while a folder is listed ends the walk with its one message, made before
// the walk: not a byte is left to the process until the scan has returned, so any allocation on
// the way out would end the program instead.
TEST(Scan, MemoryRunningOutWhileListingEndsTheWalkWithItsMessage) {
    if (testing::SANITIZED)
        GTEST_SKIP() << "the sanitizers' shadow memory needs the whole address space";
    TempDir d;
    make_wide_tree(d / "r", 20, 5, 8);
    const std::string root = d / "r";
    for (std::size_t threads : {1, 8}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(with_address_space_left(512 * MIB,
                                          [&] {
                                              MemoryHog hog;
                                              FaultyLister lister;
                                              lister.on_list = [&](std::string_view path) {
                                                  if (path != root + "/d7") return;
                                                  hog.take_all();
                                                  throw std::bad_alloc();
                                              };
                                              ScanOptions o;
                                              o.threads = threads;
                                              auto r = scan(root, o, lister);
                                              hog.give_back();
                                              if (r) return 10;
                                              const bool fixed =
                                                  r.error().message == NO_MEMORY &&
                                                  r.error().code == wincode::NOT_ENOUGH_MEMORY;
                                              return fixed ? 0 : 11;
                                          }),
                  0);
    }
}

// Removes a chain of folders `comp` below `top` one level at a time, with short paths only.
void remove_chain(const std::string& top, const std::string& comp) {
    const std::string first = top + "/" + comp;
    const std::string second = first + "/" + comp;
    const std::string parked = top + "/parked";
    while (::rename(second.c_str(), parked.c_str()) == 0) {
        ::rmdir(first.c_str());
        ::rename(parked.c_str(), first.c_str());
    }
    ::rmdir(first.c_str());
}

double process_cpu_seconds() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The largest resident set this process has had, in bytes.
uint64_t peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

constexpr const char* SCAN_CHAIN_ENV = "QMK_SCAN_CHAIN_CHILD";

// Page faults this process has taken.
uint64_t page_faults() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<uint64_t>(u.ru_minflt + u.ru_majflt);
}

// A folder waiting for its subtree costs the walk no memory of its own: a chain of 5,000
// folders, each waiting for the one below, takes little more than its nodes (48 bytes each).
// Under a tight limit on the address space the chain's walk keeps its speed: its worker
// allocates from a heap the limit has room for, not each time from a mapping of its own (a page
// fault and more per allocation, after a failed try at a heap), so that with 64 MiB left it
// takes no more than twice the page faults it takes without a limit.
TEST(Scan, AChainOfWaitingFoldersTakesLittleMemory) {
    if (testing::SANITIZED) GTEST_SKIP() << "the sanitizers' allocator keeps freed memory aside";
    TempDir d;
    make_wide_tree(d / "small", 20, 5, 8);
    d.mkdir("chain");
    const std::string deep =
        qmk::testing::make_deep_dir(d / "chain", (d / "chain").size() + 10000, "d");
    const uint64_t levels = (deep.size() - (d / "chain").size()) / 2;
    uint64_t grew = 0;
    EXPECT_EQ(qmk::testing::in_child([&] {
                  // Warmed up first, so that only the chain's own memory is measured.
                  (void)scan(d / "small");
                  const uint64_t before = peak_resident_bytes();
                  auto r = scan(d / "chain");
                  grew = peak_resident_bytes() - before;
                  if (!r || r->stats.dirs != levels) return 10;
                  return grew < MIB ? 0 : 11;
              }),
              0);

    // In a process of its own, whose allocator has made no heap for a thread before (as a
    // command's has not).
    EXPECT_TRUE(
        testing::rerun_self({}, "ScanChainChild.UnderATightLimit", SCAN_CHAIN_ENV, d / "chain"));
    EXPECT_EQ(shell("rm -rf '" + (d / "chain") + "' && echo gone"), "gone\n");
}

// The chain's walk with 64 MiB of address space left, then without a limit: its page faults.
TEST(ScanChainChild, UnderATightLimit) {
    const auto chain = testing::child_folder(SCAN_CHAIN_ENV);
    if (!chain) GTEST_SKIP() << "runs only as the child of Scan.AChainOfWaitingFolders*";
    ScanOptions one;
    one.threads = 1;
    const auto faults_of_walk = [&] {
        const uint64_t before = page_faults();
        auto r = scan(*chain, one);
        return r ? page_faults() - before : UINT64_MAX;
    };
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    ASSERT_TRUE(statm >> pages);
    struct rlimit lim {};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &lim), 0);
    const rlim_t was = lim.rlim_cur;
    lim.rlim_cur = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + 64 * MIB;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &lim), 0);
    const uint64_t limited = faults_of_walk();
    lim.rlim_cur = was;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &lim), 0);
    const uint64_t unlimited = faults_of_walk();
    ASSERT_NE(limited, UINT64_MAX);
    ASSERT_NE(unlimited, UINT64_MAX);
    EXPECT_LE(limited, 2 * unlimited);
}

// A chain of 5,001 folders (paths past 10,000 bytes) costs the same per folder whatever its
// depth, not one open per component from the root; a comb of 300 levels, each leaving
// folders pending beside the one walked deeper, stays within a limit of 40 descriptors.
TEST(Scan, DeepTreesInConstantWorkWithFewDescriptors) {
    TempDir d;
    d.mkdir("chain");
    const std::string deep =
        qmk::testing::make_deep_dir(d / "chain", (d / "chain").size() + 10000, "d");
    ASSERT_TRUE(qmk::testing::write_file_in(deep, "bottom", "12345"));
    const double before = process_cpu_seconds();
    ScanResult r = must_scan(d / "chain");
    const double cpu = process_cpu_seconds() - before;
    remove_chain(d / "chain", "d");
    ASSERT_TRUE(r.state);
    EXPECT_EQ(r.stats.errors, 0u);
    EXPECT_EQ(r.stats.dirs, (deep.size() - (d / "chain").size()) / 2);
    EXPECT_EQ(r.stats.bytes, 5u);
    EXPECT_LT(cpu, 2.0);

    std::string level = d / "comb";
    for (int i = 0; i < 300; ++i) {
        for (const char* leaf : {"b1", "b2", "b3"})
            d.write(level.substr(d.path().size() + 1) + "/" + leaf + "/f", "x");
        level += "/a";
    }
    const std::string comb = d / "comb";
    const auto walked_whole = [](const Result<ScanResult>& c) {
        if (!c) return 10;
        if (c->stats.errors != 0) return 11;
        return c->stats.files == 900 && c->stats.dirs == 1199 ? 0 : 12;
    };
    EXPECT_EQ(scan_with_spare_descriptors(comb, 40, walked_whole), 0);
}

std::string t_name_of_root(ScanResult& r) { return r.state->tree.lock()->name(0); }

TEST(Scan, RootWhoseBytesAreNotUtf8) {
    TempDir d;
    const std::string root = d / "r\xff\xfe";
    d.write("r\xff\xfe/sub\x80/f.txt", "abc");
    auto r = scan(root);
    ASSERT_TRUE(r) << r.error().message;
    // Shown as the root node's name reads: each stored byte as three U+FFFD.
    std::string shown = d / "r";
    for (int i = 0; i < 6; ++i) shown += "\xEF\xBF\xBD";
    EXPECT_EQ(r->stats.root, shown);
    EXPECT_EQ(t_name_of_root(*r), shown);
    auto t = r->state->tree.lock();
    ASSERT_EQ(t->len(), 3u);
    EXPECT_EQ(pathstyle::native_path(*t, 2), root + "/sub\x80/f.txt");
    EXPECT_EQ(r->stats.bytes, 3u);
}

// Not one worker can start (the user may start no more threads): the calling thread walks the
// whole tree alone, where the walk once failed.
TEST(Scan, PoolThatCannotStartLeavesTheWalkToTheCallingThread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
    TempDir d;
    ::chmod(d.path().c_str(), 0755);
    d.write("r/a/b", "x");
    const std::string root = d / "r";
    int rc = qmk::testing::as_nobody([&] {
        // No further process or thread may start for this user.
        struct rlimit lim {
            0, 0
        };
        if (::setrlimit(RLIMIT_NPROC, &lim) != 0) return 20;
        ScanOptions o;
        o.threads = 4;
        auto r = scan(root, o);
        if (!r) return 21;
        return r->stats.threads == 1 && r->stats.files == 1 && r->stats.bytes == 1 ? 0 : 22;
    });
    EXPECT_EQ(rc, 0);
}

// A relative folder named like a drive is a folder where no drive is named so; a drive of
// the table with the same letter is the drive.
TEST(Scan, RelativeFolderNamedLikeADrive) {
    TempDir d;
    d.write("x:/f.txt", "123");
    d.write("vol/g.txt", "4567");
    testing::CwdGuard cwd(d.path());
    for (const char* given : {"x:", "x:/", "./x:"}) {
        SCOPED_TRACE(given);
        testing::EnvGuard env("FERROVANE_VOLUMES", "Y=/dev/null@" + (d / "vol"));
        auto r = scan(given);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->stats.root, d / "x:");
        EXPECT_EQ(r->stats.bytes, 3u);
    }
    testing::EnvGuard env("FERROVANE_VOLUMES", "X=/dev/null@" + (d / "vol"));
    auto drive = scan("x:");
    ASSERT_TRUE(drive) << drive.error().message;
    EXPECT_EQ(drive->stats.root, "x:\\");
    EXPECT_EQ(drive->stats.bytes, 4u);
}

TEST(Scan, PoolThreadsAreNamedAndLowered) {
    TempDir d;
    for (int i = 0; i < 12; ++i) d.write("r/d" + std::to_string(i) + "/f", "x");
    FaultyLister lister;
    std::mutex m;
    std::set<std::string> names;
    std::set<int> nice_values;
    lister.on_list = [&](std::string_view) {
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        std::lock_guard<std::mutex> lk(m);
        names.insert(buf);
        nice_values.insert(nice);
    };
    const int base = getpriority(PRIO_PROCESS, 0);
    ScanOptions o;
    o.threads = 3;
    o.low_priority = true;
    ScanResult r = must_scan(d / "r", o, lister);
    EXPECT_EQ(r.stats.threads, 3u);
    ASSERT_FALSE(names.empty());
    for (const auto& n : names) EXPECT_TRUE(n == "scan-0" || n == "scan-1" || n == "scan-2") << n;
    EXPECT_EQ(nice_values, std::set<int>{std::min(base + 10, 19)});

    names.clear();
    nice_values.clear();
    o.low_priority = false;
    must_scan(d / "r", o, lister);
    EXPECT_EQ(nice_values, std::set<int>{base});
}

// A subvolume below the scanned folder has a device number of its own, but it is neither
// mounted nor another file system: it is walked and counted as `du` counts it, while a file
// system really mounted inside the folder is still not entered. On a real btrfs pool in a
// loop image, in a mount namespace of the test's own.
constexpr const char* SCAN_BTRFS_ENV = "QMK_SCAN_BTRFS_CHILD";

void put_bytes(const std::string& path, size_t bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

TEST(ScanBtrfs, ANestedSubvolumeIsWalkedAndAMountIsNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    EXPECT_TRUE(testing::run_in_private_mounts("ScanBtrfsChild.Totals", SCAN_BTRFS_ENV));
}

TEST(ScanBtrfsChild, Totals) {
    const auto dir = testing::child_folder(SCAN_BTRFS_ENV);
    if (!dir) GTEST_SKIP() << "runs only as the child of ScanBtrfs.*";
    testing::BtrfsPool pool(*dir);
    ASSERT_TRUE(pool.made());
    const std::string root = pool.top() + "/bob";
    put_bytes(root + "/docs/a.bin", 500000);
    ASSERT_TRUE(testing::BtrfsPool::subvolume(root + "/docs/images"));
    put_bytes(root + "/docs/images/disk.img", 3000000);
    put_bytes(root + "/docs/images/layer/b.bin", 200000);
    ASSERT_TRUE(testing::BtrfsPool::subvolume(root + "/docs/images/layer/inner"));
    put_bytes(root + "/docs/images/layer/inner/c.bin", 100000);
    std::filesystem::create_directories(root + "/mnt");
    ::sync();

    ScanOptions o;
    o.threads = 4;
    const ScanResult r = testing::must_scan(root, o);
    ASSERT_TRUE(r.state);
    EXPECT_EQ(r.stats.errors, 0u);
    EXPECT_EQ(r.stats.files, 4u);
    EXPECT_EQ(r.stats.bytes, 3800000u);
    // du goes into subvolumes too (`du -x` would not: it stops at a change of device). The
    // tree counts files only, so du's figure for the folders is taken off.
    const std::string q = "'" + root + "'";
    const uint64_t du = shell_u64("du -s -B1 " + q + " | cut -f1");
    const uint64_t folders =
        shell_u64("find " + q + " -type d -printf '%b\\n' | awk '{s+=$1} END {print s*512}'");
    EXPECT_EQ(r.stats.alloc, du - folders);
    EXPECT_GT(r.stats.alloc, 3000000u);

    // A file system mounted inside the folder is one empty folder, never entered.
    ASSERT_EQ(::mount("none", (root + "/mnt").c_str(), "tmpfs", 0, "size=8m"), 0);
    put_bytes(root + "/mnt/elsewhere.bin", 1000000);
    const ScanResult m = testing::must_scan(root, o);
    ASSERT_TRUE(m.state);
    EXPECT_EQ(m.stats.files, 4u);
    EXPECT_EQ(m.stats.bytes, 3800000u);
    auto t = m.state->tree.lock();
    const auto mnt = testing::child_named(*t, 0, "mnt");
    ASSERT_TRUE(mnt);
    EXPECT_TRUE(t->node(*mnt).has(REPARSE));
    ::umount2((root + "/mnt").c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace qmk::scan
