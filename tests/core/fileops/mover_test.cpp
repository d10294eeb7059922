#include "core/fileops/mover.hpp"

#include <gtest/gtest.h>

#include "core/fileops/ops.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/host.hpp"
#include "support/jail.hpp"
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
    testing::JailScope jail(dir.path());
    dir.write("file.txt", "x");
    dir.mkdir("src");
    dir.write("exists/a", "x");
    dir.mkdir("interrupted");
    dir.write("interrupted.qmk-moving/only-copy", "x");
    struct Case {
        std::string source;
        std::string target;
        std::string want;  // the message's start
    };
    std::vector<Case> cases = {
        {dir / "missing", dir / "t", "找不到「" + (dir / "missing") + "」："},
        {dir / "file.txt", dir / "t", "只能搬資料夾。"},
        {dir / "src", dir / "exists", "目標「" + (dir / "exists") + "」已經存在。"},
        {dir / "interrupted", dir / "t",
         "「" + (dir / "interrupted.qmk-moving") + "」已經存在（可能是上次搬移中斷時留下的）"},
        {dir / "src", dir / "t", "目標在同一顆磁碟上，搬過去不會多出空間。"},
    };
    // System and program folders, shared program data (only warned about when deleting) too.
    const std::string sys_root = platform::get_env("SystemRoot").value_or("C:\\windows");
    const std::vector<std::string> guarded =
        testing::windows_host() ? std::vector<std::string>{sys_root + "\\system32"}
                                : std::vector<std::string>{"/usr/share", "/var/cache"};
    for (const std::string& g : guarded) {
        auto why = ops::protection_reason(g, ops::protected_roots());
        ASSERT_TRUE(why) << g;
        cases.push_back({g, dir / "t", why->reason + "（系統或程式資料夾不提供搬家）"});
    }
    // A drive of the drive table is judged by the folder it maps to as well.
    struct RestoreVolumes {
        std::optional<std::string> saved = platform::get_env("FERROVANE_VOLUMES");
        ~RestoreVolumes() {
            if (saved) {
                platform::set_env("FERROVANE_VOLUMES", *saved);
            } else {
                platform::unset_env("FERROVANE_VOLUMES");
            }
        }
    } restore;
    if (!testing::windows_host()) {
        platform::set_env("FERROVANE_VOLUMES", "Q=/dev/null@/usr");
        auto why = ops::protection_reason("/usr/share", ops::protected_roots());
        cases.push_back({"Q:\\share", dir / "t", why->reason + "（系統或程式資料夾不提供搬家）"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        Progress p;
        auto r = move_out(c.source, c.target, p, [](uint64_t) { return Hook::Go; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message.substr(0, c.want.size()), c.want);
        EXPECT_EQ(p.phase.load(), 0);
        EXPECT_FALSE(platform::exists(c.target + ".qmk-partial"));
    }
    EXPECT_TRUE(platform::exists(dir / "interrupted.qmk-moving/only-copy"));
}

}  // namespace
}  // namespace qmk::mover
