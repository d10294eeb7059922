/*
 * Checks that Result and Status stop the process when the wrong side is asked for, and that each
 * Error factory sets its kind, a default code and the message it was given.
 */
#include "platform/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qmk {
namespace {

// The death message carries the error's own text, so a failed value() names what went wrong;
// asking a value for its error stops with a fixed message instead.
TEST(Result, ValueOfAnErrorStopsWithTheErrorsMessage) {
    Result<int> r = Error::not_found("no such folder: /x");
    EXPECT_DEATH((void)r.value(), "no such folder: /x");
    Status s = Error::io("disk gone");
    EXPECT_DEATH(s.value(), "disk gone");
    Result<std::string> ok = std::string("v");
    EXPECT_DEATH((void)ok.error(), "called on a value");
}

TEST(Error, FactoriesSetKindAndDefaultCode) {
    struct Case {
        Error e;
        ErrorKind kind;
        uint32_t code;
    };
    const Case cases[] = {
        {Error::io("a"), ErrorKind::Io, 0},
        {Error::not_found("a"), ErrorKind::NotFound, wincode::FILE_NOT_FOUND},
        {Error::invalid_input("a"), ErrorKind::InvalidInput, wincode::INVALID_PARAMETER},
        {Error::invalid_data("a"), ErrorKind::InvalidData, 0},
        {Error::unsupported("a"), ErrorKind::Unsupported, wincode::NOT_SUPPORTED},
        {Error::cancelled("a"), ErrorKind::Cancelled, 0},
        {Error::not_found("a").with_code(wincode::PATH_NOT_FOUND).with_errno(2),
         ErrorKind::NotFound, wincode::PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.e.kind, c.kind);
        EXPECT_EQ(c.e.code, c.code);
        EXPECT_EQ(c.e.message, "a");
    }
    // with_code replaces the factory's default code and with_errno fills sys_errno, both on one
    // chained Error, while kind and message stay as not_found made them.
    EXPECT_EQ(cases[6].e.sys_errno, 2);
}

}  // namespace
}  // namespace qmk
