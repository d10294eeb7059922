/*
 * Checks that private temporary folders are made fresh under TMPDIR with access for the owner
 * alone, and that the account's home is an absolute path.
 */
#include "platform/userdirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/env.hpp"
#include "support/env_guard.hpp"
#include "support/tempdir.hpp"

namespace qmk::platform {
namespace {

TEST(UserDirs, PrivateTempFolderIsFreshAndClosed) {
    qmk::testing::TempDir tmp;
    // The guard sets TMPDIR only while the lambda makes both folders and restores it before the
    // checks run.
    auto made = [&] {
        qmk::testing::EnvGuard env("TMPDIR", tmp.path());
        auto first = make_private_temp_dir("ferrovane-data-");
        return std::make_pair(std::move(first), make_private_temp_dir("ferrovane-data-"));
    }();
    const auto& a = made.first;
    const auto& b = made.second;
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->rfind(tmp.path() + "/ferrovane-data-", 0), 0u);
    struct stat st;
    ASSERT_EQ(::stat(a->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the owner may read, write or enter.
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
