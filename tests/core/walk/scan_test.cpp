#include "core/walk/scan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/tree/pathstyle.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "support/env_guard.hpp"
#include "support/fsfixture.hpp"
#include "support/tempdir.hpp"

namespace qmk::scan {
namespace {

using qmk::testing::TempDir;
namespace fs = std::filesystem;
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

std::optional<uint32_t> child_named(const Tree& t, uint32_t parent, std::string_view name) {
    const Node& n = t.node(parent);
    if (n.first_child == tree::NONE) return std::nullopt;
    for (uint32_t c = n.first_child; c < n.first_child + n.child_count; ++c)
        if (t.name_bytes(c) == name) return c;
    return std::nullopt;
}

ScanResult must_scan(const std::string& root, ScanOptions o = {},
                     platform::DirLister& lister = platform::native_dir_lister()) {
    auto r = scan(root, o, lister);
    if (!r) ADD_FAILURE() << r.error().message;
    return r ? std::move(*r) : ScanResult{};
}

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

// The real lister with failures injected for chosen paths.
class FaultyLister final : public platform::DirLister {
  public:
    std::map<std::string, int> refuse;        // path -> errno at open
    std::map<std::string, size_t> cut_after;  // path -> entries handed over before a read fails
    std::set<std::string> vanish;  // entry names that disappear before their facts are read
    std::function<void(std::string_view)> on_list;
    std::atomic<int> lists{0};

    Result<platform::PathFacts> facts(std::string_view path) override {
        return platform::native_dir_lister().facts(path);
    }
    Status list(std::string_view path, platform::DirSink& sink) override {
        ++lists;
        if (on_list) on_list(path);
        const std::string p(path);
        if (auto it = refuse.find(p); it != refuse.end())
            return platform::error_from_errno(it->second, p);
        struct Filter final : platform::DirSink {
            platform::DirSink& out;
            const std::set<std::string>& vanish;
            size_t left;
            Filter(platform::DirSink& o, const std::set<std::string>& v, size_t l)
                : out(o), vanish(v), left(l) {}
            void entry(const platform::DirEntry& e) override {
                if (vanish.count(std::string(e.name)) || left == 0) return;
                --left;
                out.entry(e);
            }
        };
        auto cut = cut_after.find(p);
        Filter f(sink, vanish, cut == cut_after.end() ? SIZE_MAX : cut->second);
        Status st = platform::native_dir_lister().list(path, f);
        if (cut != cut_after.end()) return platform::error_from_errno(EIO, p);
        return st;
    }
};

// Three sparse files of 2^63 - 1 bytes (what the listing reports for files that large): the
// folder totals saturate, so neither the folder nor the root is ever smaller than a child.
TEST(Scan, HugeSparseFilesNeverMakeAFolderSmallerThanAChild) {
    TempDir d;
    for (const char* n : {"a", "b", "c"}) d.write(std::string("r/sub/sparse-") + n, "x");
    struct HugeLister final : platform::DirLister {
        Result<platform::PathFacts> facts(std::string_view path) override {
            return platform::native_dir_lister().facts(path);
        }
        Status list(std::string_view path, platform::DirSink& sink) override {
            struct Inflate final : platform::DirSink {
                platform::DirSink& out;
                explicit Inflate(platform::DirSink& o) : out(o) {}
                void entry(const platform::DirEntry& e) override {
                    platform::DirEntry big = e;
                    if (e.name.starts_with("sparse-")) big.size = big.alloc = INT64_MAX;
                    out.entry(big);
                }
            } inflate(sink);
            return platform::native_dir_lister().list(path, inflate);
        }
    } lister;
    ScanResult r = must_scan(d / "r", {}, lister);
    auto t = r.state->tree.lock();
    for (uint32_t id = 1; id < t->len(); ++id) {
        const Node& n = t->node(id);
        SCOPED_TRACE(t->path(id));
        EXPECT_GE(t->node(n.parent).size, n.size);
        EXPECT_GE(t->node(n.parent).alloc, n.alloc);
    }
    EXPECT_EQ(t->node(0).size, UINT64_MAX);
    EXPECT_EQ(r.stats.bytes, UINT64_MAX);
}

TEST(Scan, InjectedFailuresMarkFoldersUnreadable) {
    TempDir d;
    d.write("r/ok/f1", std::string(100, 'x'));
    d.write("r/denied/secret", std::string(5000, 's'));
    d.write("r/denied/sub/deeper", "x");
    d.write("r/partial/a", "1");
    d.write("r/partial/b", "22");
    d.write("r/partial/c", "333");
    d.write("r/gone-soon", "12345");
    FaultyLister lister;
    lister.refuse[d / "r/denied"] = EACCES;
    lister.cut_after[d / "r/partial"] = 2;
    lister.vanish.insert("gone-soon");

    ScanResult r = must_scan(d / "r", {}, lister);
    auto t = r.state->tree.lock();
    EXPECT_EQ(r.stats.errors, 2u);
    auto denied = child_named(*t, 0, "denied");
    ASSERT_TRUE(denied);
    const Node& dn = t->node(*denied);
    EXPECT_TRUE(dn.has(UNREADABLE));
    EXPECT_FALSE(dn.has(PENDING));
    EXPECT_EQ(dn.first_child, tree::NONE);
    EXPECT_EQ(dn.size, 0u);
    auto partial = child_named(*t, 0, "partial");
    ASSERT_TRUE(partial);
    EXPECT_TRUE(t->node(*partial).has(UNREADABLE));
    EXPECT_EQ(t->node(*partial).child_count, 2u);
    EXPECT_FALSE(child_named(*t, 0, "gone-soon"));
    EXPECT_FALSE(child_named(*t, 0, "ok").has_value() &&
                 t->node(*child_named(*t, 0, "ok")).has(UNREADABLE));
    // The root's totals: ok/f1 and the two listed entries of partial.
    EXPECT_EQ(r.stats.files, 3u);
    EXPECT_EQ(r.stats.bytes, 100u + t->node(*partial).size);
    EXPECT_EQ(r.stats.dirs, 3u);
    EXPECT_FALSE(r.state->root_lost.load());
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

// Scans `root` with two threads in a child process that may open only `spare` descriptors
// beyond those it already holds; returns what `judge` makes of the result (0 for as expected),
// or 90 to 92 when the limit could not be set.
int scan_with_spare_descriptors(const std::string& root, int spare,
                                const std::function<int(const Result<ScanResult>&)>& judge) {
    return qmk::testing::in_child([&] {
        const int lowest = ::dup(0);
        if (lowest < 0) return 90;
        ::close(lowest);
        struct rlimit lim {};
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 91;
        lim.rlim_cur = static_cast<rlim_t>(lowest + spare);
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return 92;
        ScanOptions o;
        o.threads = 2;
        return judge(scan(root, o));
    });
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
    const auto failed_for_want_of_resources = [](const Result<ScanResult>& r) {
        if (r) return 10;
        return platform::out_of_resources(r.error()) ? 0 : 11;
    };
    EXPECT_EQ(scan_with_spare_descriptors(root, 1, failed_for_want_of_resources), 0);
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

TEST(Scan, WindowsRootTexts) {
    struct Case {
        std::string given, text;
        std::u16string nt;
    } cases[] = {
        {"C:", "C:\\", u"\\??\\C:\\"},
        {"C:\\", "C:\\", u"\\??\\C:\\"},
        {"C:\\Users\\", "C:\\Users", u"\\??\\C:\\Users"},
        {"D:/data/x", "D:\\data\\x", u"\\??\\D:\\data\\x"},
        {"D:\\data\\.\\y\\..\\x", "D:\\data\\x", u"\\??\\D:\\data\\x"},
        {"\\\\server\\share\\", "\\\\server\\share", u"\\??\\UNC\\server\\share"},
        {"\\\\server\\share\\a\\..\\..\\b", "\\\\server\\share\\b", u"\\??\\UNC\\server\\share\\b"},
        {"\\\\?\\C:\\x\\", "C:\\x", u"\\??\\C:\\x"},
        {"\\\\?\\UNC\\srv\\sh\\d", "\\\\srv\\sh\\d", u"\\??\\UNC\\srv\\sh\\d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto r = nt_path_windows(c.given);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->text, c.text);
        EXPECT_TRUE(r->nt == c.nt);
        EXPECT_TRUE(r->native.empty());
    }
    auto rel = nt_path_windows("sub\\x", "E:\\work");
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->text, "E:\\work\\sub\\x");
    auto rooted = nt_path_windows("\\top", "E:\\work");
    ASSERT_TRUE(rooted);
    EXPECT_EQ(rooted->text, "E:\\top");
    EXPECT_FALSE(nt_path_windows(""));
    EXPECT_FALSE(nt_path_windows("relative"));
}

TEST(Scan, ThreadCounts) {
    struct Case {
        size_t option;
        unsigned procs;
        const char* storage;
        size_t want;
    } cases[] = {{0, 16, "hdd", 4},
                 {12, 16, "hdd", 12},
                 {0, 16, "ssd", 16},
                 {0, 2, "hdd", 2},
                 {0, 0, "unknown", 4},
                 {12, 2, "ssd", 12},
                 {100000, 8, "ssd", MAX_THREADS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.option) + " " + c.storage);
        EXPECT_EQ(pool_threads(c.option, c.procs, c.storage), c.want);
    }
}

TEST(Scan, ExclusionsByNamePathAndGlob) {
    TempDir d;
    d.write("r/keep/a.txt", "aaaa");
    d.write("r/keep/node_modules/pkg/index.js", std::string(100, 'j'));
    d.write("r/Backup/old.txt", std::string(50, 'o'));
    d.write("r/Backup2/new.txt", "n");
    d.write("r/deep/x/cache/c.bin", std::string(70, 'c'));
    exclude::Rules rules;
    rules.names = {"Node_Modules "};
    rules.paths = {d / "r/Backup/"};
    rules.globs = {"*\\cache"};
    ScanOptions o;
    o.exclude = std::make_shared<const exclude::Matcher>(exclude::Matcher::create(rules));
    ScanResult r = must_scan(d / "r", o);
    auto t = r.state->tree.lock();
    EXPECT_EQ(r.state->excluded_count.load(), 3u);
    EXPECT_EQ(t->excluded.size(), 3u);
    for (uint32_t id : t->excluded) {
        const Node& n = t->node(id);
        EXPECT_TRUE(n.is_dir());
        EXPECT_FALSE(n.has(PENDING));
        EXPECT_EQ(n.first_child, tree::NONE);
        EXPECT_EQ(n.size, 0u);
    }
    EXPECT_EQ(r.stats.bytes, 4u + 1u);
    EXPECT_EQ(r.stats.files, 2u);
    auto backup = child_named(*t, 0, "Backup");
    ASSERT_TRUE(backup);
    EXPECT_TRUE(t->excluded.count(*backup));
    auto backup2 = child_named(*t, 0, "Backup2");
    ASSERT_TRUE(backup2);
    EXPECT_FALSE(t->excluded.count(*backup2));
    EXPECT_EQ(t->node(*backup2).files, 1u);

    // A matcher without rules is not kept; one star leaves out every subfolder.
    exclude::Rules star;
    star.globs = {"*"};
    o.exclude = std::make_shared<const exclude::Matcher>(exclude::Matcher::create(star));
    ScanResult s = must_scan(d / "r", o);
    EXPECT_EQ(s.state->excluded_count.load(), 4u);
    EXPECT_EQ(s.stats.files, 0u);
    EXPECT_EQ(s.stats.dirs, 4u);
    o.exclude = std::make_shared<const exclude::Matcher>(exclude::Matcher::create({}));
    ScanResult none = must_scan(d / "r", o);
    EXPECT_FALSE(*none.state->exclude.lock());
    EXPECT_EQ(none.stats.files, 5u);
}

TEST(Scan, GeneratedFolders) {
    TempDir d;
    d.write("r/app/node_modules/lib/code.js", std::string(300, 'j'));
    d.write("r/app/node_modules/lib/pic.png", std::string(10, 'p'));
    d.write("r/game/project.godot", "x");
    d.write("r/game/.godot/imported/tex.png", std::string(40, 'i'));
    d.write("r/other/.godot/tex.png", std::string(40, 'i'));
    d.write("r/rust/Cargo.toml", "x");
    d.write("r/rust/target/debug/app.exe", std::string(64, 'e'));
    d.write("r/plain/target/app.exe", std::string(64, 'e'));
    ScanResult r = must_scan(d / "r");
    auto t = r.state->tree.lock();
    auto find = [&](const std::string& rel) {
        auto id = t->find_path(t->path(0) + "/" + rel);
        EXPECT_TRUE(id) << rel;
        return id.value_or(0);
    };
    struct Case {
        const char* rel;
        uint8_t category;
    } cases[] = {
        {"app/node_modules/lib/code.js", 8},
        {"app/node_modules/lib/pic.png", 8},
        {"app/node_modules", 8},
        {"app/node_modules/lib", 8},
        {"game/.godot/imported/tex.png", 8},
        {"other/.godot/tex.png", 2},
        {"rust/target/debug/app.exe", 8},
        {"plain/target/app.exe", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        EXPECT_EQ(t->node(find(c.rel)).category(), c.category);
    }
}

TEST(Scan, StopLeavesLaterFoldersPending) {
    TempDir d;
    for (int i = 0; i < 40; ++i) d.write("r/d" + std::to_string(i) + "/sub/f", "x");
    FaultyLister lister;
    std::shared_ptr<ScanState> state;
    lister.on_list = [&](std::string_view) {
        if (lister.lists.load() == 5) state->stop.store(true);
    };
    auto p = prepare(d / "r", lister);
    ASSERT_TRUE(p);
    state = p->state;
    ScanOptions o;
    o.threads = 2;
    auto stats = run(state, std::move(p->root), o, lister);
    ASSERT_TRUE(stats);
    EXPECT_TRUE(stats->stopped);
    EXPECT_TRUE(state->done.load());
    auto t = state->tree.lock();
    size_t pending = 0;
    for (const Node& n : t->nodes) {
        if (n.has(PENDING)) {
            ++pending;
            EXPECT_FALSE(n.has(UNREADABLE));
            EXPECT_EQ(n.first_child, tree::NONE);
        }
    }
    EXPECT_GT(pending, 0u);
    EXPECT_LE(stats->requests, 7u);
    EXPECT_EQ(stats->errors, 0u);
}

TEST(Scan, RateLimitSpacesRequests) {
    TempDir d;
    for (int i = 0; i < 49; ++i) d.mkdir("r/d" + std::to_string(i));
    ScanOptions o;
    o.rate_limit = 100;
    o.threads = 4;
    const uint64_t t0 = platform::monotonic_ns();
    ScanResult r = must_scan(d / "r", o);
    const double ms = platform::elapsed_ms(t0);
    EXPECT_EQ(r.stats.requests, 50u);
    EXPECT_GE(ms, 490.0);
    EXPECT_GE(r.stats.elapsed_ms, 490.0);
    EXPECT_GT(r.stats.throttled_ms, 200.0);
}

TEST(Scan, PacingSlots) {
    Pacing p{1000, 10};
    uint64_t slot = 0;
    ASSERT_TRUE(take_slot(p, 500, slot));
    EXPECT_EQ(slot, 1000u);
    EXPECT_EQ(p.next_ns, 1010u);
    ASSERT_TRUE(take_slot(p, 5000, slot));  // late: served at once, no credit
    EXPECT_EQ(slot, 5000u);
    EXPECT_EQ(p.next_ns, 5010u);
    Pacing edge{UINT64_MAX - 5, 10};
    EXPECT_FALSE(take_slot(edge, 0, slot));
    EXPECT_EQ(edge.next_ns, UINT64_MAX - 5);
}

TEST(Scan, PoolThatCannotStartIsAnError) {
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
        if (r) return 21;
        return r.error().message.find("threads") != std::string::npos ? 0 : 22;
    });
    EXPECT_EQ(rc, 0);
}

TEST(Scan, SameTreeTwiceGivesSameTotals) {
    TempDir d;
    for (int i = 0; i < 30; ++i)
        d.write("r/d" + std::to_string(i % 7) + "/s" + std::to_string(i % 3) + "/f" +
                    std::to_string(i) + (i % 2 ? ".mp4" : ".txt"),
                std::string(i * 10, 'x'));
    ScanOptions o;
    o.threads = 8;
    ScanResult a = must_scan(d / "r", o);
    ScanResult b = must_scan(d / "r", o);
    auto ta = a.state->tree.lock();
    auto tb = b.state->tree.lock();
    EXPECT_EQ(a.stats.files, b.stats.files);
    EXPECT_EQ(a.stats.dirs, b.stats.dirs);
    EXPECT_EQ(a.stats.bytes, b.stats.bytes);
    EXPECT_EQ(a.stats.alloc, b.stats.alloc);
    for (uint32_t id = 0; id < ta->len(); ++id) {
        auto other = tb->find_path(ta->path(id));
        ASSERT_TRUE(other) << ta->path(id);
        const Node& x = ta->node(id);
        const Node& y = tb->node(*other);
        EXPECT_EQ(x.size, y.size);
        EXPECT_EQ(x.files, y.files);
        EXPECT_EQ(x.category(), y.category());
    }
    EXPECT_GE(ta->generation, 1u + a.stats.requests);
}

TEST(Scan, BatchEntries) {
    DirBatch b;
    b.push_wide(u"desktop.ini-no-ext", ATTR_HIDDEN | ATTR_SYSTEM, 10, 4096, 50, false);
    b.push_wide(u"pagefile", ATTR_HIDDEN | ATTR_SYSTEM, 10, 4096, 60, false);
    b.push_wide(u"link.txt", ATTR_REPARSE_POINT, 33, 0, 70, false);
    b.push_wide(u"junction", ATTR_DIRECTORY | ATTR_REPARSE_POINT, 999, 999, 80, false);
    b.push_wide(u"Sub", ATTR_DIRECTORY, 999, 999, 40, false);
    std::u16string cjk(300, u'\u6587');
    b.push_wide(cjk, 0, 1, 1, 0, false);
    std::u16string huge(400, u'\u6587');
    b.push_wide(huge, 0, 1, 1, 0, false);
    std::u16string lone = u"a";
    lone += static_cast<char16_t>(0xD800);
    lone += u"B";
    b.push_wide(lone, ATTR_DIRECTORY, 0, 0, 0, false);

    ASSERT_EQ(b.nodes.size(), 8u);
    const Node& pf = b.nodes[1];
    EXPECT_TRUE(pf.has(tree::flag::HIDDEN) && pf.has(tree::flag::SYSTEM));
    EXPECT_EQ(pf.category(), 9);
    EXPECT_EQ(pf.type_id(), 0);
    EXPECT_TRUE(b.nodes[2].has(REPARSE));
    EXPECT_FALSE(b.nodes[2].is_dir());
    EXPECT_EQ(b.nodes[2].size, 33u);
    const Node& j = b.nodes[3];
    EXPECT_TRUE(j.has(DIR | REPARSE));
    EXPECT_FALSE(j.has(PENDING));
    EXPECT_EQ(j.size, 0u);
    EXPECT_TRUE(b.nodes[4].has(PENDING));
    EXPECT_EQ(b.nodes[5].name_len(), 900);
    EXPECT_EQ(b.nodes[6].name_len(), 1023);
    EXPECT_EQ(b.names.size(), b.nodes[7].name_off + 5u);
    EXPECT_EQ(b.files, 5u);
    EXPECT_EQ(b.dirs, 3u);
    EXPECT_EQ(b.size, 10u + 10 + 33 + 1 + 1);
    EXPECT_EQ(b.newest, 80u);
    ASSERT_EQ(b.subdirs.size(), 2u);
    EXPECT_EQ(b.subdirs[0].lower_name, "sub");
    EXPECT_EQ(b.subdirs[1].lower_name,
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(b.wide_names.substr(b.subdirs[1].name_start, b.subdirs[1].name_len), lone);
    EXPECT_EQ(std::string_view(b.names).substr(b.nodes[7].name_off, 5),
              "a\xED\xA0\x80"
              "B");

    DirBatch g;
    g.push_native("gen-dir", ATTR_DIRECTORY, 0, 0, 1, true);
    g.push_native("movie.mp4", 0, 5, 5, 1, true);
    EXPECT_EQ(g.nodes[0].typ, 0x8000);
    EXPECT_EQ(g.nodes[1].category(), 8);
    EXPECT_NE(g.nodes[1].type_id(), 0);
}

// A walk of 100,000 entries while another thread keeps creating and deleting
// files and folders in the same tree; run under the address and thread
// sanitizers too. The tree must come out whole and its totals consistent.
TEST(Scan, WalkWhileTheTreeChanges) {
    TempDir d;
    const std::string root = d / "r";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    for (int i = 0; i < 1000; ++i) {
        const std::string dir = root + "/d" + std::to_string(i);
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        for (int k = 0; k < 99; ++k) {
            const std::string f = dir + "/f" + std::to_string(k);
            int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            if (k % 10 == 0) {
                ASSERT_EQ(::write(fd, "0123456789", 10), 10);
            }
            ::close(fd);
        }
    }
    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (int n = 0; !done.load(); ++n) {
            const std::string dir = root + "/d" + std::to_string(n % 1000);
            const std::string f = dir + "/churn" + std::to_string(n % 7);
            const std::string sub = dir + "/churn-dir" + std::to_string(n % 5);
            if (n % 2 == 0) {
                int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd >= 0) ::close(fd);
                ::mkdir(sub.c_str(), 0755);
            } else {
                ::unlink(f.c_str());
                ::rmdir(sub.c_str());
            }
        }
    });
    // A progress display reads the shared handle while the walk runs.
    auto p = prepare(root);
    ASSERT_TRUE(p);
    std::shared_ptr<ScanState> state = p->state;
    std::atomic<uint64_t> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const uint64_t f = state->files.load() + state->dirs.load() + state->requests.load();
            const std::string now = *state->current_path.lock();
            if (!now.empty() && now.rfind(root, 0) != 0) ADD_FAILURE() << now;
            reads.fetch_add(f > 0 ? 1 : 0);
            std::this_thread::yield();
        }
    });
    ScanOptions o;
    o.threads = 8;
    auto stats = run(state, std::move(p->root), o);
    done.store(true);
    churn.join();
    reader.join();
    ASSERT_TRUE(stats);
    std::optional<ScanResult> r;
    r.emplace(ScanResult{state, *stats});
    ASSERT_TRUE(r);
    auto t = r->state->tree.lock();
    EXPECT_TRUE(t->check());
    EXPECT_GE(r->stats.files, 99000u);
    uint64_t files = 0, bytes = 0, dirs = 0;
    for (uint32_t id = 1; id < t->len(); ++id) {
        const Node& n = t->node(id);
        if (n.is_dir())
            ++dirs;
        else
            ++files, bytes += n.size;
        EXPECT_FALSE(n.has(PENDING));
    }
    EXPECT_EQ(r->stats.files, files);
    EXPECT_EQ(r->stats.dirs, dirs);
    EXPECT_EQ(r->stats.bytes, bytes);
    EXPECT_EQ(r->state->files.load(), files);
    EXPECT_EQ(r->stats.nodes, t->len());
}

// A drive of the drive table is walked through its mount point and named by
// its Windows text; exclusion paths are compared in that form.
TEST(Scan, DriveRootThroughTheDriveTable) {
    TempDir d;
    d.write("vol/sub/a/file.txt", "12345");
    d.write("vol/sub/skip/big.bin", std::string(1000, 'b'));
    testing::EnvGuard env("FERROVANE_VOLUMES", "X=/dev/null@" + (d / "vol"));
    exclude::Rules rules;
    rules.paths = {"x:/SUB/skip"};
    ScanOptions o;
    o.exclude = std::make_shared<const exclude::Matcher>(exclude::Matcher::create(rules));
    auto r = scan("x:\\sub\\", o);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->stats.root, "x:\\sub");
    auto t = r->state->tree.lock();
    auto file = t->find_path("X:\\sub\\a\\file.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(t->path(*file), "x:\\sub\\a\\file.txt");
    EXPECT_EQ(r->stats.bytes, 5u);
    EXPECT_EQ(r->state->excluded_count.load(), 1u);
    EXPECT_FALSE(scan("Q:\\nothing"));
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

TEST(Scan, ProgressPathIsPublished) {
    TempDir d;
    d.write("r/one/f", "x");
    ScanOptions o;
    o.threads = 1;
    ScanResult r = must_scan(d / "r", o);
    const std::string cp = *r.state->current_path.lock();
    EXPECT_EQ(cp, d / "r");  // the first folder of the only thread
    EXPECT_TRUE(r.state->done.load());
    EXPECT_GT(r.state->elapsed_us.load(), 0u);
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

TEST(Scan, MtimeClamp) {
    EXPECT_EQ(clamp_mtime(-5), 0u);
    EXPECT_EQ(clamp_mtime(0), 0u);
    EXPECT_EQ(clamp_mtime(1700000000), 1700000000u);
    EXPECT_EQ(clamp_mtime(0x1FFFFFFFFll), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace qmk::scan
