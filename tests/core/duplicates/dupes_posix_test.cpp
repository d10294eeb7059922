// The duplicate search against what only a POSIX file system holds: names that differ only in
// case, names that are not UTF-8, FIFOs, and a limit on open files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/duplicates/dupes.hpp"
#include "core/tree/pathstyle.hpp"
#include "support/dupes_search.hpp"
#include "support/few_descriptors.hpp"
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

// With one descriptor to spare and eight workers, most files cannot be opened while the others
// are: each is read again once the workers are done, and the groups are those found without a
// limit. With none to spare no file can be read at all, and the search says so.
TEST(Dupes, FewDescriptorsGiveTheWholeAnswerOrSaySo) {
    testing::TempDir dir;
    // Thirty pairs of small files, each size a job of its own, and three pairs read whole in the
    // second phase.
    for (uint64_t g = 0; g < 30; ++g) {
        const std::string c = random_bytes(1000 + 37 * g, g);
        put(dir, "s/a" + std::to_string(g), c);
        put(dir, "s/b" + std::to_string(g), c);
    }
    for (uint64_t g = 0; g < 3; ++g) {
        const std::string c = random_bytes(PARTIAL_LIMIT + 1 + g, 100 + g);
        put(dir, "l/a" + std::to_string(g), c);
        put(dir, "l/b" + std::to_string(g), c);
    }
    EXPECT_TRUE(testing::rerun_self({}, "DupesFewDescriptorsChild.Search",
                                    testing::FEW_DESCRIPTORS_ENV, dir.path()));
}

TEST(DupesFewDescriptorsChild, Search) {
    const auto dir = testing::child_folder(testing::FEW_DESCRIPTORS_ENV);
    if (!dir) GTEST_SKIP() << "run by Dupes.FewDescriptorsGiveTheWholeAnswerOrSaySo";
    auto s = scan_dir(*dir);
    auto search = [&] {
        HashCache cache;
        Progress p;
        testing::SearchAnswer<std::vector<std::vector<uint32_t>>> a;
        for (const Group& g : testing::on_search_threads(
                 [&] { return find(candidates(s->tree(), 0, 0, {}), cache, p); }))
            a.found.push_back(g.ids);
        a.short_of = p.short_of.load();
        return a;
    };
    const auto whole = search();
    ASSERT_EQ(whole.found.size(), 33u);
    ASSERT_EQ(whole.short_of, ShortOf::Nothing);
    testing::expect_whole_or_short_of_descriptors(search, whole.found, 1, 0);
}

}  // namespace
}  // namespace qmk::dupes
