// Real photographs: copies of one photo made by ImageMagick (resized, recompressed, converted,
// brighter) group together; a crop, a mirror image and other photos stay out.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/duplicates/simimages.hpp"
#include "core/walk/scan.hpp"
#include "platform/fs.hpp"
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

}  // namespace
}  // namespace qmk::simimages
