// The pieces of the delete benchmark that need no deleting: the results map
// and its line, fixture names, and the Recycle Bin readers of both layouts.
#include "cli/delbench/delbench.hpp"

#include <gtest/gtest.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "cli/console.hpp"
#include "platform/sysinfo.hpp"
#include "support/mft_builder.hpp"
#include "support/tempdir.hpp"

namespace qmk::delbench {
namespace {

using testing::put_le;
using testing::TempDir;

std::vector<std::byte> info_file(uint64_t version, std::u16string path, size_t size,
                                 std::optional<uint32_t> count = std::nullopt) {
    std::vector<std::byte> b(size);
    put_le(b, 0, version, 8);
    const size_t start = version <= 1 ? 24 : 28;
    if (version > 1) put_le(b, 24, count.value_or(static_cast<uint32_t>(path.size() + 1)), 4);
    for (size_t i = 0; i < path.size() && start + 2 * i + 1 < size; ++i)
        put_le(b, start + 2 * i, path[i], 2);
    b.resize(size);  // a header cut short stays cut
    return b;
}

// Each report_value call prints one line, "name: compact JSON", in call order. Object keys come
// out sorted, 1.0 keeps its fraction and infinity prints as null. The results map keeps only the
// last value given for a repeated name and writes its keys sorted, so A comes before B.
TEST(DelBenchResults, LinesAndTheSortedMap) {
    Results results;
    console::Capture cap;
    json::Value a = json::Value::object();
    a.set("secs", 1.0);
    a.set("files", 20000u);
    a.set("rate", std::numeric_limits<double>::infinity());
    report_value(results, "B_probe", a);
    json::Value b = json::Value::object();
    b.set("x", 2);
    report_value(results, "A_folder_one_call", b);
    json::Value c = json::Value::object();
    c.set("x", -3);
    report_value(results, "A_folder_one_call", c);
    EXPECT_EQ(cap.out(),
              "B_probe: {\"files\":20000,\"rate\":null,\"secs\":1.0}\n"
              "A_folder_one_call: {\"x\":2}\n"
              "A_folder_one_call: {\"x\":-3}\n");
    EXPECT_EQ(json::write(results_json(results), false),
              R"({"A_folder_one_call":{"x":-3},"B_probe":{"files":20000,"rate":null,"secs":1.0}})");

    // fixture_name zero-pads the index to six digits, and wider numbers simply grow, as 1000000
    // shows.
    EXPECT_EQ(fixture_name(0), "f000000.tmp");
    EXPECT_EQ(fixture_name(12345), "f012345.tmp");
    EXPECT_EQ(fixture_name(1000000), "f1000000.tmp");
}

TEST(RecycleInfo, FormerPathOfBothVersions) {
    struct Case {
        const char* what;
        std::vector<std::byte> bytes;
        std::optional<std::string> want;
    };
    // Three hundred units is more than the 260 units the version 1 reader returns, so the expected
    // path is cut to 260 'a's even though no terminating zero is present.
    const std::u16string long_path(300, u'a');
    std::u16string lone = u"C:\\x";
    // A high surrogate with no low half follows. The reader is expected to turn it into U+FFFD,
    // whose UTF-8 bytes end that case's expected string.
    lone.push_back(static_cast<char16_t>(0xD800));
    // 27 bytes is one short of the 28-byte version 2 header, so nothing is read. A count of 4
    // limits "C:\abcdef" to four units even though more are stored. A count of 100 larger than the
    // data stops at the whole units present, and the trailing odd byte is ignored.
    const Case cases[] = {
        {"27 bytes", info_file(2, u"", 27), std::nullopt},
        {"28 bytes, no units", info_file(2, u"", 28, 0), ""},
        {"version 1", info_file(1, u"C:\\a\\b.txt", 24 + 2 * 20), "C:\\a\\b.txt"},
        {"version 1 without a zero", info_file(1, long_path, 24 + 2 * 300), std::string(260, 'a')},
        {"version 2 count", info_file(2, u"C:\\abcdef", 28 + 2 * 9, 4), "C:\\a"},
        {"odd last byte", info_file(2, u"C:\\ab", 28 + 2 * 5 + 1, 100), "C:\\ab"},
        {"lone surrogate", info_file(2, lone, 28 + 2 * 6), "C:\\x\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(recycle_info_path(c.bytes), c.want);
    }
}

// The Path value is percent-decoded (%20, %25, %23), and an absolute path is kept as it is. CRLF
// line ends are accepted. A relative path is joined to the second argument, and a malformed escape
// such as %zz stays literal. Text without the [Trash Info] group, or empty text, gives no path.
TEST(RecycleInfo, TrashInfoText) {
    EXPECT_EQ(trashinfo_path("[Trash Info]\nPath=/home/u/a%20b%25%23.txt\n"
                             "DeletionDate=2024-01-02T03:04:05\n",
                             "/"),
              "/home/u/a b%#.txt");
    EXPECT_EQ(trashinfo_path("[Trash Info]\r\nPath=docs/x%zz\r\n", "/mnt/usb"),
              "/mnt/usb/docs/x%zz");
    EXPECT_EQ(trashinfo_path("[Other]\nPath=/a\n", "/"), std::nullopt);
    EXPECT_EQ(trashinfo_path("", "/"), std::nullopt);
}

// Only names that start with an upper-case "$I" are listed, so "$ishort" is skipped. A bare "$I"
// still counts. The 27-byte "$ICUT" cannot be read as a record and is dropped, and the results are
// sorted by name.
TEST(RecycleBin, ListingsOfBothLayoutsAndTheRunPrefix) {
    TempDir dir;
    auto raw = [](const std::vector<std::byte>& b) {
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    };
    dir.write("win/$IB2.txt", raw(info_file(2, u"C:\\z.txt", 60)));
    dir.write("win/$IA1.txt", raw(info_file(2, u"C:\\y.txt", 60)));
    dir.write("win/$I", raw(info_file(2, u"C:\\same", 60)));
    dir.write("win/$ishort", raw(info_file(2, u"C:\\lower", 60)));
    dir.write("win/$RA1.txt", "item");
    dir.write("win/desktop.ini", "x");
    dir.write("win/$ICUT", std::string(27, 'x'));
    const BinFolder win{BinFolder::Layout::Windows, dir.native("win"), "", ""};
    const std::vector<BinItem> want_win = {
        {"$I", "C:\\same"}, {"$IA1.txt", "C:\\y.txt"}, {"$IB2.txt", "C:\\z.txt"}};
    EXPECT_EQ(list_dir(win), want_win);
    // The item's path replaces the leading "$I" with "$R" in the same folder, even when nothing
    // follows the prefix.
    EXPECT_EQ(bin_item_path(win, "$IA1.txt"), dir.native("win/$RA1.txt"));
    EXPECT_EQ(bin_item_path(win, "$I"), dir.native("win/$R"));
    EXPECT_EQ(bin_info_path(win, "$I"), dir.native("win/$I"));

    // Only files named "*.trashinfo" in info/ are listed, so ".trashinfo" alone and "junk.txt" are
    // skipped. Results are sorted by name, and relative Path values are resolved against the
    // folder's third field ("/top"). The item itself sits in files/ under the info name without
    // ".trashinfo".
    dir.write("trash/info/b.trashinfo", "[Trash Info]\nPath=/d/run-7-x\n");
    dir.write("trash/info/a.trashinfo", "[Trash Info]\nPath=/d/run-7-x\n");
    dir.write("trash/info/c.trashinfo", "[Trash Info]\nPath=rel/RUN-7-y\n");
    dir.write("trash/info/.trashinfo", "[Trash Info]\nPath=/nameless\n");
    dir.write("trash/info/junk.txt", "[Trash Info]\nPath=/junk\n");
    dir.write("trash/files/a", "item");
    const BinFolder fd{BinFolder::Layout::Freedesktop, dir.native("trash"), "/top", ""};
    const std::vector<BinItem> items = list_dir(fd);
    const std::vector<BinItem> want_fd = {{"a.trashinfo", "/d/run-7-x"},
                                          {"b.trashinfo", "/d/run-7-x"},
                                          {"c.trashinfo", "/top/rel/RUN-7-y"}};
    EXPECT_EQ(items, want_fd);
    EXPECT_EQ(bin_item_path(fd, "a.trashinfo"), dir.native("trash/files/a"));
    EXPECT_EQ(bin_info_path(fd, "a.trashinfo"), dir.native("trash/info/a.trashinfo"));
    // A folder that does not exist lists as empty.
    EXPECT_TRUE(list_dir({BinFolder::Layout::Windows, dir / "missing", "", ""}).empty());

    // A POSIX prefix marks a run's item exactly: letter case counts, and an
    // empty prefix marks nothing. A Windows prefix is compared without case
    // (full Unicode lower-casing), as Windows names are.
    const BinItem win_item{"$IA1", "C:\\USERS\\ÉVA\\AppData\\Local\\Temp\\Ferrovane-Bin-Test-7-x"};
    struct Case {
        BinItem item;
        std::string_view prefix;
        bool want;
    };
    // "run-70-" must not match "run-7-x", because the whole prefix has to match from the start.
    // The second Windows case shows a prefix as long as the whole path still matching.
    const Case cases[] = {
        {items[0], "/d/run-7-", true},
        {items[2], "/top/rel/run-7-", false},
        {items[2], "/top/rel/RUN-7-", true},
        {items[0], "/d/run-70-", false},
        {items[0], "", false},
        {win_item, "C:\\Users\\éva\\AppData\\Local\\Temp\\ferrovane-bin-test-7-", true},
        {win_item, "c:\\users\\éva\\appdata\\local\\temp\\ferrovane-bin-test-7-x", true},
        {win_item, "C:\\Users\\éva\\AppData\\Local\\Temp\\ferrovane-bin-test-70-", false},
        {{"$IB", "C:\\Temp\\other"}, "C:\\Temp\\run-", false},
        {win_item, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix));
        EXPECT_EQ(is_run_item(c.item, c.prefix), c.want);
    }

    // The first list must be contained in the second, in any order, with items compared by both
    // name and path. A same-named item whose path changed counts as touched, and an empty first
    // list always passes.
    EXPECT_TRUE(user_items_untouched({}, {}));
    EXPECT_TRUE(user_items_untouched({}, items));
    EXPECT_FALSE(user_items_untouched(items, {}));
    EXPECT_TRUE(user_items_untouched({items[2], items[0]}, items));
    EXPECT_FALSE(user_items_untouched({{"a.trashinfo", "/d/other"}}, items));
    // Each item is written as a two-element array of name and path. An empty listing gives "[]"
    // even with the second argument true.
    EXPECT_EQ(json::write(listing_json({items[0]}), false), R"([["a.trashinfo","/d/run-7-x"]])");
    EXPECT_EQ(json::write(listing_json({}), true), "[]");
}

// The threads that run `n` blocking iterations inside `run_in_arena(n)`: each
// iteration waits (up to a deadline) until all n have started, so they can only
// finish in time when n threads run them side by side.
size_t threads_side_by_side(uint64_t n) {
    std::mutex m;
    std::set<std::thread::id> ids;
    std::atomic<uint64_t> started{0};
    run_in_arena(n, [&] {
        // A grain of 1 makes each of the n indices its own task, so n threads can each take one
        // and wait side by side.
        tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n, 1), [&](const auto&) {
            {
                const std::lock_guard lock(m);
                ids.insert(std::this_thread::get_id());
            }
            started.fetch_add(1);
            // The deadline stops a short-handed arena from hanging. The loop then ends, and fewer
            // distinct ids come back, so the test fails instead of blocking.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (started.load() < n && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    return ids.size();
}

// The disk benchmark's step at n threads runs on n threads, also beyond the
// processors this process may use (where oneTBB on its own gives fewer), and
// on no more than n.
TEST(HddBenchPools, ArenaRunsExactlyItsThreadCount) {
    // The max guards against a processor count of 0, and p + 2 reaches past what this process may
    // use.
    const uint64_t p = std::max(platform::processor_count(), 1u);
    for (uint64_t n : {uint64_t{1}, uint64_t{2}, p + 2}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(threads_side_by_side(n), n);
        std::mutex m;
        std::set<std::thread::id> ids;
        // Many short tasks give every available thread the chance to join. This checks the upper
        // bound, where threads_side_by_side checked the lower one.
        run_in_arena(n, [&] {
            tbb::parallel_for(tbb::blocked_range<uint64_t>(0, 64 * n, 1), [&](const auto&) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                const std::lock_guard lock(m);
                ids.insert(std::this_thread::get_id());
            });
        });
        EXPECT_LE(ids.size(), n);
    }
}

TEST(HddBenchPools, ParallelStatCountsTheFilesThatAnswer) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 600; ++i) {
        const std::string name = "f" + std::to_string(i);
        // Every third index (200 of the 600) points into a "gone" folder that is never created, so
        // 400 stat calls succeed at each thread count.
        paths.push_back(i % 3 == 0 ? dir / ("gone/" + name) : dir.write(name, "x"));
    }
    const uint64_t p = std::max(platform::processor_count(), 1u);
    for (uint64_t n : {uint64_t{1}, uint64_t{4}, p + 2}) {
        SCOPED_TRACE(n);
        uint64_t started = 0;
        const StatCount count = parallel_stat(paths, n, started);
        EXPECT_EQ(count.ok, 400u);
        EXPECT_EQ(count.threads, n);
        EXPECT_GT(started, 0u);
    }
    uint64_t started = 0;
    // An empty path list counts nothing.
    const StatCount none = parallel_stat({}, 3, started);
    EXPECT_EQ(none.ok, 0u);
}

}  // namespace
}  // namespace qmk::delbench
