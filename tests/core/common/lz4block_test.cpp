#include "core/common/lz4block.hpp"

#include <gtest/gtest.h>

#include "core/common/le.hpp"

namespace qmk::lz4block {
namespace {

std::string framed(std::string_view data) {
    std::string out;
    EXPECT_TRUE(append(out, data));
    return out;
}

TEST(Lz4Block, RoundTripAndTheBoundsOfTheStatedLength) {
    const std::string data = std::string(5000, 'a') + "tail";
    const std::string f = framed(data);
    auto back = decode(f);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, data);
    EXPECT_EQ(*decode(framed("")), "");

    // A stated length past what the block could expand to, or past the caller's cap, is
    // refused before anything is allocated.
    std::string huge = f;
    huge.replace(0, 4, "\xFF\xFF\xFF\x7E", 4);
    EXPECT_EQ(decode(huge).error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(decode(f, {100, false}).error().kind, ErrorKind::InvalidData);

    // A block that decodes to less than stated: refused, or kept as far as it goes.
    std::string longer;
    le::put32(longer, static_cast<uint32_t>(data.size() + 100));
    longer += f.substr(4);
    EXPECT_EQ(decode(longer).error().kind, ErrorKind::Other);
    auto kept = decode(longer, {MAX_DATA, true});
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, data);

    // Cut at every length: an error, never a crash or more bytes than stated.
    for (size_t n = 0; n < f.size(); ++n) {
        auto cut = decode(std::string_view(f).substr(0, n));
        EXPECT_FALSE(cut) << n;
    }
}

}  // namespace
}  // namespace qmk::lz4block
