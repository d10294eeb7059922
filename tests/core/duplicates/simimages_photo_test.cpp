// Real photographs: copies of one photo made by ImageMagick (resized, recompressed, converted,
// brighter) group together; a crop, a mirror image and other photos stay out.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/duplicates/simimages.hpp"
#include "core/walk/scan.hpp"
#include "platform/fs.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"

namespace qmk::simimages {
namespace {

// A portrait photograph shipped by Debian's python-matplotlib-data (scripts/deps.sh).
constexpr const char* PHOTO = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
constexpr const char* CONVERT = "/usr/bin/convert";

// Measured with this photo scaled to 240 pixels wide: the copies lie 0 to 5 bits from it (the
// half-size JPEG 5), the crop 68, the mirror image 27, the other photos 63 and 74 (ImageMagick's
// built-in rose and granite). The default threshold of 4 would leave the half-size copy out.
constexpr uint32_t THRESHOLD = 10;

TEST(SimImagesPhotos, CopiesOfOnePhotoGroupTogether) {
    if (testing::windows_host()) GTEST_SKIP() << "ImageMagick and the Debian photo are Linux's";
    ASSERT_TRUE(platform::exists(PHOTO)) << PHOTO << " missing: run scripts/deps.sh test";
    testing::TempDir dir;
    auto convert = [&](std::vector<std::string> args) {
        args.insert(args.begin(), CONVERT);
        const auto r = testing::run_process(args);
        ASSERT_EQ(r.code, 0) << r.err;
    };
    // One ImageMagick run per source: every copy is written from the scaled photo.
    auto from_base = [&](std::vector<std::string> ops, const std::string& name) {
        std::vector<std::string> part = {"(", "+clone"};
        part.insert(part.end(), ops.begin(), ops.end());
        part.insert(part.end(), {"-write", dir / name, "+delete", ")"});
        return part;
    };
    std::vector<std::string> args = {PHOTO, "-resize", "240x", "-write", dir / "base.png"};
    for (const auto& part :
         {from_base({"-resize", "50%"}, "half.jpg"), from_base({}, "copy.webp"),
          from_base({}, "copy.bmp"), from_base({"+dither", "-colors", "64"}, "copy.gif"),
          from_base({"-modulate", "110"}, "brighter.png"),
          from_base({"-gravity", "northwest", "-crop", "70%x70%+0+0", "+repage"}, "crop.png"),
          from_base({"-flop"}, "mirror.png")})
        args.insert(args.end(), part.begin(), part.end());
    args.insert(args.end(), {"-quality", "35", dir / "low.jpg"});
    convert(args);
    convert({"rose:", "-resize", "240x", "-write", dir / "rose.png", "+delete",
             "granite:", "-resize", "240x", dir / "granite.png"});

    auto scanned = scan::scan(dir.path());
    ASSERT_TRUE(scanned.has_value());
    auto tree = scanned->state->tree.lock();
    Cache cache;
    Progress p;
    const std::vector<Image> images =
        hash_all(candidates(*tree, 0, {}, 0, {"png", "jpg", "webp", "bmp", "gif"}), cache, p);
    ASSERT_EQ(images.size(), 11u);

    const auto groups = group(images, THRESHOLD, {});
    ASSERT_EQ(groups.size(), 1u);
    std::set<std::string> names;
    for (uint32_t i : groups[0]) names.insert(images[i].path.substr(dir.path().size() + 1));
    EXPECT_EQ(names, (std::set<std::string>{"base.png", "half.jpg", "low.jpg", "copy.webp",
                                            "copy.bmp", "copy.gif", "brighter.png"}));
    // The largest picture leads: one of the full-size copies, the largest file first.
    EXPECT_EQ(images[groups[0][0]].path, dir / "copy.bmp");
}

// The photo with a comment holding FF C4 (what reads like a table of 16 x 255 codes) and a run
// of FF bytes, as EXIF, ICC and XMP blocks may: a real photo, which decodes and groups with its
// copy.
TEST(SimImagesPhotos, FFC4InACommentIsNoTable) {
    ASSERT_TRUE(platform::exists(PHOTO)) << PHOTO << " missing: run scripts/deps.sh test";
    const std::string photo = testing::slurp(PHOTO);
    ASSERT_EQ(photo.substr(0, 2), "\xFF\xD8");
    std::string body = std::string("written by \xFF\xC4\x00\x13\x00", 16) + std::string(16, '\xFF');
    body += std::string(300, '\xFF');
    const size_t len = body.size() + 2;
    const std::string comment = std::string("\xFF\xFE") + static_cast<char>(len >> 8) +
                                static_cast<char>(len & 0xFF) + body;
    testing::TempDir dir;
    const std::string commented =
        dir.write("commented.jpg", photo.substr(0, 2) + comment + photo.substr(2));
    dir.write("copy.jpg", photo);

    const auto pic = decode(commented);
    ASSERT_TRUE(pic.has_value()) << pic.error().message;
    auto scanned = scan::scan(dir.path());
    ASSERT_TRUE(scanned.has_value());
    auto tree = scanned->state->tree.lock();
    Cache cache;
    Progress p;
    const std::vector<Image> images = hash_all(candidates(*tree, 0, {}, 0, {"jpg"}), cache, p);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].hash, images[1].hash);
    const auto groups = group(images, 4, {});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].size(), 2u);
}

}  // namespace
}  // namespace qmk::simimages
