#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qmk::platform {
namespace {

TEST(ErrorCodes, ErrnoMapsToWindowsCodes) {
    struct Case {
        int err;
        bool parent_missing;
        uint32_t code;
    };
    const Case cases[] = {
        {ENOENT, false, 2},    {ENOENT, true, 3},    {EACCES, false, 5},
        {EPERM, false, 5},     {EBUSY, false, 32},   {ETXTBSY, false, 32},
        {ENOSPC, false, 112},  {EROFS, false, 19},   {ENAMETOOLONG, false, 206},
        {ENOTDIR, false, 267}, {EEXIST, false, 183}, {ENOTEMPTY, false, 145},
        {EXDEV, false, 17},    {EIO, false, 1117},   {EINVAL, false, 87},
        {EISDIR, false, 5},    {ELOOP, false, 0},
#ifdef EDQUOT  // the Windows C runtime has no quota error
        {EDQUOT, false, 112},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(win_code_from_errno(c.err, c.parent_missing), c.code);
    }
}

TEST(ErrorCodes, NotFoundIsKeptApartFromFailure) {
    Error missing = error_from_errno(ENOENT, "/x");
    Error denied = error_from_errno(EACCES, "/x");
    EXPECT_TRUE(missing.is_not_found());
    EXPECT_FALSE(denied.is_not_found());
    EXPECT_EQ(denied.sys_errno, EACCES);
    EXPECT_NE(denied.message.find("/x"), std::string::npos);
}

TEST(ResultType, HoldsValueOrError) {
    Result<int> ok = 5;
    Result<int> bad = Error::invalid_data("broken");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 5);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(bad.value_or(7), 7);
    Status s = unexpected(Error::not_found("gone"));
    EXPECT_FALSE(s);
    EXPECT_TRUE(s.error().is_not_found());
}

}  // namespace
}  // namespace qmk::platform
