#include "core/duplicates/dupes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/tree/pathstyle.hpp"
#include "platform/fileid.hpp"
#include "support/dupes_search.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/tempdir.hpp"

namespace qmk::dupes {
namespace {

namespace fs = std::filesystem;
using testing::Outcome;
using testing::PAST;
using testing::put;
using testing::random_bytes;
using testing::run;
using testing::scan_dir;
using testing::slurp;

// The groups as sets of file identities (hard links of one file are one identity).
using Identity = std::pair<uint64_t, uint64_t>;
Identity identity(const std::string& path) {
    auto id = platform::file_identity(path);
    EXPECT_TRUE(id.has_value()) << path;
    return id ? Identity{id->dev, id->ino} : Identity{};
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
    // Symbolic links to copies are never candidates (Windows programs make none without
    // a privilege).
    if (!testing::windows_host()) {
        fs::create_symlink(dir / "a/100.bin", dir / "sym100");
        fs::create_symlink(dir / "a", dir / "symdir");
    }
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

// A digest is stored unless the file was last written between the second its search began and
// now: a further write in such a second would keep its key. A time past the present (a clock
// that ran ahead, a date set by hand) is as stable as one in the past, as for the picture and
// video caches. Files over 128 KiB, so both digests of each copy are at stake.
TEST(Dupes, DigestsStoredUnlessWrittenWhileTheSearchWent) {
    const int64_t now = now_seconds();
    struct Case {
        const char* what;
        int64_t mtime;
        int64_t started;  // of the search
        size_t stored;    // entries of the two copies
    };
    const Case cases[] = {
        {"before the search", PAST, now, 4},
        {"in the search's first second", PAST, PAST, 0},
        {"after the search began", PAST, PAST - 5, 0},
        {"past the present", now + 3600, now, 4},
    };
    const std::string content = random_bytes(200'000, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        put(dir, "x", content, c.mtime);
        put(dir, "y", content, c.mtime);
        auto s = scan_dir(dir.path());
        HashCache cache;
        Progress p;
        const auto groups = find(candidates(s->tree(), 0, 0, {}), cache, p, c.started);
        EXPECT_EQ(groups.size(), 1u);
        EXPECT_EQ(cache.len(), c.stored);
        // What was stored answers the next search without reading.
        Progress again;
        EXPECT_EQ(find(candidates(s->tree(), 0, 0, {}), cache, again).size(), 1u);
        EXPECT_EQ(again.read_bytes.load() == 0, c.stored != 0);
    }
}

// The similar-folders check's partial digest goes through the same rule: a file dated in the past
// or past the present is cached.
TEST(Dupes, CachedPartialDigestFollowsTheSameRule) {
    const int64_t now = now_seconds();
    for (const int64_t mtime : {PAST, now + 3600}) {
        SCOPED_TRACE(mtime);
        testing::TempDir dir;
        const std::string path = put(dir, "f", "content", mtime);
        Candidate cand;
        cand.path = cand.native = path;
        cand.size = 7;
        cand.mtime = static_cast<uint32_t>(mtime);
        HashCache cache;
        std::mutex lock;
        Progress p;
        const auto digest = cached_partial_hash(cand, lock, cache, p);
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(cache.get(path, cand.size, cand.mtime, 0), digest);
    }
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
