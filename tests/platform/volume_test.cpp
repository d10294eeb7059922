/*
 * Checks parsing of the volume table, lookup by drive letter and mapping of drive paths onto mount
 * points, and positioned reads of an image that count from an offset.
 */
#include "platform/volume.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/env.hpp"
#include "support/env_guard.hpp"
#include "support/tempdir.hpp"

namespace qmk::platform {
namespace {

TEST(VolumeTable, ParsesSourcesOffsetsAndMounts) {
    auto t = parse_volume_table(
        "X=/img/a.ntfs@/mnt/x; y=/dev/sdb1 ;Z=/img/disk+1048576@/mnt/z/;"
        "Q=/img/c++.img;x=/other;bad;1=/nope;W=@/mnt/w;V=/img/at@name");
    // Five entries survive: the later x is dropped while the first X stays, and bad, 1 and an
    // empty source before @ are skipped; letters become upper case, and spaces and a mount's
    // trailing slash are trimmed.
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0].letter, 'X');
    EXPECT_EQ(t[0].source, "/img/a.ntfs");
    EXPECT_EQ(t[0].mount, "/mnt/x");
    EXPECT_EQ(t[0].offset, 0u);
    EXPECT_EQ(t[1].letter, 'Y');
    EXPECT_EQ(t[1].source, "/dev/sdb1");
    EXPECT_EQ(t[1].mount, "");
    EXPECT_EQ(t[2].source, "/img/disk");
    EXPECT_EQ(t[2].offset, 1048576u);
    EXPECT_EQ(t[2].mount, "/mnt/z");
    EXPECT_EQ(t[3].source, "/img/c++.img");  // "+" without digits after it is part of the name
    EXPECT_EQ(t[3].offset, 0u);
    EXPECT_EQ(t[4].source, "/img/at@name");  // "@" not followed by an absolute path
    EXPECT_TRUE(parse_volume_table("").empty());
    // Windows paths as source and mount point; a drive root keeps its separator
    auto w = parse_volume_table("T=C:\\t\\vol.img@C:\\t\\mnt\\;U=D:\\u.img@D:\\");
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].source, "C:\\t\\vol.img");
    EXPECT_EQ(w[0].mount, "C:\\t\\mnt");
    EXPECT_EQ(w[1].source, "D:\\u.img");
    EXPECT_EQ(w[1].mount, "D:\\");
}

TEST(VolumeTable, LooksUpLettersAndMapsWindowsPaths) {
    testing::EnvGuard env(VOLUMES_ENV, "X=/img/a.ntfs@/mnt/x;Y=/img/b.ntfs");
    ASSERT_TRUE(find_volume('x'));
    EXPECT_EQ(find_volume('X')->source, "/img/a.ntfs");
    EXPECT_FALSE(find_volume('C'));
    struct Case {
        const char* in;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"X:\\", "/mnt/x"},
        {"x:\\Users\\Me", "/mnt/x/Users/Me"},
        {"X:\\a\\\\b\\", "/mnt/x/a/b"},
        {"X:", "/mnt/x"},
        {"Y:\\a", std::nullopt},  // no mount point
        {"C:\\a", std::nullopt},  // not in the table
        {"\\\\server\\share", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(native_path_for(c.in), c.want);
    }
}

TEST(VolumeFile, PositionedReadsFromTheVolumeStart) {
    testing::TempDir dir;
    std::string content(20000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    auto path = dir.write("img", content);
    // Buffered and unbuffered opening must give the same sizes and bytes.
    for (bool unbuffered : {false, true}) {
        SCOPED_TRACE(unbuffered);
        auto f = VolumeFile::open(path, 4096, unbuffered);
        ASSERT_TRUE(f) << f.error().message;
        // The size counts from the offset: 20000 - 4096 = 15904 bytes.
        EXPECT_EQ(f->size(), 20000u - 4096);
        AlignedBuffer buf(4096);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.data()) % 4096, 0u);
        // The offset is added, so this reads file byte 8192, whose value 8192 * 7 = 57344 wraps to
        // 0 as a byte.
        auto n = f->read_at(4096, buf.span());
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(*n, 4096u);
        EXPECT_EQ(buf.data()[0], std::byte(static_cast<uint8_t>(8192 * 7)));
        // 16384 + 4096 = 20480 lies past the 20000-byte file, so the read gives 0 bytes rather
        // than an error.
        auto end = f->read_at(16384, buf.span());
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, 0u);
    }
}

TEST(VolumeFile, RefusesWhatIsNoVolume) {
    testing::TempDir dir;
    // A missing file is both of kind not found and code 2; a folder is refused with code 87.
    auto missing = VolumeFile::open(dir / "missing", 0, true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, 2u);
    EXPECT_TRUE(missing.error().is_not_found());
    auto folder = VolumeFile::open(dir.path(), 0, true);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, 87u);
}

}  // namespace
}  // namespace qmk::platform
