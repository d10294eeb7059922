#include "platform/userdirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/env.hpp"
#include "support/tempdir.hpp"

namespace qmk::platform {
namespace {

TEST(UserDirs, PrivateTempFolderIsFreshAndClosed) {
    qmk::testing::TempDir tmp;
    const auto saved = get_env("TMPDIR");
    set_env("TMPDIR", tmp.path());
    auto a = make_private_temp_dir("ferrovane-data-");
    auto b = make_private_temp_dir("ferrovane-data-");
    if (saved)
        set_env("TMPDIR", *saved);
    else
        unset_env("TMPDIR");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->rfind(tmp.path() + "/ferrovane-data-", 0), 0u);
    struct stat st;
    ASSERT_EQ(::stat(a->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(UserDirs, AccountHomeIsAbsolute) {
    auto home = account_home();
    ASSERT_TRUE(home);
    EXPECT_EQ(home->front(), '/');
}

}  // namespace
}  // namespace qmk::platform
