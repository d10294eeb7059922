// Picture hashing against what only a POSIX file system holds: FIFOs, sparse giants, names that
// differ only in case, names that are not UTF-8, and a limit on open files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/duplicates/simimages.hpp"
#include "core/walk/scan.hpp"
#include "core/walk/sys.hpp"
#include "platform/fs.hpp"
#include "support/few_descriptors.hpp"
#include "support/files.hpp"
#include "support/pictures.hpp"
#include "support/tempdir.hpp"

namespace qmk::simimages {
namespace {

using testing::PAST;

std::vector<Image> hash_folder(const std::string& root, Cache& cache, Progress& p) {
    auto scanned = scan::scan(root);
    EXPECT_TRUE(scanned.has_value());
    auto guard = scanned->state->tree.lock();
    return hash_all(candidates(*guard, 0, {}, 0, {"png", "jpg", "webp"}), cache, p);
}

std::vector<uint8_t> noise(uint32_t n, uint32_t seed) {
    return testing::pixels_of(n, n, 3, [&](uint32_t x, uint32_t y, uint32_t c) {
        return static_cast<uint8_t>((x * 131 + y * 71 + c * 29) * seed >> 3);
    });
}

TEST(SimImagesPosix, FifoNamedLikeAPictureIsNeverOpened) {
    testing::TempDir dir;
    const std::string fifo = dir / "stream.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // No writer ever comes: opening it for reading would wait for ever.
    auto r = decode(fifo);
    ASSERT_FALSE(r.has_value());

    platform::set_mtime(dir.write("real.png", testing::png8(16, 16, 3, noise(16, 3))), PAST)
        .value();
    Cache cache;
    Progress p;
    const auto images = hash_folder(dir.path(), cache, p);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].path, dir / "real.png");
    EXPECT_EQ(p.done.load(), p.total.load());
}

TEST(SimImagesPosix, GiantFilesAreNotReadWhole) {
    testing::TempDir dir;
    const uint64_t giant = 3ull << 30;
    auto sparse = [&](const std::string& name, const std::string& head) {
        const std::string path = dir.write(name, head);
        EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(giant)), 0);
        return path;
    };
    // A small picture at the start of 3 GiB: decoded from what the decoder reads.
    const std::string png = sparse("a.png", testing::png8(32, 32, 3, noise(32, 5)));
    // A WebP that size is refused before anything is read; zeros after a JPEG marker fail.
    const std::string webp = sparse("b.webp", testing::webp(32, 32, 3, noise(32, 7)));
    const std::string jpg = sparse("c.jpg", "\xFF\xD8\xFF");
    const uint64_t peak_before = sys::memory().peak_working_set;
    auto a = decode(png);
    ASSERT_TRUE(a.has_value()) << a.error().message;
    EXPECT_EQ(a->width(), 32u);
    EXPECT_FALSE(decode(webp).has_value());
    EXPECT_FALSE(decode(jpg).has_value());
    EXPECT_LT(sys::memory().peak_working_set, peak_before + (256ull << 20));
}

TEST(SimImagesPosix, NamesDifferingInCaseKeepTheirOwnEntries) {
    testing::TempDir dir;
    platform::set_mtime(dir.write("IMG.png", testing::png8(24, 24, 3, noise(24, 3))), PAST).value();
    platform::set_mtime(dir.write("img.png", testing::png8(24, 24, 3, noise(24, 11))), PAST)
        .value();
    Cache cache;
    Progress first;
    const auto one = hash_folder(dir.path(), cache, first);
    ASSERT_EQ(one.size(), 2u);
    ASSERT_NE(one[0].hash, one[1].hash);
    EXPECT_EQ(cache.map.size(), 2u);
    // The second run answers each file with its own hash.
    Progress second;
    const auto two = hash_folder(dir.path(), cache, second);
    EXPECT_EQ(second.cache_hits.load(), 2u);
    ASSERT_EQ(two.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(two[i].path, one[i].path);
        EXPECT_EQ(two[i].hash, one[i].hash);
    }
}

TEST(SimImagesPosix, NamesShownWithReplacementsBypassTheCache) {
    // Two names that both read "x\uFFFD.png": their display paths are equal.
    testing::TempDir dir;
    platform::set_mtime(dir.write("x\xFF.png", testing::png8(8, 8, 3, noise(8, 3))), PAST).value();
    platform::set_mtime(dir.write("x\xFE.png", testing::png8(8, 8, 3, noise(8, 9))), PAST).value();
    Cache cache;
    Progress p;
    const auto images = hash_folder(dir.path(), cache, p);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].path, images[1].path);
    EXPECT_NE(images[0].hash, images[1].hash);
    EXPECT_TRUE(cache.map.empty());
}

// With one descriptor to spare and eight workers, most pictures cannot be opened while the
// others are: each is opened again once the workers are done, and the run gives every picture
// it gives without a limit. With none to spare no picture can be read, and the run says so.
TEST(SimImagesPosix, FewDescriptorsGiveEveryPictureOrSaySo) {
    testing::TempDir dir;
    for (uint32_t i = 0; i < 60; ++i) {
        const std::string p =
            dir.write("p" + std::to_string(i) + ".png", testing::png8(48, 48, 3, noise(48, 3 + i)));
        ASSERT_TRUE(platform::set_mtime(p, PAST).has_value());
    }
    EXPECT_TRUE(testing::rerun_self({}, "SimImagesFewDescriptorsChild.Hash",
                                    testing::FEW_DESCRIPTORS_ENV, dir.path()));
}

TEST(SimImagesFewDescriptorsChild, Hash) {
    const auto dir = testing::child_folder(testing::FEW_DESCRIPTORS_ENV);
    if (!dir) GTEST_SKIP() << "run by SimImagesPosix.FewDescriptorsGiveEveryPictureOrSaySo";
    auto scanned = scan::scan(*dir);
    ASSERT_TRUE(scanned.has_value());
    auto guard = scanned->state->tree.lock();
    const auto cands = candidates(*guard, 0, {}, 0, {"png"});
    auto hash = [&] {
        Cache cache;
        Progress p;
        testing::SearchAnswer<std::vector<std::pair<std::string, HashPair>>> a;
        for (const Image& im :
             testing::on_search_threads([&] { return hash_all(cands, cache, p); }))
            a.found.emplace_back(im.path, im.hash);
        a.short_of = p.short_of.load();
        return a;
    };
    const auto whole = hash();
    ASSERT_EQ(whole.found.size(), 60u);
    testing::expect_whole_or_short_of_descriptors(hash, whole.found, 1, 0);
}

}  // namespace
}  // namespace qmk::simimages
