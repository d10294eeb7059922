#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/host.hpp"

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

// How an OS error reads: the system's message for the number the system gave, followed by that
// number; never a number of another system beside it, never a code 0. On POSIX the number is the
// errno (the Windows code is only its translation); on Windows it is the Windows code.
TEST(ErrorText, TheSystemsMessageWithItsOwnNumber) {
    Error retold = error_from_errno(EACCES, "/x");
    retold.message = "沒有權限寫入「/x」";  // a caller's own sentence: the numbers still tell
    struct Case {
        const char* what;
        Error error;
        std::string posix;      // the whole text
        uint32_t windows_code;  // the number shown on Windows; 0: the C runtime's text alone
    };
    const Case cases[] = {
        {"mapped to another number", error_from_errno(EPERM, "/x"),
         "Operation not permitted (os error 1)", wincode::ACCESS_DENIED},
        {"disk full", error_from_errno(ENOSPC), "No space left on device (os error 28)",
         wincode::DISK_FULL},
        {"parent missing", error_from_errno(ENOENT, "/x/y", true),
         "No such file or directory (os error 2)", wincode::PATH_NOT_FOUND},
        {"no Windows code", error_from_errno(ENXIO, "/x/pipe"),
         "No such device or address (os error 6)", 0},
        {"message replaced", retold, "Permission denied (os error 13)", wincode::ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = os_error_text(c.error);
        if (!testing::windows_host()) {
            EXPECT_EQ(text, c.posix);
        } else if (c.windows_code != 0) {
            const std::string tail = " (os error " + std::to_string(c.windows_code) + ")";
            ASSERT_GT(text.size(), tail.size());
            EXPECT_TRUE(text.ends_with(tail)) << text;
            EXPECT_EQ(text.find(errno_text(c.error.sys_errno)), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, errno_text(c.error.sys_errno));
        }
    }
    // The error's own message carries the same text after its context.
    const Error denied = error_from_errno(EPERM, "/x");
    EXPECT_EQ(denied.message, "/x: " + os_error_text(denied));
    // Errors this program tells in its own words keep them, whatever numbers they carry.
    EXPECT_EQ(os_error_text(Error::io("something odd").with_code(5).with_errno(EACCES)),
              "something odd");
    EXPECT_EQ(os_error_text(Error::not_found("gone")), "gone");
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
