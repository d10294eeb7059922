#include "core/fileops/mover.hpp"

#include <gtest/gtest.h>

#include "support/host.hpp"
#include "support/tempdir.hpp"

namespace qmk::mover {
namespace {

using testing::TempDir;

TEST(MoverNames, SuffixNamesTheFolderItselfNeverANameInside) {
    struct Case {
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"D:\\data", "D:\\data.qmk-partial"},
        {"D:\\data\\", "D:\\data.qmk-partial"},
        {"D:\\data\\.", "D:\\data.qmk-partial"},
        {"D:\\data\\.\\\\", "D:\\data.qmk-partial"},
        {"D:/data/", "D:/data.qmk-partial"},
        {"/srv/data", "/srv/data.qmk-partial"},
        {"/srv/data/", "/srv/data.qmk-partial"},
        {"/srv/data/./.", "/srv/data.qmk-partial"},
        {"/srv/data.", "/srv/data..qmk-partial"},
        {"/srv/a\\", "/srv/a\\.qmk-partial"},  // "\" is a name byte on POSIX
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(with_suffix(c.path, ".qmk-partial"), c.want);
    }
}

TEST(MoverNames, CopyFailedText) {
    EXPECT_EQ(copy_failed_text("a/b.txt", Error::io("磁碟已滿")), "複製「a/b.txt」失敗：磁碟已滿");
}

// What the check refuses before anything is touched.
TEST(MoverCheck, RefusesWhatCannotBeMoved) {
    TempDir dir;
    dir.write("file.txt", "x");
    dir.mkdir("src");
    dir.write("exists/a", "x");
    struct Case {
        std::string source;
        std::string target;
        std::string want;  // the message's start
    };
    const Case cases[] = {
        {dir / "missing", dir / "t", "找不到「" + (dir / "missing") + "」："},
        {dir / "file.txt", dir / "t", "只能搬資料夾。"},
        {dir / "src", dir / "exists", "目標「" + (dir / "exists") + "」已經存在。"},
        {dir / "src", dir / "t", "目標在同一顆磁碟上，搬過去不會多出空間。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        Progress p;
        auto r = move_out(c.source, c.target, p, [](uint64_t) { return Hook::Go; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message.substr(0, c.want.size()), c.want);
        EXPECT_EQ(p.phase.load(), 0);
    }
}

}  // namespace
}  // namespace qmk::mover
