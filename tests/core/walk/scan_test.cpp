/*
 * Tests the folder walk and the helpers around it. Most tests build a folder tree on disk with
 * TempDir, or serve one from a platform::DirLister stub, then run must_scan, or prepare followed
 * by run. They then lock the resulting tree and check its nodes, flags and totals against the
 * ScanResult stats. The lister stubs override facts and list to inject refusals, cut listings,
 * inflated sizes or deliberate blocking, and so steer the walk into edge cases. The pure helpers
 * (nt_path_windows, pool_threads, take_slot, DirBatch, clamp_mtime) are checked directly against
 * tables of cases. FixtureLister and tree_text produce a fixed text snapshot that must come out
 * the same at 1, 2 and 8 threads.
 */
#include "core/walk/scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/tree/pathstyle.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "support/env_guard.hpp"
#include "support/faulty_lister.hpp"
#include "support/tempdir.hpp"

namespace qmk::scan {
namespace {

using qmk::testing::child_named;
using qmk::testing::expect_settled_as_whole;
using qmk::testing::FaultyLister;
using qmk::testing::must_scan;
using qmk::testing::TempDir;
namespace fs = std::filesystem;
using tree::flag::DIR;
using tree::flag::PENDING;
using tree::flag::REPARSE;
using tree::flag::UNREADABLE;

// Three sparse files of 2^63 - 1 bytes (what the listing reports for files that large): the
// folder totals saturate, so neither the folder nor the root is ever smaller than a child.
TEST(Scan, HugeSparseFilesNeverMakeAFolderSmallerThanAChild) {
    TempDir d;
    for (const char* n : {"a", "b", "c"}) d.write(std::string("r/sub/sparse-") + n, "x");
    // Forwards facts to the native lister unchanged. For list, it wraps the caller's sink so that
    // any entry whose name starts with "sparse-" reaches the walk with INT64_MAX as both size and
    // alloc, while the real files on disk hold a single byte.
    struct HugeLister final : platform::DirLister {
        Result<platform::PathFacts> facts(std::string_view path) override {
            return platform::native_dir_lister().facts(path);
        }
        Status list(std::string_view path, platform::DirSink& sink) override {
            struct Inflate final : platform::DirSink {
                platform::DirSink& out;
                explicit Inflate(platform::DirSink& o) : out(o) {}
                void entry(const platform::DirEntry& e) override {
                    // The entry arrives as a const reference, so a copy is changed and passed on
                    // instead.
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
    // Starts at 1 because node 0 is the root and has no parent to compare against. A wrapping sum
    // would fail here: 3 × (2^63 − 1) taken modulo 2^64 is 2^63 − 3, which is smaller than any one
    // child.
    for (uint32_t id = 1; id < t->len(); ++id) {
        const Node& n = t->node(id);
        SCOPED_TRACE(t->path(id));
        EXPECT_GE(t->node(n.parent).size, n.size);
        EXPECT_GE(t->node(n.parent).alloc, n.alloc);
    }
    // Three such files overflow any 64-bit sum, so both the tree's root and the stats total are
    // expected to sit pinned at UINT64_MAX.
    EXPECT_EQ(t->node(0).size, UINT64_MAX);
    EXPECT_EQ(r.stats.bytes, UINT64_MAX);
    expect_settled_as_whole(*t);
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
    // Three faults are set up. The denied folder is refused with EACCES, the partial folder's
    // listing breaks after two entries, and the name gone-soon drops out of its listing. The keys
    // are built as the root's native text, then "/", then the name.
    FaultyLister lister;
    // The walk hands its lister the root's own text with "/" and the names below it.
    lister.refuse[d.native("r") + "/denied"] = EACCES;
    lister.cut_after[d.native("r") + "/partial"] = 2;
    lister.vanish.insert("gone-soon");

    ScanResult r = must_scan(d / "r", {}, lister);
    auto t = r.state->tree.lock();
    // Two errors are counted, one for the refusal and one for the cut listing. The vanished file
    // adds no error.
    EXPECT_EQ(r.stats.errors, 2u);
    auto denied = child_named(*t, 0, "denied");
    ASSERT_TRUE(denied);
    const Node& dn = t->node(*denied);
    EXPECT_TRUE(dn.has(UNREADABLE));
    EXPECT_FALSE(dn.has(PENDING));
    // The refusal comes before any entry is read, so the folder is settled but keeps no children
    // and no size, and denied/sub is never reached.
    EXPECT_EQ(dn.first_child, tree::NONE);
    EXPECT_EQ(dn.size, 0u);
    auto partial = child_named(*t, 0, "partial");
    ASSERT_TRUE(partial);
    EXPECT_TRUE(t->node(*partial).has(UNREADABLE));
    EXPECT_EQ(t->node(*partial).child_count, 2u);
    EXPECT_FALSE(child_named(*t, 0, "gone-soon"));
    // The ok folder may be missing from the lookup, but if it is found it must not carry the
    // unreadable flag.
    EXPECT_FALSE(child_named(*t, 0, "ok").has_value() &&
                 t->node(*child_named(*t, 0, "ok")).has(UNREADABLE));
    // The root's totals: ok/f1 and the two listed entries of partial.
    EXPECT_EQ(r.stats.files, 3u);
    // Which two of partial's three files were handed over depends on the native listing order, so
    // their sum is read back from the tree rather than fixed.
    EXPECT_EQ(r.stats.bytes, 100u + t->node(*partial).size);
    // The three folders are ok, denied and partial. denied/sub is never counted because its parent
    // was refused.
    EXPECT_EQ(r.stats.dirs, 3u);
    // The root itself was listed without fault, so it is not marked as lost.
    EXPECT_FALSE(r.state->root_lost.load());
}

// A listing that finds no descriptor free while another listing holds its folder open waits for
// that one to end and tries again, and the walk is whole; one that finds none with no other
// listing open fails the walk (Scan.RunningOutOfDescriptorsOrMemoryFailsTheWalk).
TEST(Scan, ListingShortOfADescriptorWaitsForAnotherToEnd) {
    TempDir d;
    d.write("r/a/f", "1");
    d.write("r/b/g", "22");
    d.write("r/c/h", "333");
    // "b" is refused once, while "a" is being listed; "a" is listed once that has happened.
    struct ShortOnce final : platform::DirLister {
        std::string a, b;
        std::mutex m;
        std::condition_variable cv;
        // a_open records that folder a's listing has begun, and refused records that b's first
        // listing has been turned down. b_lists counts the list calls made for b.
        bool a_open = false, refused = false;
        int b_lists = 0;
        Result<platform::PathFacts> facts(std::string_view path) override {
            return platform::native_dir_lister().facts(path);
        }
        Status list(std::string_view path, platform::DirSink& sink) override {
            std::unique_lock<std::mutex> lk(m);
            // Wakes any thread already waiting, then releases the mutex while it waits up to 10
            // seconds for the given flag. The time bound lets the test end instead of hanging if
            // the walk never lists a and b at the same time.
            const auto seen = [&](const bool& flag) {
                cv.notify_all();
                cv.wait_for(lk, std::chrono::seconds(10), [&] { return flag; });
            };
            // Folder a stays open until b has been refused, so the EMFILE arrives while another
            // listing still holds a folder.
            if (path == a) {
                a_open = true;
                seen(refused);
            } else if (path == b && ++b_lists == 1) {
                seen(a_open);
                refused = true;
                cv.notify_all();
                return platform::error_from_errno(EMFILE, b);
            }
            // Unlocking before the real listing keeps this stub's mutex from forcing every other
            // list call to run one at a time.
            lk.unlock();
            return platform::native_dir_lister().list(path, sink);
        }
    } lister;
    lister.a = d.native("r") + "/a";
    lister.b = d.native("r") + "/b";
    ScanOptions o;
    // Two threads are needed for a and b to be listed at the same moment.
    o.threads = 2;
    ScanResult r = must_scan(d / "r", o, lister);
    ASSERT_TRUE(r.state);
    // A count of two shows b was refused once and then listed again after a's listing had ended.
    EXPECT_EQ(lister.b_lists, 2);
    // The descriptor shortage was waited out, so it is not counted as an error. The bytes that
    // follow are 1 + 2 + 3 from the three files.
    EXPECT_EQ(r.stats.errors, 0u);
    EXPECT_EQ(r.stats.files, 3u);
    EXPECT_EQ(r.stats.bytes, 6u);
    expect_settled_as_whole(*r.state->tree.lock());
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
        // None of these Windows texts leaves a native path in the result.
        EXPECT_TRUE(r->native.empty());
    }
    // A relative path is joined to the base given as the second argument.
    auto rel = nt_path_windows("sub\\x", "E:\\work");
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->text, "E:\\work\\sub\\x");
    // A path starting with a backslash keeps only the drive of the base, so "\top" with base
    // E:\work becomes E:\top.
    auto rooted = nt_path_windows("\\top", "E:\\work");
    ASSERT_TRUE(rooted);
    EXPECT_EQ(rooted->text, "E:\\top");
    // An empty text fails, and so does a relative text when no base is given.
    EXPECT_FALSE(nt_path_windows(""));
    EXPECT_FALSE(nt_path_windows("relative"));
}

TEST(Scan, ThreadCounts) {
    // The table fixes these rules. An explicit option wins over processor count and storage kind,
    // up to MAX_THREADS. With option 0, "hdd" gives 4 threads, or fewer when there are fewer
    // processors (2 processors give 2). "ssd" gives the processor count. An unknown storage kind
    // with 0 processors falls back to 4.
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
    // The name rule is written in odd case with a trailing space, yet it is still expected to
    // match keep/node_modules.
    rules.names = {"Node_Modules "};
    // A path rule with a trailing slash matches Backup only, while the sibling Backup2 stays in
    // the walk.
    rules.paths = {d / "r/Backup/"};
    // A glob written with a backslash separator is expected to match the folder deep/x/cache.
    rules.globs = {"*\\cache"};
    ScanOptions o;
    o.exclude = std::make_shared<const exclude::Matcher>(exclude::Matcher::create(rules));
    ScanResult r = must_scan(d / "r", o);
    auto t = r.state->tree.lock();
    // The three exclusions are keep/node_modules, Backup and deep/x/cache. The state's counter and
    // the tree's excluded set must agree.
    EXPECT_EQ(r.state->excluded_count.load(), 3u);
    EXPECT_EQ(t->excluded.size(), 3u);
    // Excluded folders stay in the tree as settled, empty folder nodes, so their names remain
    // visible without any of their contents.
    for (uint32_t id : t->excluded) {
        const Node& n = t->node(id);
        EXPECT_TRUE(n.is_dir());
        EXPECT_FALSE(n.has(PENDING));
        EXPECT_EQ(n.first_child, tree::NONE);
        EXPECT_EQ(n.size, 0u);
    }
    // Only keep/a.txt (4 bytes) and Backup2/new.txt (1 byte) are left counted.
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
    // The root itself is still listed, but each of its four subfolders (keep, Backup, Backup2 and
    // deep) matches the single star.
    star.globs = {"*"};
    o.exclude = std::make_shared<const exclude::Matcher>(exclude::Matcher::create(star));
    ScanResult s = must_scan(d / "r", o);
    EXPECT_EQ(s.state->excluded_count.load(), 4u);
    EXPECT_EQ(s.stats.files, 0u);
    // Excluded folders still count as folders, but none of the files below them are counted.
    EXPECT_EQ(s.stats.dirs, 4u);
    o.exclude = std::make_shared<const exclude::Matcher>(exclude::Matcher::create({}));
    ScanResult none = must_scan(d / "r", o);
    // A matcher built from empty rules is dropped, so the state holds no matcher and all five
    // files are counted.
    EXPECT_FALSE(*none.state->exclude.lock());
    EXPECT_EQ(none.stats.files, 5u);
}

TEST(Scan, GeneratedFolders) {
    TempDir d;
    // Each rule is set up twice: once beside its marker (node_modules, project.godot or
    // Cargo.toml), and once without the marker as a control.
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
    // Builds the full path from the root's own path text. A miss records a test failure and
    // returns 0, so the category check can still run on the root.
    auto find = [&](const std::string& rel) {
        auto id = t->find_path(t->path(0) + "/" + rel);
        EXPECT_TRUE(id) << rel;
        return id.value_or(0);
    };
    // The table expects category 8 for everything under node_modules, for .godot beside
    // project.godot, and for target beside Cargo.toml. Without the marker file, the png keeps
    // category 2 and the exe keeps category 6.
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
    // This hook runs on each listing. When the lister's count reaches five, it raises the state's
    // stop flag from inside the walk itself.
    lister.on_list = [&](std::string_view) {
        if (lister.lists.load() == 5) state->stop.store(true);
    };
    // prepare and run are called separately so that state can be assigned before the walk starts.
    // The hook reads it from the very first listing.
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
    // A folder that was never listed must still be pending, must have no children, and must not be
    // marked unreadable.
    for (const Node& n : t->nodes) {
        if (n.has(PENDING)) {
            ++pending;
            EXPECT_FALSE(n.has(UNREADABLE));
            EXPECT_EQ(n.first_child, tree::NONE);
        }
    }
    EXPECT_GT(pending, 0u);
    // The bound of seven allows the fifth listing plus one more already underway on each of the
    // two threads.
    EXPECT_LE(stats->requests, 7u);
    EXPECT_EQ(stats->errors, 0u);
    expect_settled_as_whole(*t);  // the folders left unlisted are done too
}

TEST(Scan, RateLimitSpacesRequests) {
    TempDir d;
    // With 49 subfolders plus the root, the walk makes exactly 50 listing requests.
    for (int i = 0; i < 49; ++i) d.mkdir("r/d" + std::to_string(i));
    ScanOptions o;
    o.rate_limit = 100;
    o.threads = 4;
    const uint64_t t0 = platform::monotonic_ns();
    ScanResult r = must_scan(d / "r", o);
    const double ms = platform::elapsed_ms(t0);
    EXPECT_EQ(r.stats.requests, 50u);
    // Fifty requests leave 49 gaps. At a limit of 100 per second, each gap is 10 ms, so the walk
    // must take at least 490 ms.
    EXPECT_GE(ms, 490.0);
    EXPECT_GE(r.stats.elapsed_ms, 490.0);
    // throttled_ms covers the time the workers spent waiting for their slots. With four threads
    // competing for the slots, it has to exceed 200 ms.
    EXPECT_GT(r.stats.throttled_ms, 200.0);
}

TEST(Scan, PacingSlots) {
    // The first field is the next free slot and the second is the spacing between slots.
    Pacing p{1000, 10};
    uint64_t slot = 0;
    // A request at time 500 is early, so it waits for the slot at 1000, and the next slot then
    // moves on by the spacing to 1010.
    ASSERT_TRUE(take_slot(p, 500, slot));
    EXPECT_EQ(slot, 1000u);
    EXPECT_EQ(p.next_ns, 1010u);
    ASSERT_TRUE(take_slot(p, 5000, slot));  // late: served at once, no credit
    EXPECT_EQ(slot, 5000u);
    EXPECT_EQ(p.next_ns, 5010u);
    // Adding the spacing of 10 to UINT64_MAX − 5 would overflow. The call therefore fails and
    // leaves next_ns untouched.
    Pacing edge{UINT64_MAX - 5, 10};
    EXPECT_FALSE(take_slot(edge, 0, slot));
    EXPECT_EQ(edge.next_ns, UINT64_MAX - 5);
}

TEST(Scan, SameTreeTwiceGivesSameTotals) {
    TempDir d;
    // Spreads 30 files over 7 folders, each holding up to 3 subfolders. Sizes run from 0 to 290
    // bytes, and the extensions alternate between .mp4 and .txt so that categories vary.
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
    // Nodes are matched by path because node ids follow the order the jobs ran in, which can
    // differ between two runs.
    for (uint32_t id = 0; id < ta->len(); ++id) {
        auto other = tb->find_path(ta->path(id));
        ASSERT_TRUE(other) << ta->path(id);
        const Node& x = ta->node(id);
        const Node& y = tb->node(*other);
        EXPECT_EQ(x.size, y.size);
        EXPECT_EQ(x.files, y.files);
        EXPECT_EQ(x.category(), y.category());
    }
    // The generation is expected to have advanced at least once per listing request, plus once
    // more.
    EXPECT_GE(ta->generation, 1u + a.stats.requests);
}

TEST(Scan, BatchEntries) {
    DirBatch b;
    // The arguments run name, attributes, size, alloc, mtime, and last a flag. As the checks below
    // show, the batch total sums only the sizes of non-folder entries.
    b.push_wide(u"desktop.ini-no-ext", ATTR_HIDDEN | ATTR_SYSTEM, 10, 4096, 50, false);
    b.push_wide(u"pagefile", ATTR_HIDDEN | ATTR_SYSTEM, 10, 4096, 60, false);
    b.push_wide(u"link.txt", ATTR_REPARSE_POINT, 33, 0, 70, false);
    // A junction is recorded as a folder link. It is not queued for listing, and its reported 999
    // bytes are dropped to 0.
    b.push_wide(u"junction", ATTR_DIRECTORY | ATTR_REPARSE_POINT, 999, 999, 80, false);
    // An ordinary folder is left pending so it can be listed later. Its 999 bytes are not counted
    // into the batch size.
    b.push_wide(u"Sub", ATTR_DIRECTORY, 999, 999, 40, false);
    // Each of these characters takes 3 bytes in UTF-8, so 300 of them give a 900-byte name. Below,
    // 400 of them (1200 bytes) are clipped to 1023.
    std::u16string cjk(300, u'\u6587');
    b.push_wide(cjk, 0, 1, 1, 0, false);
    std::u16string huge(400, u'\u6587');
    b.push_wide(huge, 0, 1, 1, 0, false);
    std::u16string lone = u"a";
    // A lone high surrogate has no valid UTF-8 form. The stored name keeps it as the 3 bytes ED A0
    // 80, while the lowercased matching name uses the replacement character EF BF BD instead.
    lone += static_cast<char16_t>(0xD800);
    lone += u"B";
    b.push_wide(lone, ATTR_DIRECTORY, 0, 0, 0, false);

    ASSERT_EQ(b.nodes.size(), 8u);
    const Node& pf = b.nodes[1];
    EXPECT_TRUE(pf.has(tree::flag::HIDDEN) && pf.has(tree::flag::SYSTEM));
    // This hidden system file with no extension is expected to get category 9 and type id 0.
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
    // The last name is 5 bytes long ("a", three surrogate bytes, "B"), so it ends the names
    // buffer.
    EXPECT_EQ(b.names.size(), b.nodes[7].name_off + 5u);
    // Five files (desktop.ini-no-ext, pagefile, link.txt and the two long names) and three folders
    // (junction, Sub and the surrogate name).
    EXPECT_EQ(b.files, 5u);
    EXPECT_EQ(b.dirs, 3u);
    EXPECT_EQ(b.size, 10u + 10 + 33 + 1 + 1);
    EXPECT_EQ(b.newest, 80u);
    // Only Sub and the surrogate-named folder are queued. The junction is not.
    ASSERT_EQ(b.subdirs.size(), 2u);
    EXPECT_EQ(b.subdirs[0].lower_name, "sub");
    EXPECT_EQ(b.subdirs[1].lower_name,
              "a\xEF\xBF\xBD"
              "b");
    // The UTF-16 name is kept exactly as given, so the folder can later be opened by it.
    EXPECT_EQ(b.wide_names.substr(b.subdirs[1].name_start, b.subdirs[1].name_len), lone);
    EXPECT_EQ(std::string_view(b.names).substr(b.nodes[7].name_off, 5),
              "a\xED\xA0\x80"
              "B");

    DirBatch g;
    // With the last argument set to true, the file below gets category 8 while keeping a real type
    // id.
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
    const std::string root = d.native("r");
    ASSERT_TRUE(fs::create_directory(root));
    // Creates 1000 folders of 99 files each, which with the folders makes about 100,000 entries.
    // Every tenth file gets 10 bytes.
    for (int i = 0; i < 1000; ++i) {
        const std::string dir = root + "/d" + std::to_string(i);
        ASSERT_TRUE(fs::create_directory(dir));
        for (int k = 0; k < 99; ++k) {
            std::ofstream out(dir + "/f" + std::to_string(k), std::ios::binary);
            ASSERT_TRUE(out.is_open());
            if (k % 10 == 0) {
                ASSERT_TRUE(out.write("0123456789", 10));
            }
        }
    }
    std::atomic<bool> done{false};
    // Cycles through the folders, adding and then removing one churn file and one churn folder in
    // each. Errors from std::filesystem are swallowed through ec, since a removal may find nothing
    // to remove.
    std::thread churn([&] {
        for (int n = 0; !done.load(); ++n) {
            const std::string dir = root + "/d" + std::to_string(n % 1000);
            const std::string f = dir + "/churn" + std::to_string(n % 7);
            const std::string sub = dir + "/churn-dir" + std::to_string(n % 5);
            std::error_code ec;
            if (n % 2 == 0) {
                std::ofstream(f, std::ios::binary | std::ios::app).close();
                fs::create_directory(sub, ec);
            } else {
                fs::remove(f, ec);
                fs::remove(sub, ec);
            }
        }
    });
    // A progress display reads the shared handle while the walk runs.
    auto p = prepare(root);
    ASSERT_TRUE(p);
    std::shared_ptr<ScanState> state = p->state;
    std::atomic<uint64_t> reads{0};
    // Polls the shared counters and the published path, the way a progress display would. Any
    // non-empty path must begin with the root text.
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
    // Set only after run has returned, so both helper threads keep running for the whole walk and
    // are stopped before joining.
    done.store(true);
    churn.join();
    reader.join();
    ASSERT_TRUE(stats);
    std::optional<ScanResult> r;
    r.emplace(ScanResult{state, *stats});
    ASSERT_TRUE(r);
    auto t = r->state->tree.lock();
    EXPECT_TRUE(t->check());
    // The churn only adds and removes its own churn files, so all 99,000 original files are always
    // present.
    EXPECT_GE(r->stats.files, 99000u);
    uint64_t files = 0, bytes = 0, dirs = 0;
    // Recounts totals from the nodes themselves. Whatever the disk looked like at each moment, the
    // stats must match the tree that was actually built.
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
    expect_settled_as_whole(*t);
}

// A drive of the drive table is walked through its mount point and named by
// its Windows text; exclusion paths are compared in that form.
TEST(Scan, DriveRootThroughTheDriveTable) {
    TempDir d;
    d.write("vol/sub/a/file.txt", "12345");
    d.write("vol/sub/skip/big.bin", std::string(1000, 'b'));
    // For the guard's lifetime, the drive table maps drive X to the test's vol folder as its mount
    // point.
    testing::EnvGuard env("FERROVANE_VOLUMES", "X=/dev/null@" + (d / "vol"));
    exclude::Rules rules;
    // The exclusion is written with a lowercase drive, forward slashes and a different case, yet
    // it must still match x:\sub\skip.
    rules.paths = {"x:/SUB/skip"};
    ScanOptions o;
    o.exclude = std::make_shared<const exclude::Matcher>(exclude::Matcher::create(rules));
    auto r = scan("x:\\sub\\", o);
    ASSERT_TRUE(r) << r.error().message;
    // The root text keeps the drive letter as given and drops the trailing backslash.
    EXPECT_EQ(r->stats.root, "x:\\sub");
    auto t = r->state->tree.lock();
    // The lookup finds the file with an uppercase drive letter, but the path text comes back in
    // the root's own spelling.
    auto file = t->find_path("X:\\sub\\a\\file.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(t->path(*file), "x:\\sub\\a\\file.txt");
    // Only a/file.txt is counted, because skip and its 1000-byte file were excluded.
    EXPECT_EQ(r->stats.bytes, 5u);
    EXPECT_EQ(r->state->excluded_count.load(), 1u);
    // A drive missing from the table makes the scan fail.
    EXPECT_FALSE(scan("Q:\\nothing"));
}

TEST(Scan, ProgressPathIsPublished) {
    TempDir d;
    d.write("r/one/f", "x");
    ScanOptions o;
    // With a single thread, the walk's first folder is the root, so the published path can be
    // known exactly.
    o.threads = 1;
    ScanResult r = must_scan(d / "r", o);
    const std::string cp = *r.state->current_path.lock();
    EXPECT_EQ(cp, d.native("r"));  // the first folder of the only thread
    EXPECT_TRUE(r.state->done.load());
    // The walk's elapsed time is recorded in the state as well as in the stats.
    EXPECT_GT(r.state->elapsed_us.load(), 0u);
}

// A folder tree served from memory: every folder in a fixed listing order, with failures at
// chosen folders, so that a walk of it gives the same tree at any thread count.
class FixtureLister final : public platform::DirLister {
  public:
    // Gives one folder entry its name, its kind, and the size and mtime handed to the walk.
    struct Entry {
        std::string name;
        char kind;  // f file, d folder, l link to a file, L link to a folder, s device
        uint64_t size = 0;
        int64_t mtime = 0;
    };
    struct Folder {
        std::vector<Entry> entries;
        int refuse = 0;               // errno at open
        size_t cut_after = SIZE_MAX;  // entries handed over before a read fails
    };
    std::map<std::string, Folder> folders;  // by path below the root, "" for the root

    // Answers every path as a folder with mtime 1000.
    Result<platform::PathFacts> facts(std::string_view path) override {
        if (root_.empty()) root_ = path;  // the walk asks the root first
        platform::PathFacts f;
        f.is_dir = true;
        f.mtime = 1000;
        return f;
    }
    // Turns the path into its key by cutting off the root's text and any leading separators. An
    // unknown key gives ENOENT and a refusing folder gives its errno. Otherwise entries are sent
    // in stored order, and the listing fails with EIO once cut_after entries have been handed
    // over.
    Status list(std::string_view path, platform::DirSink& sink) override {
        // std::min guards against a path shorter than the recorded root, so the substring stays in
        // range.
        std::string rel(path.substr(std::min(path.size(), root_.size())));
        while (!rel.empty() && (rel[0] == '/' || rel[0] == '\\')) rel.erase(0, 1);
        auto it = folders.find(rel);
        if (it == folders.end()) return platform::error_from_errno(ENOENT, std::string(path));
        const Folder& f = it->second;
        if (f.refuse) return platform::error_from_errno(f.refuse, std::string(path));
        uint64_t ino = 0;
        for (const Entry& e : f.entries) {
            if (ino == f.cut_after) return platform::error_from_errno(EIO, std::string(path));
            platform::DirEntry d;
            d.name = e.name;
            d.mtime = e.mtime;
            // A link to a folder counts as a folder that is also a link, while a link to a file
            // stays a file.
            d.is_dir = e.kind == 'd' || e.kind == 'L';
            d.reparse = e.kind == 'l' || e.kind == 'L';
            d.system = e.kind == 's';
            if (!d.is_dir) {
                d.size = e.size;
                // Alloc rounds the size up to whole 4096-byte blocks: 5000 becomes 8192, and 0
                // stays 0.
                d.alloc = (e.size + 4095) / 4096 * 4096;
            }
            d.dev = 1;
            // Inode numbers start again at 1 in each folder and follow the listing order.
            d.ino = ++ino;
            sink.entry(d);
        }
        return {};
    }

  private:
    std::string root_;
};

// Ties in size (files and folders), empty folders, unreadable ones, links to files, folders
// and nowhere, a file listed twice (a hard link), generated output (with a link and an
// excluded folder inside, which keep no category), a device, categories tied, of empty files
// and of unknown types, names that are not UTF-8 or longer than 1023 bytes, folders newer than
// their files and files newer than their folders.
FixtureLister fixture_lister() {
    FixtureLister l;
    using E = FixtureLister::Entry;
    // Of the root's children, docs has the newest folder mtime (2000), but top.txt at 3000 is the
    // newest entry overall.
    l.folders[""].entries = {
        E{"docs", 'd', 0, 2000}, E{"media", 'd', 0, 900},      E{"node_modules", 'd', 0, 1},
        E{"locked", 'd', 0, 1},  E{"partial", 'd', 0, 1},      E{"links", 'd', 0, 1},
        E{"dev", 'd', 0, 1},     E{".hidden", 'd', 0, 1},      E{"names", 'd', 0, 1},
        E{"equal-a", 'd', 0, 1}, E{"equal-b", 'd', 0, 1},      E{"zero", 'd', 0, 1},
        E{"unknown", 'd', 0, 1}, E{"top.txt", 'f', 100, 3000},
    };
    l.folders["docs"].entries = {
        E{"a.txt", 'f', 100, 1500}, E{"b.txt", 'f', 100, 1400},      E{"c.pdf", 'f', 100, 1300},
        E{"big.mp4", 'f', 5000, 1}, E{"a-link.txt", 'f', 100, 1500}, E{"empty", 'd', 0, 2500},
        E{"empty2", 'd', 0, 1},
    };
    // An entry with no Folder record would fail with ENOENT, so these empty folders are given
    // empty records.
    l.folders["docs/empty"] = {};
    l.folders["docs/empty2"] = {};
    l.folders["media"].entries = {E{"v.mp4", 'f', 10, 1}, E{"p.png", 'f', 10, 1},
                                  E{"sub", 'd', 0, 1}};
    l.folders["media/sub"].entries = {E{"z.mp3", 'f', 7, 1950}};
    // skipme is excluded by name in FixtureTreeAsBefore. to-dir is a link to a folder and is not
    // followed.
    l.folders["node_modules"].entries = {E{"lib", 'd', 0, 1}, E{"to-dir", 'L', 0, 1},
                                         E{"skipme", 'd', 0, 1}, E{"index.js", 'f', 0, 1}};
    l.folders["node_modules/lib"].entries = {E{"code.js", 'f', 300, 1}, E{"pic.png", 'f', 10, 1}};
    l.folders["node_modules/skipme"].entries = {E{"never.js", 'f', 50, 1}};
    l.folders["locked"].refuse = EACCES;
    l.folders["partial"].entries = {E{"p1", 'f', 1, 1}, E{"p2.mp4", 'f', 2, 1}, E{"p3", 'f', 3, 1}};
    // Only p1 and p2.mp4 are handed over before the EIO.
    l.folders["partial"].cut_after = 2;
    l.folders["links"].entries = {E{"to-file", 'l', 12, 1}, E{"dangling", 'l', 8, 1},
                                  E{"to-dir", 'L', 0, 1}};
    // Both entries are devices, one reporting 0 bytes and one reporting 64.
    l.folders["dev"].entries = {E{"null", 's', 0, 1}, E{"blob", 's', 64, 1}};
    l.folders[".hidden"].entries = {E{".cfg", 'f', 5, 1}};
    // The names are invalid UTF-8 bytes, a 1100-byte name that gets clipped to 1023, and a
    // non-ASCII name.
    l.folders["names"].entries = {E{"bad\xff\xfe", 'f', 1, 1}, E{std::string(1100, 'n'), 'f', 2, 1},
                                  E{"名前.txt", 'f', 3, 1}};
    l.folders["equal-a"].entries = {E{"x.bin", 'f', 50, 1}};
    l.folders["equal-b"].entries = {E{"y.bin", 'f', 50, 1}};
    l.folders["zero"].entries = {E{"e1.txt", 'f', 0, 1}, E{"e2.mp4", 'f', 0, 1}};
    l.folders["unknown"].entries = {E{"data.zzz", 'f', 999, 1}, E{"small.txt", 'f', 9, 1}};
    return l;
}

// Every node from the root down, children in the size order, named by path rather than by id
// (ids follow the order of the jobs), with the type's extension text rather than its id.
std::string tree_text(const Tree& t) {
    std::string out;
    // Shows at most the first 24 bytes, with bytes outside printable ASCII as \xNN, and appends
    // the full length when the name is longer. The 1023-byte name shows as 24 n's followed by
    // "...(1023)".
    auto name = [&t](uint32_t id) {
        if (id == 0) return std::string("<root>");
        const std::string_view b = t.name_bytes(id);
        std::string shown;
        for (unsigned char c : b.substr(0, 24)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, c < 0x20 || c > 0x7E ? "\\x%02x" : "%c", c);
            shown += hex;
        }
        if (b.size() > 24) shown += "...(" + std::to_string(b.size()) + ")";
        return shown;
    };
    std::function<void(uint32_t, int)> put = [&](uint32_t id, int depth) {
        const Node& n = t.node(id);
        // The root's name is the path of a temporary folder, its length no part of the tree.
        const unsigned flags = id == 0 ? n.flags & ~tree::NAME_LEN_MASK : n.flags;
        char line[160];
        std::snprintf(line, sizeof line,
                      " size %llu alloc %llu files %u dirs %u mtime %u flags %04x category %u "
                      "type '%s' children %u\n",
                      static_cast<unsigned long long>(n.size),
                      static_cast<unsigned long long>(n.alloc), n.files, n.dirs, n.mtime, flags,
                      n.category(), t.type_exts.at(n.type_id()).c_str(), n.child_count);
        out += std::string(static_cast<size_t>(depth) * 2, ' ') + name(id) + line;
        // The snapshot expects children in descending order of size (for example big.mp4 5000
        // before a.txt 100), recursing depth first with two spaces of indent per level.
        for (uint32_t c : t.sorted_children(id, SortKey::Size, true)) put(c, depth + 1);
    };
    put(0, 0);
    // Excluded names are sorted so the text does not depend on the order in which the jobs met
    // them.
    std::vector<std::string> left_out;
    for (uint32_t id : t.excluded) left_out.push_back(name(id));
    std::sort(left_out.begin(), left_out.end());
    for (const std::string& x : left_out) out += "excluded " + x + "\n";
    out += "order_valid " + std::to_string(t.order_valid) + " generation " +
           std::to_string(t.generation) + "\n";
    return out;
}

// The tree the walk made before its folders were settled as their subtrees were done (totals
// summed, size order and categories made over the whole tree once the last job had ended),
// kept here so that the walk cannot drift from it, at any thread count.
TEST(Scan, FixtureTreeAsBefore) {
    // The totals roll up from the leaves. The root's 7043 bytes is 5400 + 1008 + 310 + 100 + 64 +
    // 50 + 50 + 27 + 20 + 6 + 5 + 3 over its children. The root mtime 3000 comes from top.txt, and
    // docs gets 2500 from its empty folder.
    const std::string before =
        "<root> size 7043 alloc 102400 files 28 dirs 20 mtime 3000 flags 0400 category 1 type '' "
        "children 14\n"
        "  docs size 5400 alloc 24576 files 5 dirs 2 mtime 2500 flags 0404 category 1 type '' "
        "children 7\n"
        "    big.mp4 size 5000 alloc 8192 files 0 dirs 0 mtime 1 flags 0007 category 1 type 'mp4' "
        "children 0\n"
        "    a.txt size 100 alloc 4096 files 0 dirs 0 mtime 1500 flags 0005 category 4 type 'txt' "
        "children 0\n"
        "    b.txt size 100 alloc 4096 files 0 dirs 0 mtime 1400 flags 0005 category 4 type 'txt' "
        "children 0\n"
        "    c.pdf size 100 alloc 4096 files 0 dirs 0 mtime 1300 flags 0005 category 4 type 'pdf' "
        "children 0\n"
        "    a-link.txt size 100 alloc 4096 files 0 dirs 0 mtime 1500 flags 000a category 4 type "
        "'txt' children 0\n"
        "    empty size 0 alloc 0 files 0 dirs 0 mtime 2500 flags 0405 category 0 type '' children "
        "0\n"
        "    empty2 size 0 alloc 0 files 0 dirs 0 mtime 1 flags 0406 category 0 type '' children "
        "0\n"
        "  unknown size 1008 alloc 8192 files 2 dirs 0 mtime 1 flags 0407 category 0 type '' "
        "children 2\n"
        "    data.zzz size 999 alloc 4096 files 0 dirs 0 mtime 1 flags 0008 category 0 type 'zzz' "
        "children 0\n"
        "    small.txt size 9 alloc 4096 files 0 dirs 0 mtime 1 flags 0009 category 4 type 'txt' "
        "children 0\n"
        "  node_modules size 310 alloc 8192 files 3 dirs 3 mtime 1 flags 040c category 8 type '' "
        "children 4\n"
        "    lib size 310 alloc 8192 files 2 dirs 0 mtime 1 flags 0403 category 8 type '' children "
        "2\n"
        "      code.js size 300 alloc 4096 files 0 dirs 0 mtime 1 flags 0007 category 8 type 'js' "
        "children 0\n"
        "      pic.png size 10 alloc 4096 files 0 dirs 0 mtime 1 flags 0007 category 8 type 'png' "
        "children 0\n"
        "    to-dir size 0 alloc 0 files 0 dirs 0 mtime 1 flags 0c06 category 0 type '' children "
        "0\n"
        "    skipme size 0 alloc 0 files 0 dirs 0 mtime 1 flags 0406 category 0 type '' children "
        "0\n"
        "    index.js size 0 alloc 0 files 0 dirs 0 mtime 1 flags 0008 category 8 type 'js' "
        "children 0\n"
        "  top.txt size 100 alloc 4096 files 0 dirs 0 mtime 3000 flags 0007 category 4 type 'txt' "
        "children 0\n"
        "  dev size 64 alloc 4096 files 2 dirs 0 mtime 1 flags 0403 category 9 type '' children 2\n"
        "    blob size 64 alloc 4096 files 0 dirs 0 mtime 1 flags 8004 category 9 type '' children "
        "0\n"
        "    null size 0 alloc 0 files 0 dirs 0 mtime 1 flags 8004 category 9 type '' children 0\n"
        "  equal-a size 50 alloc 4096 files 1 dirs 0 mtime 1 flags 0407 category 6 type '' "
        "children 1\n"
        "    x.bin size 50 alloc 4096 files 0 dirs 0 mtime 1 flags 0005 category 6 type 'bin' "
        "children 0\n"
        "  equal-b size 50 alloc 4096 files 1 dirs 0 mtime 1 flags 0407 category 6 type '' "
        "children 1\n"
        "    y.bin size 50 alloc 4096 files 0 dirs 0 mtime 1 flags 0005 category 6 type 'bin' "
        "children 0\n"
        "  media size 27 alloc 12288 files 3 dirs 1 mtime 1950 flags 0405 category 1 type '' "
        "children 3\n"
        "    v.mp4 size 10 alloc 4096 files 0 dirs 0 mtime 1 flags 0005 category 1 type 'mp4' "
        "children 0\n"
        "    p.png size 10 alloc 4096 files 0 dirs 0 mtime 1 flags 0005 category 2 type 'png' "
        "children 0\n"
        "    sub size 7 alloc 4096 files 1 dirs 0 mtime 1950 flags 0403 category 3 type '' "
        "children 1\n"
        "      z.mp3 size 7 alloc 4096 files 0 dirs 0 mtime 1950 flags 0005 category 3 type 'mp3' "
        "children 0\n"
        "  links size 20 alloc 8192 files 2 dirs 1 mtime 1 flags 0405 category 0 type '' children "
        "3\n"
        "    to-file size 12 alloc 4096 files 0 dirs 0 mtime 1 flags 0807 category 0 type '' "
        "children 0\n"
        "    dangling size 8 alloc 4096 files 0 dirs 0 mtime 1 flags 0808 category 0 type '' "
        "children 0\n"
        "    to-dir size 0 alloc 0 files 0 dirs 0 mtime 1 flags 0c06 category 0 type '' children "
        "0\n"
        "  names size 6 alloc 12288 files 3 dirs 0 mtime 1 flags 0405 category 0 type '' children "
        "3\n"
        "    \\xe5\\x90\\x8d\\xe5\\x89\\x8d.txt size 3 alloc 4096 files 0 dirs 0 mtime 1 flags "
        "000a category 4 type 'txt' children 0\n"
        "    nnnnnnnnnnnnnnnnnnnnnnnn...(1023) size 2 alloc 4096 files 0 dirs 0 mtime 1 flags 03ff "
        "category 0 type '' children 0\n"
        "    bad\\xed\\xb3\\xbf\\xed\\xb3\\xbe size 1 alloc 4096 files 0 dirs 0 mtime 1 flags 0009 "
        "category 0 type '' children 0\n"
        "  .hidden size 5 alloc 4096 files 1 dirs 0 mtime 1 flags 4407 category 7 type '' children "
        "1\n"
        "    .cfg size 5 alloc 4096 files 0 dirs 0 mtime 1 flags 4004 category 7 type 'cfg' "
        "children 0\n"
        "  partial size 3 alloc 8192 files 2 dirs 0 mtime 1 flags 1407 category 1 type '' children "
        "2\n"
        "    p2.mp4 size 2 alloc 4096 files 0 dirs 0 mtime 1 flags 0006 category 1 type 'mp4' "
        "children 0\n"
        "    p1 size 1 alloc 4096 files 0 dirs 0 mtime 1 flags 0002 category 0 type '' children 0\n"
        "  locked size 0 alloc 0 files 0 dirs 0 mtime 1 flags 1406 category 0 type '' children 0\n"
        "  zero size 0 alloc 0 files 2 dirs 0 mtime 1 flags 0404 category 0 type '' children 2\n"
        "    e1.txt size 0 alloc 0 files 0 dirs 0 mtime 1 flags 0006 category 4 type 'txt' "
        "children 0\n"
        "    e2.mp4 size 0 alloc 0 files 0 dirs 0 mtime 1 flags 0006 category 1 type 'mp4' "
        "children 0\n"
        "excluded skipme\n"
        "order_valid 1 generation 19\n";
    TempDir d;
    for (size_t threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        // Each round uses a fresh lister, because facts records the root only on its first call.
        FixtureLister lister = fixture_lister();
        exclude::Rules rules;
        // skipme is still listed as a child of node_modules, but it stays empty and appears in the
        // excluded line instead.
        rules.names = {"skipme"};
        ScanOptions o;
        o.threads = threads;
        o.exclude = std::make_shared<const exclude::Matcher>(exclude::Matcher::create(rules));
        ScanResult r = must_scan(d / "fixture", o, lister);
        auto t = r.state->tree.lock();
        EXPECT_EQ(tree_text(*t), before);
        expect_settled_as_whole(*t);
        // The two errors are the refused locked folder and the cut listing of partial.
        EXPECT_EQ(r.stats.errors, 2u);
    }
}

TEST(Scan, MtimeClamp) {
    // Negative times clamp to 0, and anything past the 32-bit range saturates at 0xFFFFFFFF.
    EXPECT_EQ(clamp_mtime(-5), 0u);
    EXPECT_EQ(clamp_mtime(0), 0u);
    EXPECT_EQ(clamp_mtime(1700000000), 1700000000u);
    EXPECT_EQ(clamp_mtime(0x1FFFFFFFFll), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace qmk::scan
