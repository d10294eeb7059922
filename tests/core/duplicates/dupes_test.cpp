#include "core/duplicates/dupes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/tree/pathstyle.hpp"
#include "core/walk/scan.hpp"
#include "platform/fs.hpp"
#include "support/files.hpp"
#include "support/tempdir.hpp"

namespace qmk::dupes {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

constexpr int64_t PAST = 1'600'000'000;  // 2020: older than any search in these tests

std::string random_bytes(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

std::string put(const testing::TempDir& dir, const std::string& rel, const std::string& content,
                int64_t mtime = PAST) {
    std::string p = dir.write(rel, content);
    EXPECT_TRUE(platform::set_mtime(p, mtime).has_value());
    return p;
}

struct Scanned {
    scan::ScanResult r;
    const Tree& tree() { return **tree_guard; }
    std::optional<scan::Guarded<Tree>::Guard> tree_guard;
};

std::unique_ptr<Scanned> scan_dir(const std::string& root) {
    auto s = std::make_unique<Scanned>();
    auto r = scan::scan(root);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    s->r = std::move(*r);
    s->tree_guard.emplace(s->r.state->tree.lock());
    return s;
}

struct Outcome {
    std::vector<Group> groups;
    uint64_t read_bytes = 0, cache_hits = 0;
    size_t candidates = 0;
};

Outcome run(const Tree& t, HashCache& cache, uint64_t min = 0, std::vector<std::string> exts = {}) {
    Progress p;
    auto cands = candidates(t, 0, min, exts);
    Outcome out;
    for (const auto& g : cands) out.candidates += g.size();
    out.groups = find(std::move(cands), cache, p);
    EXPECT_EQ(p.phase.load(), 3);
    // Every planned byte was dealt with when every file could be read.
    EXPECT_EQ(p.done.load(), p.total.load());
    out.read_bytes = p.read_bytes.load();
    out.cache_hits = p.cache_hits.load();
    return out;
}

// The groups as sets of file identities (hard links of one file are one identity).
using Identity = std::pair<uint64_t, uint64_t>;
Identity identity(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_dev, st.st_ino};
}

std::set<std::set<Identity>> as_identities(const Tree& t, const std::vector<Group>& groups) {
    std::set<std::set<Identity>> out;
    for (const Group& g : groups) {
        std::set<Identity> ids;
        for (uint32_t id : g.ids) ids.insert(identity(t.path(id)));
        EXPECT_EQ(ids.size(), g.ids.size()) << "a file counted twice through its links";
        out.insert(ids);
    }
    return out;
}

// The oracle: every regular file of at least one byte, one per identity, grouped by comparing
// whole contents.
std::set<std::set<Identity>> by_full_comparison(const std::string& root,
                                                std::map<std::set<Identity>, uint64_t>& sizes) {
    std::map<std::string, std::set<Identity>> by_content;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::error_code ec;
        if (e.is_symlink(ec) || !e.is_regular_file(ec)) continue;
        std::string content = slurp(e.path().string());
        if (content.empty()) continue;
        by_content[content].insert(identity(e.path().string()));
    }
    std::set<std::set<Identity>> out;
    for (const auto& [content, ids] : by_content) {
        if (ids.size() < 2) continue;
        out.insert(ids);
        sizes[ids] = content.size();
    }
    return out;
}

// Identical files of many sizes, near misses, hard links and symbolic links.
void build_mixed_tree(const testing::TempDir& dir) {
    const size_t sizes[] = {1, 100, 65'536, 65'537, 131'071, 131'072, 131'073, 3 << 20};
    for (size_t n : sizes) {
        std::string content = random_bytes(n, n);
        put(dir, "a/" + std::to_string(n) + ".bin", content);
        put(dir, "b/deep/" + std::to_string(n) + ".copy", content);
    }
    put(dir, "empty1", "");
    put(dir, "empty2", "");
    // Equal in the first and last 64 KiB, different in the middle: only the full digest tells.
    std::string big = random_bytes(10 << 20, 7);
    put(dir, "mid/one", big);
    big[5 << 20] ^= 1;
    put(dir, "mid/two", big);
    // Same size as the copies above but different content.
    put(dir, "c/other100", random_bytes(100, 999));
    // Hard links: three names of one file plus an independent copy of it.
    std::string linked = random_bytes(200'000, 3);
    std::string l1 = put(dir, "links/l1", linked);
    fs::create_hard_link(l1, dir / "links/l2");
    fs::create_hard_link(l1, dir / "links/l3");
    put(dir, "links/copy", linked);
    // A pair of hard links alone is no group.
    std::string solo = put(dir, "solo/s1", random_bytes(5000, 11));
    fs::create_hard_link(solo, dir / "solo/s2");
    // Symbolic links to copies are never candidates.
    fs::create_symlink(dir / "a/100.bin", dir / "sym100");
    fs::create_symlink(dir / "a", dir / "symdir");
}

TEST(Dupes, GroupsEqualFullComparisonAndWastedIsRight) {
    testing::TempDir dir;
    build_mixed_tree(dir);
    auto s = scan_dir(dir.path());
    HashCache cache;
    Outcome r = run(s->tree(), cache);

    std::map<std::set<Identity>, uint64_t> sizes;
    auto want = by_full_comparison(dir.path(), sizes);
    EXPECT_EQ(as_identities(s->tree(), r.groups), want);
    for (const Group& g : r.groups) {
        EXPECT_TRUE(g.needed.empty());
        EXPECT_EQ(g.wasted, g.size * (g.ids.size() - 1));
        for (uint32_t id : g.ids) EXPECT_EQ(s->tree().node(id).size, g.size);
    }
    for (size_t i = 1; i < r.groups.size(); ++i)
        EXPECT_GE(r.groups[i - 1].wasted, r.groups[i].wasted);
}

// Many groups of large files hashed at once, each large hash itself spread over the pool: a
// worker waiting for its own hash may be handed another file's job, and the two must never
// share a read buffer.
TEST(Dupes, ConcurrentLargeHashesStayExact) {
    testing::TempDir dir;
    for (int k = 0; k < 12; ++k) {
        std::string content = random_bytes(600'000 + 1000 * k, 100 + k);
        put(dir, "g" + std::to_string(k) + "/copy1", content);
        put(dir, "g" + std::to_string(k) + "/copy2", content);
        content[300'000] ^= 1;  // same first and last 64 KiB
        put(dir, "g" + std::to_string(k) + "/near", content);
    }
    auto s = scan_dir(dir.path());
    std::map<std::set<Identity>, uint64_t> sizes;
    const auto want = by_full_comparison(dir.path(), sizes);
    ASSERT_EQ(want.size(), 12u);
    for (int round = 0; round < 3; ++round) {
        HashCache cache;
        Outcome r = run(s->tree(), cache);
        EXPECT_EQ(as_identities(s->tree(), r.groups), want);
    }
}

TEST(Dupes, SecondRunReadsNothingAndAChangedFileIsReadAgain) {
    testing::TempDir dir;
    build_mixed_tree(dir);
    testing::TempDir data;
    const std::string cache_file = data / "sub/hash-cache.bin";
    std::set<std::set<Identity>> first;
    {
        auto s = scan_dir(dir.path());
        HashCache cache = HashCache::load(cache_file);
        Outcome r = run(s->tree(), cache);
        EXPECT_GT(r.read_bytes, 0u);
        EXPECT_EQ(r.cache_hits, 0u);
        first = as_identities(s->tree(), r.groups);
        ASSERT_TRUE(cache.save(cache_file).has_value());
    }
    {
        auto s = scan_dir(dir.path());
        HashCache cache = HashCache::load(cache_file);
        Outcome r = run(s->tree(), cache);
        EXPECT_EQ(as_identities(s->tree(), r.groups), first);
        EXPECT_EQ(r.read_bytes, 0u);
        EXPECT_GE(r.cache_hits, r.candidates);
        ASSERT_TRUE(cache.save(cache_file).has_value());
    }
    // Same size, new content, new time: read again, and no longer grouped with its old copy.
    put(dir, "a/131073.bin", random_bytes(131'073, 4242), PAST + 10);
    {
        auto s = scan_dir(dir.path());
        HashCache cache = HashCache::load(cache_file);
        Outcome r = run(s->tree(), cache);
        EXPECT_GE(r.read_bytes, 131'072u);
        EXPECT_LT(r.read_bytes, 2 * 131'073u);
        std::map<std::set<Identity>, uint64_t> sizes;
        EXPECT_EQ(as_identities(s->tree(), r.groups), by_full_comparison(dir.path(), sizes));
    }
}

// On a file system that tells case apart, "A.bin" and "a.bin" are two files: a digest cached
// for one must never be taken for the other.
TEST(Dupes, CacheKeysKeepTheCaseOfPosixPaths) {
    testing::TempDir dir;
    testing::TempDir data;
    const std::string cache_file = data / "hash-cache.bin";
    const std::string x = random_bytes(300'000, 1), y = random_bytes(300'000, 2);
    put(dir, "A.bin", x);
    put(dir, "twin-of-A", x);
    {
        auto s = scan_dir(dir.path());
        HashCache cache;
        Outcome r = run(s->tree(), cache);
        ASSERT_EQ(r.groups.size(), 1u);
        ASSERT_TRUE(cache.save(cache_file).has_value());
    }
    // "A.bin" is gone; "a.bin" holds other content with the same size and time, beside a copy.
    fs::remove(dir / "A.bin");
    put(dir, "a.bin", y);
    put(dir, "twin-of-a", y);
    auto s = scan_dir(dir.path());
    HashCache cache = HashCache::load(cache_file);
    Outcome r = run(s->tree(), cache);
    std::set<std::set<std::string>> names;
    for (const Group& g : r.groups) {
        std::set<std::string> n;
        for (uint32_t id : g.ids) n.insert(s->tree().name(id));
        names.insert(n);
    }
    EXPECT_EQ(names, (std::set<std::set<std::string>>{{"a.bin", "twin-of-a"}}));
}

// Under the Windows rules keys ignore case; when one search holds two paths that differ only in
// case (a case-sensitive volume behind a drive letter), neither may use the shared key.
TEST(Dupes, CandidatesSharingAKeyBypassTheCache) {
    testing::TempDir dir;
    put(dir, "A.bin", "yyyy");
    put(dir, "a.bin", "zzzz");
    put(dir, "other", "yyyy");
    auto cand = [&](const char* path, const char* rel, uint32_t id) {
        Candidate c;
        c.path = path;
        c.size = 4;
        c.id = id;
        c.mtime = static_cast<uint32_t>(PAST);
        c.native = dir / rel;
        return c;
    };
    HashCache cache;
    Digest bogus{};
    bogus.fill(0xAB);
    cache.insert(HashKey{HashCache::key_path("X:\\d\\a.bin"), 4, static_cast<uint32_t>(PAST), 0},
                 bogus);
    Progress p;
    auto groups = find({{cand("X:\\d\\A.bin", "A.bin", 1), cand("X:\\d\\a.bin", "a.bin", 2),
                         cand("X:\\d\\other", "other", 3)}},
                       cache, p);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].ids, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(p.cache_hits.load(), 0u);
}

// Names that are not UTF-8 show as U+FFFD, so two of them can share a display path: they open
// by their exact bytes and keep out of the cache.
TEST(Dupes, NamesThatAreNotUtf8OpenByTheirBytesAndBypassTheCache) {
    testing::TempDir dir;
    put(dir, "bad-\xff/x\xfe.bin", "content");
    put(dir, "bad-\xff/x\xfd.bin", "content");
    put(dir, "good1", "other!!");
    put(dir, "good2", "other!!");
    auto s = scan_dir(dir.path());
    auto cands = candidates(s->tree(), 0, 0, {});
    size_t inexact = 0;
    for (const auto& g : cands)
        for (const Candidate& c : g) {
            EXPECT_EQ(c.native, pathstyle::native_path(s->tree(), c.id));
            if (!c.exact) ++inexact;
        }
    EXPECT_EQ(inexact, 2u);
    HashCache cache;
    Progress p;
    auto groups = find(std::move(cands), cache, p);
    EXPECT_EQ(groups.size(), 2u);
    EXPECT_EQ(cache.len(), 2u);  // the two good files only
}

TEST(Dupes, HashCacheFoldsCaseOnlyForWindowsPaths) {
    HashCache c;
    Digest d{};
    d[0] = 1;
    c.insert(HashKey{HashCache::key_path("C:\\Data\\Photo.JPG"), 10, 5, 0}, d);
    c.insert(HashKey{HashCache::key_path("/data/Photo.JPG"), 10, 5, 0}, d);
    EXPECT_TRUE(c.get("c:\\data\\photo.jpg", 10, 5, 0));
    EXPECT_TRUE(c.get("C:\\DATA\\PHOTO.JPG", 10, 5, 0));
    EXPECT_TRUE(c.get("/data/Photo.JPG", 10, 5, 0));
    EXPECT_FALSE(c.get("/data/photo.jpg", 10, 5, 0));
    EXPECT_FALSE(c.get("/data/Photo.JPG", 10, 5, 1));  // kinds never mix
    EXPECT_FALSE(c.get("/data/Photo.JPG", 11, 5, 0));
    EXPECT_FALSE(c.get("/data/Photo.JPG", 10, 6, 0));
}

TEST(Dupes, EdgeCasesOfTheNarrowingSteps) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // rel path, content
        size_t groups;
        uint64_t read_bytes;  // 0: not checked
    };
    std::string p131072 = random_bytes(131'072, 5), q131072 = p131072;
    q131072[70'000] ^= 1;
    std::string p131073 = random_bytes(131'073, 6);
    std::string pair131072 = random_bytes(131'072, 8);
    const Case cases[] = {
        {"131072 bytes differing at byte 70000", {{"x", p131072}, {"y", q131072}}, 0, 0},
        {"131073-byte pair is read in full",
         {{"x", p131073}, {"y", p131073}},
         1,
         2 * 131'072 + 2 * 131'073},
        {"131072-byte pair is read once", {{"x", pair131072}, {"y", pair131072}}, 1, 2 * 131'072},
        {"1-byte pair", {{"x", "z"}, {"y", "z"}}, 1, 2},
        {"empty files never group", {{"x", ""}, {"y", ""}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        for (const auto& [rel, content] : c.files) put(dir, rel, content);
        auto s = scan_dir(dir.path());
        HashCache cache;
        Outcome r = run(s->tree(), cache);
        EXPECT_EQ(r.groups.size(), c.groups);
        if (c.read_bytes) {
            EXPECT_EQ(r.read_bytes, c.read_bytes);
        }
    }
}

TEST(Dupes, ExtensionFilterAndMinimum) {
    testing::TempDir dir;
    for (const char* n : {"A.JPG", "b.jpg", "a.jpeg", "README", "LICENSE", ".jpg"})
        put(dir, n, "same");
    put(dir, "big1", std::string(2000, 'q'));
    put(dir, "big2", std::string(2000, 'q'));
    auto s = scan_dir(dir.path());
    auto names = [&](const std::vector<std::vector<Candidate>>& groups) {
        std::set<std::string> out;
        for (const auto& g : groups)
            for (const Candidate& c : g) out.insert(s->tree().name(c.id));
        return out;
    };
    EXPECT_EQ(names(candidates(s->tree(), 0, 0, {"jpg"})),
              (std::set<std::string>{"A.JPG", "b.jpg", ".jpg"}));
    EXPECT_EQ(names(candidates(s->tree(), 0, 0, {""})),
              (std::set<std::string>{"README", "LICENSE", "big1", "big2"}));
    EXPECT_EQ(names(candidates(s->tree(), 0, 1000, {})), (std::set<std::string>{"big1", "big2"}));
    auto all = candidates(s->tree(), 0, 0, {});
    ASSERT_EQ(all.size(), 2u);
    for (const auto& g : all)
        for (const Candidate& c : g) {
            EXPECT_EQ(c.path, s->tree().path(c.id));
            EXPECT_EQ(c.native, pathstyle::native_path(s->tree(), c.id));
            EXPECT_TRUE(c.exact);
        }
    EXPECT_EQ(all[0].front().size, 2000u);  // largest size first
    EXPECT_EQ(all[1].size(), 6u);
}

TEST(Dupes, CancelBeforeTheCallFindsNothingAndCachesNothing) {
    testing::TempDir dir;
    put(dir, "x", "abc");
    put(dir, "y", "abc");
    auto s = scan_dir(dir.path());
    HashCache cache;
    Progress p;
    p.cancel = true;
    auto groups = find(candidates(s->tree(), 0, 0, {}), cache, p);
    EXPECT_TRUE(groups.empty());
    EXPECT_EQ(p.phase.load(), 3);
    EXPECT_EQ(cache.len(), 0u);
    EXPECT_EQ(p.read_bytes.load(), 0u);
}

TEST(Dupes, EqualWasteKeepsLargerFilesFirst) {
    testing::TempDir dir;
    std::string two = random_bytes(2'000'000, 1), one = random_bytes(1'000'000, 2);
    put(dir, "one-a", one);
    put(dir, "one-b", one);
    put(dir, "one-c", one);
    put(dir, "two-a", two);
    put(dir, "two-b", two);
    auto s = scan_dir(dir.path());
    HashCache cache;
    Outcome r = run(s->tree(), cache);
    ASSERT_EQ(r.groups.size(), 2u);
    EXPECT_EQ(r.groups[0].size, 2'000'000u);
    EXPECT_EQ(r.groups[1].size, 1'000'000u);
    EXPECT_EQ(r.groups[0].wasted, r.groups[1].wasted);
}

// A name that is a FIFO or a device when the search runs is never read (a FIFO would block the
// search forever), and a file that changed after the scan leaves the search uncached.
TEST(Dupes, OnlyUnchangedRegularFilesAreRead) {
    testing::TempDir dir;
    std::string c = random_bytes(4000, 9);
    put(dir, "keep1", c);
    put(dir, "keep2", c);
    put(dir, "turns-fifo", c);
    put(dir, "changes", c);
    auto s = scan_dir(dir.path());
    fs::remove(dir / "turns-fifo");
    ASSERT_EQ(::mkfifo((dir / "turns-fifo").c_str(), 0600), 0);
    put(dir, "changes", std::string(4000, 'x'), PAST + 100);

    HashCache cache;
    Outcome r = run(s->tree(), cache);
    ASSERT_EQ(r.groups.size(), 1u);
    std::set<std::string> names;
    for (uint32_t id : r.groups[0].ids) names.insert(s->tree().name(id));
    EXPECT_EQ(names, (std::set<std::string>{"keep1", "keep2"}));
    EXPECT_EQ(cache.len(), 2u);  // nothing stored for the changed file

    Progress p;
    EXPECT_FALSE(partial_hash(dir / "turns-fifo", 4000, p));
    EXPECT_FALSE(full_hash(dir / "turns-fifo", p));
    EXPECT_EQ(p.read_bytes.load(), 0u);
}

// A file written in the second the search runs may be written again within that second without
// its key changing: its digest is used but not stored.
TEST(Dupes, FilesWrittenDuringTheSearchSecondAreNotCached) {
    testing::TempDir dir;
    const int64_t future = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() +
                           3600;
    put(dir, "x", "same", future);
    put(dir, "y", "same", future);
    put(dir, "old1", "other", PAST);
    put(dir, "old2", "other", PAST);
    auto s = scan_dir(dir.path());
    HashCache cache;
    Outcome r = run(s->tree(), cache);
    EXPECT_EQ(r.groups.size(), 2u);
    EXPECT_EQ(cache.len(), 2u);
}

TEST(Dupes, SplitProgramCopies) {
    auto g = [](std::vector<uint32_t> ids, uint64_t size) {
        Group out;
        out.ids = std::move(ids);
        out.size = size;
        out.wasted = size * (out.ids.size() - 1);
        out.needed = {99};  // dropped by the split
        return out;
    };
    // Ids below 10 are ordinary, from 10 up copies programs need.
    auto zone = [](uint32_t id) -> uint8_t {
        return id < 10 ? 0 : static_cast<uint8_t>(1 + id % 3);
    };
    std::vector<Group> in = {
        g({11, 1, 2}, 100),      // two ordinary, one needed: main, ids reordered
        g({1, 2, 3}, 10),        // all ordinary
        g({4, 12, 13}, 1000),    // one ordinary: set apart, order kept
        g({14, 15, 16, 17}, 5),  // none ordinary
    };
    auto [main_list, apart] = split_program_copies(in, zone);
    ASSERT_EQ(main_list.size(), 2u);
    EXPECT_EQ(main_list[0].ids, (std::vector<uint32_t>{1, 2, 11}));
    EXPECT_EQ(main_list[0].needed, (std::vector<uint32_t>{11}));
    EXPECT_EQ(main_list[0].wasted, 100u);
    EXPECT_EQ(main_list[1].ids, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_TRUE(main_list[1].needed.empty());
    EXPECT_EQ(main_list[1].wasted, 20u);
    ASSERT_EQ(apart.size(), 2u);
    EXPECT_EQ(apart[0].ids, (std::vector<uint32_t>{4, 12, 13}));
    EXPECT_EQ(apart[0].needed, (std::vector<uint32_t>{12, 13}));
    EXPECT_EQ(apart[0].wasted, 2000u);
    EXPECT_EQ(apart[1].wasted, 15u);

    // A group that led before can fall behind once its needed copies stop counting.
    auto [m2, a2] = split_program_copies({g({1, 2, 10, 11, 12}, 100), g({3, 4, 5}, 150)}, zone);
    ASSERT_EQ(m2.size(), 2u);
    EXPECT_EQ(m2[0].size, 150u);
    EXPECT_TRUE(a2.empty());
    auto [m3, a3] = split_program_copies({}, zone);
    EXPECT_TRUE(m3.empty() && a3.empty());
}

}  // namespace
}  // namespace qmk::dupes
