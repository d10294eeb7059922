/*
 * Tests the picture hash cache: the exact JSON text it writes, which texts parse back and which
 * leave it empty, saving into folders not yet made, and how keys follow the path style. The
 * SimImagesRun fixture fills a temporary folder with pictures, and run scans it, takes candidates
 * by extension and passes them through hash_all with one Cache and one Progress. Counters copied
 * from Progress then show how many pictures were decoded, read or answered from the cache across
 * runs that reuse, reload, clear or outdate it. The last tests cover when a hash is stored and how
 * decodes share one memory budget.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <filesystem>

#include "core/duplicates/simimages.hpp"
#include "core/walk/scan.hpp"
#include "platform/fs.hpp"
#include "support/files.hpp"
#include "support/pictures.hpp"
#include "support/tempdir.hpp"

namespace qmk::simimages {
namespace {

using testing::PAST;

// Two map entries and one seg entry; the first key holds backslashes and quotes, so escaping is
// tested, and the values reach the u64 and u32 maxima. Each entry is size, mtime, width, height
// and a hash pair.
Cache sample_cache() {
    Cache c;
    c.map["c:\\pics\\\"a\".jpg"] = ImageEntry{1000, 1600000000, 640, 480, {~0ull, 1}};
    c.map["c:\\pics\\long.png"] = ImageEntry{5, 4294967295u, 4000, 10, {2, 3}};
    c.seg["c:\\pics\\long.png"] = Strips{{{1, 2}, {3, 4}, {5, 6}, {7, 8}}};
    return c;
}

// The exact text of sample_cache's map member, entries in key order ('"' sorts before 'l'), with
// key backslashes and quotes escaped.
const char* const SAMPLE_MAP =
    R"("map":{"c:\\pics\\\"a\".jpg":[1000,1600000000,640,480,[18446744073709551615,1]],)"
    R"("c:\\pics\\long.png":[5,4294967295,4000,10,[2,3]]})";
// The one seg entry, written as four [x, y] pairs.
const char* const SAMPLE_SEG = R"("seg":{"c:\\pics\\long.png":[[1,2],[3,4],[5,6],[7,8]]})";

TEST(SimImagesCache, ExactText) {
    // Map comes before seg with no white space, and an empty cache still writes both members.
    EXPECT_EQ(sample_cache().text(), std::string("{") + SAMPLE_MAP + "," + SAMPLE_SEG + "}");
    EXPECT_EQ(Cache{}.text(), R"({"map":{},"seg":{}})");
}

TEST(SimImagesCache, ReadableAndUnreadableTexts) {
    const std::string map = SAMPLE_MAP, seg = SAMPLE_SEG;
    // substr(6) drops the six characters of "map": or "seg":, leaving the bare objects for the
    // array form.
    const std::string map_obj = map.substr(6), seg_obj = seg.substr(6);
    const Cache want = sample_cache();
    struct Case {
        const char* what;
        std::string text;
        bool readable;
    };
    // Each readable text must give back the sample exactly; each unreadable one must give no
    // entries at all, never part of a cache.
    const Case cases[] = {
        {"as written", "{" + map + "," + seg + "}", true},
        {"seg first", "{" + seg + "," + map + "}", true},
        {"other members", R"({"version":[1,{"x":null}],)" + map + R"(,"z":"y",)" + seg + "}", true},
        {"white space around", " \n\t{" + map + " , " + seg + "}\r\n ", true},
        {"two-element array", "[" + map_obj + "," + seg_obj + "]", true},
        {"missing seg", "{" + map + "}", false},
        {"missing map", "{" + seg + "}", false},
        {"duplicate member", "{" + map + "," + seg + "," + seg + "}", false},
        {"duplicate key in map", R"({"map":{"k":[1,2,3,4,[5,6]],"k":[1,2,3,4,[5,6]]},"seg":{}})",
         false},
        {"trailing text", "{" + map + "," + seg + "}x", false},
        {"second value", "{" + map + "," + seg + "}{}", false},
        {"mtime past u32", R"({"map":{"k":[1,4294967296,3,4,[5,6]]},"seg":{}})", false},
        {"size past u64", R"({"map":{"k":[18446744073709551616,2,3,4,[5,6]]},"seg":{}})", false},
        {"negative", R"({"map":{"k":[-1,2,3,4,[5,6]]},"seg":{}})", false},
        {"fraction", R"({"map":{"k":[1.0,2,3,4,[5,6]]},"seg":{}})", false},
        {"exponent", R"({"map":{"k":[1e3,2,3,4,[5,6]]},"seg":{}})", false},
        {"short entry", R"({"map":{"k":[1,2,3,[5,6]]},"seg":{}})", false},
        {"long pair", R"({"map":{"k":[1,2,3,4,[5,6,7]]},"seg":{}})", false},
        {"three strips", R"({"map":{},"seg":{"k":[[1,2],[3,4],[5,6]]}})", false},
        {"map not an object", R"({"map":[],"seg":{}})", false},
        {"three-element array", "[" + map_obj + "," + seg_obj + ",{}]", false},
        {"byte-order mark", "\xEF\xBB\xBF{" + map + "," + seg + "}", false},
        {"not JSON", "map seg", false},
        {"empty", "", false},
    };
    // Cache::parse reports nothing: a text it cannot read simply yields empty map and seg.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Cache got = Cache::parse(c.text);
        if (c.readable) {
            EXPECT_EQ(got.map, want.map);
            EXPECT_EQ(got.seg, want.seg);
        } else {
            EXPECT_TRUE(got.map.empty());
            EXPECT_TRUE(got.seg.empty());
        }
    }
}

TEST(SimImagesCache, SaveCreatesFolderAndLoadsBack) {
    testing::TempDir dir;
    // None of these folders exists yet, so the first load finds no file and must give an empty
    // cache.
    const std::string path = dir / "data/not/yet/image-hash-cache.json";
    EXPECT_TRUE(Cache::load(path).map.empty());
    ASSERT_TRUE(sample_cache().save(path).has_value());
    const Cache back = Cache::load(path);
    EXPECT_EQ(back.map, sample_cache().map);
    EXPECT_EQ(back.seg, sample_cache().seg);
}

TEST(SimImagesCache, KeysFollowThePathStyle) {
    // A Windows-style path is lowercased, non-ASCII letters included, so that spellings differing
    // only in case share one key.
    EXPECT_EQ(Cache::key("C:\\Pics\\ÄB.JPG"), "c:\\pics\\äb.jpg");
    EXPECT_EQ(Cache::key("C:\\Pics\\X.jpg"), Cache::key("c:\\PICS\\x.JPG"));
    // A POSIX file system tells these apart: so does the cache.
    EXPECT_EQ(Cache::key("/home/Me/X.jpg"), "/home/Me/X.jpg");
}

// Equal pictures; node ids are left out, as each scan numbers its tree afresh.
bool same(const Image& a, const Image& b) {
    // Every field but the node id must match.
    return a.path == b.path && a.size == b.size && a.hash == b.hash && a.mtime == b.mtime &&
           a.width == b.width && a.height == b.height && a.segs == b.segs;
}

// The Progress counters, copied once hash_all returns.
struct Outcome {
    std::vector<Image> images;
    std::vector<std::string> candidates;
    uint64_t done = 0, total = 0, read_bytes = 0, cache_hits = 0;
};

// threads > 0 runs hash_all inside a task_arena of that size, so the thread count is fixed; 0
// leaves the default. cancel is set before hashing starts.
Outcome run(const std::string& root, Cache& cache, int threads = 0, bool cancel = false) {
    auto scanned = scan::scan(root);
    EXPECT_TRUE(scanned.has_value());
    auto guard = scanned->state->tree.lock();
    const Tree& t = *guard;
    auto cands = candidates(t, 0, {}, 0, {"png", "jpg", "jpeg", "webp", "bmp", "gif"});
    Outcome r;
    for (const auto& c : cands) r.candidates.push_back(c.path);
    Progress p;
    p.cancel = cancel;
    if (threads > 0) {
        tbb::task_arena arena(threads);
        arena.execute([&] { r.images = hash_all(std::move(cands), cache, p); });
    } else {
        r.images = hash_all(std::move(cands), cache, p);
    }
    r.done = p.done;
    r.total = p.total;
    r.read_bytes = p.read_bytes;
    r.cache_hits = p.cache_hits;
    return r;
}

class SimImagesRun : public ::testing::Test {
  protected:
    // Six files, five of which decode: long.png (200 x 40) is the one picture with strips,
    // broken.png is no picture, and sub/d.gif is a frame below the root.
    void SetUp() override {
        auto gradient = testing::pixels_of(64, 48, 3, [](uint32_t x, uint32_t y, uint32_t c) {
            return static_cast<uint8_t>(3 * x + 2 * y + 40 * c);
        });
        auto stripes = testing::pixels_of(200, 40, 3, [](uint32_t x, uint32_t y, uint32_t) {
            return static_cast<uint8_t>((x / 25 + y / 10) % 2 ? 230 : 20);
        });
        put("a.png", testing::png8(64, 48, 3, gradient));
        put("b.jpg", testing::jpeg(64, 48, 3, gradient));
        put("long.png", testing::png8(200, 40, 3, stripes));
        put("c.webp", testing::webp(64, 48, 3, gradient));
        put("broken.png", "not a picture");
        put("sub/d.gif", testing::two_frame_gif());
    }
    // Records each size for the read_bytes checks and dates every file PAST, so no file counts as
    // written while a run went and each valid picture can be stored.
    void put(const std::string& rel, const std::string& bytes) {
        sizes_[rel] = bytes.size();
        ASSERT_TRUE(platform::set_mtime(dir_.write(rel, bytes), PAST).has_value());
    }
    uint64_t size_of(const std::string& rel) { return sizes_[rel]; }
    // The cache key of the path as the scan names it.
    std::string key(const std::string& rel) { return Cache::key(dir_.native(rel)); }

    testing::TempDir dir_;
    std::map<std::string, uint64_t> sizes_;
};

// Each run reuses or reloads the same cache, so its hit and read counts show which pictures were
// decoded again.
TEST_F(SimImagesRun, CacheAnswersUnchangedPictures) {
    Cache cache;
    const Outcome first = run(dir_.path(), cache);
    ASSERT_EQ(first.candidates.size(), 6u);
    EXPECT_EQ(first.total, 6u);
    EXPECT_EQ(first.done, 6u);
    EXPECT_EQ(first.cache_hits, 0u);
    uint64_t all = 0;
    for (const auto& [rel, size] : sizes_) all += size;
    // The sum includes broken.png: a failed decode still counts the bytes it read.
    EXPECT_EQ(first.read_bytes, all);
    // Every picture but the broken one, in candidate order.
    std::vector<std::string> want;
    for (const auto& c : first.candidates)
        if (c != dir_.native("broken.png")) want.push_back(c);
    std::vector<std::string> got;
    for (const auto& im : first.images) got.push_back(im.path);
    EXPECT_EQ(got, want);
    // Five map entries: broken.png leaves none, so it is decoded again on every run.
    EXPECT_EQ(cache.map.size(), 5u);
    EXPECT_EQ(cache.seg.size(), 1u);
    EXPECT_TRUE(cache.seg.count(key("long.png")));
    // Strips are held exactly by the pictures that is_long calls long.
    for (const auto& im : first.images)
        EXPECT_EQ(im.segs.has_value(), is_long(im.width, im.height));

    // A second run, through the saved file, decodes only what failed before.
    const std::string file = dir_ / "data/image-hash-cache.json";
    ASSERT_TRUE(cache.save(file).has_value());
    Cache loaded = Cache::load(file);
    const Outcome second = run(dir_.path(), loaded);
    // Five hits, and only broken.png's bytes are read, since its failure was never cached.
    EXPECT_EQ(second.cache_hits, 5u);
    EXPECT_EQ(second.read_bytes, size_of("broken.png"));
    EXPECT_EQ(second.done, 6u);
    ASSERT_EQ(second.images.size(), first.images.size());
    for (size_t i = 0; i < first.images.size(); ++i)
        EXPECT_TRUE(same(second.images[i], first.images[i]));

    // A long picture whose strips are missing is decoded again, and both entries are written.
    loaded.seg.clear();
    const Outcome third = run(dir_.path(), loaded);
    // With the strips gone long.png misses: four hits, and it is read beside broken.png.
    EXPECT_EQ(third.cache_hits, 4u);
    EXPECT_EQ(third.read_bytes, size_of("broken.png") + size_of("long.png"));
    EXPECT_EQ(loaded.seg.size(), 1u);

    // A changed last-write time decodes again and replaces the entry.
    ASSERT_TRUE(platform::set_mtime(dir_ / "a.png", PAST + 60).has_value());
    const Outcome fourth = run(dir_.path(), loaded);
    // a.png's new mtime no longer matches its entry, so it alone is decoded again and its entry
    // takes the new time.
    EXPECT_EQ(fourth.cache_hits, 4u);
    EXPECT_EQ(fourth.read_bytes, size_of("broken.png") + size_of("a.png"));
    EXPECT_EQ(loaded.map.at(key("a.png")).mtime, PAST + 60);
}

// One thread and four must give the same pictures in the same candidate order and fill equal
// caches.
TEST_F(SimImagesRun, OneOrderAtAnyThreadCount) {
    Cache one_cache, many_cache;
    const Outcome one = run(dir_.path(), one_cache, 1);
    const Outcome many = run(dir_.path(), many_cache, 4);
    ASSERT_EQ(one.images.size(), 5u);
    ASSERT_EQ(many.images.size(), one.images.size());
    for (size_t i = 0; i < one.images.size(); ++i) EXPECT_TRUE(same(one.images[i], many.images[i]));
    EXPECT_EQ(one_cache.map, many_cache.map);
}

TEST_F(SimImagesRun, CancelBeforeTheRun) {
    Cache cache;
    const Outcome r = run(dir_.path(), cache, 0, true);
    EXPECT_TRUE(r.images.empty());
    EXPECT_EQ(r.done, 0u);
    // total still counts all six candidates, while nothing is read, done or stored.
    EXPECT_EQ(r.total, 6u);
    EXPECT_EQ(r.read_bytes, 0u);
    EXPECT_TRUE(cache.map.empty());
}

// A hash is stored unless the picture was last written between the second its run began and
// now: a further write in such a second would keep its key. A time past the present (a clock
// that ran ahead, a date set by hand) is as stable as one in the past.
TEST_F(SimImagesRun, StoredUnlessWrittenWhileTheRunWent) {
    // started is the second the run began. Traced: mtime PAST with started now is stored; mtime
    // equal to started, or after it (PAST against PAST - 5), is not; 4,000,000,000, beyond now, is
    // stored again.
    const int64_t now = dupes::now_seconds();
    struct Case {
        const char* what;
        int64_t mtime;
        int64_t started;  // of the run
        bool stored;
    };
    const Case cases[] = {
        {"before the run", PAST, now, true},
        {"in the run's first second", PAST, PAST, false},
        {"after the run began", PAST, PAST - 5, false},
        {"past the present", 4'000'000'000, now, true},
    };
    const std::string path = dir_.native("a.png");  // as the scan names it, like the key
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(platform::set_mtime(path, c.mtime).has_value());
        dupes::Candidate cand;
        cand.path = cand.native = path;
        cand.size = size_of("a.png");
        // 4,000,000,000 fits in u32, whose maximum is 4,294,967,295, so the cast keeps it.
        cand.mtime = static_cast<uint32_t>(c.mtime);
        Cache cache;
        SharedCache shared{{}, cache, c.started};
        Progress p;
        // Hashing succeeds in every case; only whether the entry is stored differs.
        EXPECT_TRUE(hash_one(cand, p, shared).has_value());
        EXPECT_EQ(cache.map.count(key("a.png")), c.stored ? 1u : 0u);
    }

    // Dated past the present, it is answered from the cache on the next run.
    Cache cache;
    (void)run(dir_.path(), cache);
    const Outcome second = run(dir_.path(), cache);
    EXPECT_EQ(second.cache_hits, 5u);
    EXPECT_EQ(second.read_bytes, size_of("broken.png"));
}

// However many threads decode, the pictures they hold at once stay within one budget, and
// every picture is still hashed: a decode waits for room rather than failing.
TEST(SimImagesBudget, ThreadsShareOneBudget) {
    testing::TempDir dir;
    // Each picture is 400 x 500 x 3 = 600,000 bytes decoded, so the 1,500,000 budget holds two at
    // once but not three.
    for (uint32_t i = 0; i < 8; ++i) {
        // 600,000 bytes decoded each.
        auto px = testing::pixels_of(400, 500, 3, [&](uint32_t x, uint32_t y, uint32_t c) {
            return static_cast<uint8_t>((x * (7 + i) + y * 13 + c * 5) % 251);
        });
        dir.write("p" + std::to_string(i) + ".png", testing::png8(400, 500, 3, px));
    }
    picture::Budget budget(1'500'000);
    auto scanned = scan::scan(dir.path());
    ASSERT_TRUE(scanned.has_value());
    auto cands = candidates(*scanned->state->tree.lock(), 0, {}, 0, {"png"});
    Cache cache;
    Progress p;
    std::vector<Image> images;
    // Four threads would hold up to 2,400,000 bytes if no decode waited for room in the budget.
    tbb::task_arena arena(4);
    arena.execute([&] { images = hash_all(cands, cache, p, budget); });
    EXPECT_EQ(images.size(), 8u);
    // A peak of at least 600,000 shows decodes drew on the budget; used() at zero shows every byte
    // was given back.
    EXPECT_LE(budget.peak(), 1'500'000u);
    EXPECT_GE(budget.peak(), 600'000u);
    EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace qmk::simimages
