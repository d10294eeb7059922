/*
 * Tests the directory scan against find and du on a temporary tree. The tree holds hard links,
 * symbolic links to a file, a folder and nowhere, a FIFO, hidden entries, names that are not UTF-8
 * or contain a newline, 255-byte names and a path longer than PATH_MAX. Helpers run shell commands
 * and parse their numeric output, find a child by name in the flat tree, and scan while recording
 * failure without aborting. After the scan the test compares counts and byte totals with the shell
 * tools, then walks every node back to disk through its native path.
 */
#include "core/scan.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "core/pathstyle.hpp"
#include "platform/clock.hpp"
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
    // Collects the command's whole standard output. A failed popen gives an empty string, which
    // shell_u64 turns into 0 through strtoull.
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

// Single quotes keep the temporary path one word for find and du.
std::string q(const std::string& p) { return "'" + p + "'"; }

// A node's children occupy the contiguous ids first_child to first_child + child_count - 1, so a
// linear pass finds a name. A node with no children has first_child NONE.
std::optional<uint32_t> child_named(const Tree& t, uint32_t parent, std::string_view name) {
    const Node& n = t.node(parent);
    if (n.first_child == tree::NONE) return std::nullopt;
    for (uint32_t c = n.first_child; c < n.first_child + n.child_count; ++c)
        if (t.name_bytes(c) == name) return c;
    return std::nullopt;
}

// A scan error becomes a non-fatal failure carrying its message, and an empty ScanResult is
// returned, so the caller's ASSERT on state stops the test.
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
    // The deepest folder's full path is longer than PATH_MAX, so reaching it needs step-by-step
    // opening, as open_dir_chain does below.
    const std::string deep = qmk::testing::make_deep_dir(root + "/deep", PATH_MAX + 200, std::string(120, 'p'));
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
    // Counts entries below the root that are neither folders nor links to folders. -printf .
    // writes one byte per match, so wc -c gives the count.
    const uint64_t find_files =
        shell_u64("find " + R + " -mindepth 1 ! -type d ! \\( -type l -xtype d \\) -printf . | wc -c");
    const uint64_t find_dirs = shell_u64("find " + R + " -mindepth 1 -type d -printf . | wc -c") +
                               shell_u64("find " + R + " -mindepth 1 -type l -xtype d -printf . | wc -c");
    const uint64_t find_bytes =
        shell_u64("find " + R + " -mindepth 1 ! -type d ! \\( -type l -xtype d \\) -printf '%s\\n' | awk '{s+=$1} END {print s+0}'");
    // Sizes of folders, counting the root and links to folders, are summed separately because the
    // scan's byte and allocation totals leave folders out. %b counts 512-byte blocks.
    const uint64_t dir_bytes =
        shell_u64("find " + R + " \\( -type d -o \\( -type l -xtype d \\) \\) -printf '%s\\n' | awk '{s+=$1} END {print s+0}'");
    const uint64_t dir_blocks =
        shell_u64("find " + R + " \\( -type d -o \\( -type l -xtype d \\) \\) -printf '%b\\n' | awk '{s+=$1} END {print s*512}'");
    // du -l counts each hard link, -x stays on one file system, -b gives apparent bytes and -B1
    // allocated bytes.
    const uint64_t du_bytes = shell_u64("du -s -l -x -b " + R + " | cut -f1");
    const uint64_t du_alloc = shell_u64("du -s -l -x -B1 " + R + " | cut -f1");
    ASSERT_GT(find_files, 10u);
    EXPECT_EQ(s.files, find_files);
    EXPECT_EQ(s.dirs, find_dirs);
    EXPECT_EQ(s.bytes, find_bytes);
    EXPECT_EQ(s.bytes, du_bytes - dir_bytes);
    EXPECT_EQ(s.alloc, du_alloc - dir_blocks);
    // Every file and folder gets a node, plus one for the root.
    EXPECT_EQ(s.nodes, find_files + find_dirs + 1);

    // Every name is found again on disk through its native path, and no
    // folder was entered twice: one request per folder that is not a link.
    std::set<std::string> paths;
    // The root is always read, hence the start at 1. Every other folder that is not a link adds
    // one, and the total must equal the scan's requests, so no folder was read twice.
    uint64_t entered = 1;
    for (uint32_t id = 0; id < t->len(); ++id) {
        const std::string p = pathstyle::native_path(*t, id);
        EXPECT_TRUE(paths.insert(p).second) << p;
        const std::string parent = p.substr(0, p.rfind('/'));
        // The root is opened itself and "." examined; other entries open their parent through the
        // chain, which works past PATH_MAX. AT_SYMLINK_NOFOLLOW checks the entry itself, not a
        // link's target.
        int dfd = qmk::testing::open_dir_chain(id == 0 ? p : parent, O_PATH | O_DIRECTORY);
        ASSERT_GE(dfd, 0) << p;
        struct stat st;
        EXPECT_EQ(::fstatat(dfd, id == 0 ? "." : p.substr(p.rfind('/') + 1).c_str(), &st,
                            AT_SYMLINK_NOFOLLOW), 0)
            << p;
        ::close(dfd);
        const Node& n = t->node(id);
        EXPECT_FALSE(n.has(PENDING)) << p;
        if (id && n.is_dir() && !n.has(REPARSE)) ++entered;
    }
    EXPECT_EQ(s.requests, entered);

    auto link_dir = child_named(*t, 0, "link-dir");
    ASSERT_TRUE(link_dir);
    // A link to a folder is marked both DIR and REPARSE and is never entered, so it has no
    // children.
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

}  // namespace
}  // namespace qmk::scan
