#include "core/duplicates/simfolders.hpp"

#include <gtest/gtest.h>

#include "core/walk/scan.hpp"
#include "platform/fs.hpp"
#include "support/dupes_search.hpp"
#include "support/simfolders_work.hpp"
#include "support/tempdir.hpp"
#include "support/tree_builder.hpp"

namespace qmk::simfolders {
namespace {

using testing::dir;
using testing::Entry;
using testing::file;
using testing::random_bytes;

constexpr uint64_t MIB = 1'048'576;

std::vector<Entry> three(uint64_t size = 5 * MIB) {
    return {file("1.bin", size), file("2.bin", size), file("3.bin", size)};
}

// The pairs as "a|b" paths, in order.
std::vector<std::string> named(const Tree& t, const std::vector<Pair>& pairs) {
    std::vector<std::string> out;
    for (const Pair& p : pairs) out.push_back(t.path(p.a) + "|" + t.path(p.b));
    return out;
}

TEST(SimFolders, VotesClimbWhileNamesAgree) {
    // A\x and B\x hold the same three 5 MiB files: (A\x, B\x) and (A, B) both get 15 MiB.
    const Tree t = testing::build_tree(
        "C:\\D", {dir("A", {dir("x", three())}), dir("B", {dir("x", three())})});
    auto pairs = candidates(t, 0, {}, Options{});
    ASSERT_EQ(named(t, pairs), (std::vector<std::string>{"C:\\D\\A|C:\\D\\B"}));
    EXPECT_EQ(pairs[0].shared, 15 * MIB);
    EXPECT_EQ(pairs[0].union_, 15 * MIB);
    EXPECT_EQ(pairs[0].ratio, 1.0);
    EXPECT_FALSE(pairs[0].confirmed);

    // With 100 MiB more in A, (A, B) shares 15 of 115: the subfolders remain.
    const Tree u = testing::build_tree(
        "C:\\D",
        {dir("A", {dir("x", three()), file("big.bin", 100 * MIB)}), dir("B", {dir("x", three())})});
    pairs = candidates(u, 0, {}, Options{});
    ASSERT_EQ(named(u, pairs), (std::vector<std::string>{"C:\\D\\A\\x|C:\\D\\B\\x"}));
    EXPECT_EQ(pairs[0].shared, 15 * MIB);

    // Different folder names end the climb: (A, B) gets no votes.
    const Tree w = testing::build_tree(
        "C:\\D", {dir("A", {dir("x", three())}), dir("B", {dir("y", three())})});
    EXPECT_EQ(named(w, candidates(w, 0, {}, Options{})),
              (std::vector<std::string>{"C:\\D\\A\\x|C:\\D\\B\\y"}));

    // A folder and its subfolder never pair, though their files vote for them.
    const Tree v =
        testing::build_tree("C:\\D", {dir("A", {dir("x", three()), file("1.bin", 5 * MIB),
                                                file("2.bin", 5 * MIB), file("3.bin", 5 * MIB)})});
    EXPECT_TRUE(candidates(v, 0, {}, Options{}).empty());
}

TEST(SimFolders, KeepTopmostUsesTheListBeforeRemoval) {
    const Tree t = testing::build_tree(
        "C:\\D", {dir("A", {dir("x", {dir("y", {})})}), dir("B", {dir("x", {dir("y", {})})})});
    auto id = [&](const char* p) { return *t.find_path(std::string("C:\\D\\") + p); };
    auto pair = [&](const char* a, const char* b) {
        Pair p;
        p.a = std::min(id(a), id(b));
        p.b = std::max(id(a), id(b));
        return p;
    };
    // (A\x\y, B\x\y) lies below (A\x, B\x), itself below (A, B): both go.
    std::vector<Pair> pairs = {pair("A\\x\\y", "B\\x\\y"), pair("A\\x", "B\\x"), pair("A", "B")};
    keep_topmost(t, pairs);
    EXPECT_EQ(named(t, pairs), (std::vector<std::string>{"C:\\D\\A|C:\\D\\B"}));
    // Without the top pair, the middle one stays and the lowest goes.
    pairs = {pair("A\\x\\y", "B\\x\\y"), pair("A\\x", "B\\x")};
    keep_topmost(t, pairs);
    EXPECT_EQ(named(t, pairs), (std::vector<std::string>{"C:\\D\\A\\x|C:\\D\\B\\x"}));
    // A pair whose folders share their ancestors lies below nothing.
    pairs = {pair("A\\x", "A\\x\\y"), pair("A", "B")};
    keep_topmost(t, pairs);
    EXPECT_EQ(pairs.size(), 2u);
}

TEST(SimFolders, BucketLimit) {
    Options o;
    o.min_shared = 1;
    o.max_pairs = 100'000;
    for (const auto& [files, want] : {std::pair{64, 2016}, std::pair{65, 0}}) {
        SCOPED_TRACE(files);
        std::vector<Entry> folders;
        for (int i = 0; i < files; ++i)
            folders.push_back(dir("F" + std::to_string(i), {file("same.bin", 8192)}));
        const Tree t = testing::build_tree("C:\\D", folders);
        EXPECT_EQ(candidates(t, 0, {}, o).size(), static_cast<size_t>(want));
    }
}

TEST(SimFolders, SmallFilesCountButDoNotVote) {
    auto with_small = three();
    with_small.push_back(file("small.txt", 4095));
    const Tree t = testing::build_tree("C:\\D", {dir("A", with_small), dir("B", with_small)});
    const auto bytes = folder_bytes(t, 0, {});
    const uint32_t a = *t.find_path("C:\\D\\A"), b = *t.find_path("C:\\D\\B");
    EXPECT_EQ(bytes[a], 15 * MIB + 4095);
    EXPECT_EQ(bytes[0], 2 * (15 * MIB + 4095));
    const auto pairs = candidates(t, 0, {}, Options{});
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].shared, 15 * MIB);
    EXPECT_EQ(pairs[0].union_, 15 * MIB + 2 * 4095);
    EXPECT_EQ(file_pairs(t, a, b, {}).size(), 4u);
}

TEST(SimFolders, NameCaseFolding) {
    // ASCII case: one bucket, and the climb goes on through "Photos" and "photos".
    const Tree t = testing::build_tree(
        "C:\\D", {dir("A", {dir("Photos", {file("IMG.JPG", 6 * MIB), file("b.bin", 6 * MIB)})}),
                  dir("B", {dir("photos", {file("img.jpg", 6 * MIB), file("B.BIN", 6 * MIB)})})});
    EXPECT_EQ(named(t, candidates(t, 0, {}, Options{})),
              (std::vector<std::string>{"C:\\D\\A|C:\\D\\B"}));
    // Other letters: no votes, but the relative paths of the content check still match.
    const Tree u = testing::build_tree("C:\\D", {dir("A", {file("Ärger.bin", 20 * MIB)}),
                                                 dir("B", {file("ärger.bin", 20 * MIB)})});
    EXPECT_TRUE(candidates(u, 0, {}, Options{}).empty());
    const auto fps = file_pairs(u, *u.find_path("C:\\D\\A"), *u.find_path("C:\\D\\B"), {});
    ASSERT_EQ(fps.size(), 1u);
    EXPECT_EQ(fps[0].path_a, "C:\\D\\A\\Ärger.bin");
    EXPECT_EQ(fps[0].path_b, "C:\\D\\B\\ärger.bin");
}

TEST(SimFolders, ZonesTakeNoPart) {
    const Tree t = testing::build_tree("C:\\D", {dir("A", three()), dir("B", three())});
    const uint32_t a = *t.find_path("C:\\D\\A"), b = *t.find_path("C:\\D\\B");
    // The zone list ends before B's files, which count as ordinary; A's are in a zone.
    std::vector<uint8_t> zones(t.node(b).first_child, 0);
    for (uint32_t i = 0; i < t.node(a).child_count; ++i) zones.at(t.node(a).first_child + i) = 1;
    EXPECT_EQ(folder_bytes(t, 0, zones)[a], 0u);
    EXPECT_TRUE(candidates(t, 0, zones, Options{}).empty());
    EXPECT_TRUE(file_pairs(t, a, b, zones).empty());
    EXPECT_EQ(candidates(t, 0, {}, Options{}).size(), 1u);
}

TEST(SimFolders, RelativePathsUseTheTreeSeparator) {
    // On POSIX "x\y" is a file name, not the file y of folder x.
    const Tree t =
        testing::build_tree("/d", {dir("A", {file("x\\y", 5), dir("z", {file("w", 7)})}),
                                   dir("B", {dir("x", {file("y", 5)}), dir("z", {file("w", 7)})})});
    const uint32_t a = *t.find_path("/d/A"), b = *t.find_path("/d/B");
    const auto rel = relative_files(t, a, {});
    EXPECT_EQ(rel.count("x\\y"), 1u);
    EXPECT_EQ(rel.count("z/w"), 1u);
    const auto fps = file_pairs(t, a, b, {});
    ASSERT_EQ(fps.size(), 1u);
    EXPECT_EQ(fps[0].path_a, "/d/A/z/w");
}

struct Checked {
    std::vector<Pair> pairs;
    uint64_t done = 0, total = 0, read = 0, hits = 0;
};

Checked check(const std::string& root, dupes::HashCache& cache,
              std::function<void()> after_scan = {}, bool cancel = false) {
    auto scanned = scan::scan(root);
    EXPECT_TRUE(scanned.has_value());
    auto guard = scanned->state->tree.lock();
    auto work = testing::pairs_to_confirm(*guard);
    if (after_scan) after_scan();
    std::mutex lock;
    dupes::Progress progress;
    progress.cancel = cancel;
    Checked out;
    out.pairs = confirm(std::move(work), Options{}.min_share, lock, cache, progress);
    EXPECT_EQ(progress.phase.load(), 3);
    out.done = progress.done;
    out.total = progress.total;
    out.read = progress.read_bytes;
    out.hits = progress.cache_hits;
    return out;
}

TEST(SimFolders, ConfirmByPartialDigests) {
    testing::TempDir d;
    const size_t size = 300'000;  // first and last 64 KiB are read
    for (int i = 0; i < 4; ++i) {
        const std::string content = random_bytes(size, i);
        const std::string name = "/x/" + std::to_string(i) + ".bin";
        for (const char* side : {"A", "B"})
            platform::set_mtime(d.write(side + name, content), 1'600'000'000).value();
    }
    dupes::HashCache cache;
    const Checked first = check(d.path(), cache);
    ASSERT_EQ(first.pairs.size(), 1u);
    EXPECT_TRUE(first.pairs[0].confirmed);
    EXPECT_EQ(first.pairs[0].shared, 4 * size);
    EXPECT_EQ(first.pairs[0].ratio, 1.0);
    EXPECT_EQ(first.total, 4 * size);
    EXPECT_EQ(first.done, first.total);
    EXPECT_EQ(first.read, 8u * 131'072);

    // The digest cache answers a second check.
    const Checked second = check(d.path(), cache);
    EXPECT_EQ(second.hits, 8u);
    EXPECT_EQ(second.read, 0u);
    EXPECT_EQ(second.pairs.size(), 1u);

    // Two of B's files become unreadable after the scan: half the bytes, ratio 1/3, gone.
    dupes::HashCache fresh;
    const Checked third = check(d.path(), fresh, [&] {
        platform::remove_file(d / "B/x/0.bin").value();
        platform::remove_file(d / "B/x/1.bin").value();
    });
    EXPECT_TRUE(third.pairs.empty());
    EXPECT_EQ(third.done, third.total);

    // Cancelled before it starts: nothing is read and nothing is confirmed.
    dupes::HashCache none;
    const Checked cancelled = check(d.path(), none, {}, true);
    EXPECT_TRUE(cancelled.pairs.empty());
    EXPECT_EQ(cancelled.read, 0u);
    EXPECT_EQ(cancelled.done, 0u);
}

}  // namespace
}  // namespace qmk::simfolders
