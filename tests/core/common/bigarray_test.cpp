#include "core/common/bigarray.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/host.hpp"

namespace qmk::bigarray {
namespace {

struct Rec {
    uint64_t a = 7;
    uint32_t b = 0xFFFFFFFF;
    uint32_t c = 0;
    bool operator==(const Rec&) const = default;
};

// What the tree's builders and readers ask of it, as std::vector gives it.
TEST(BigArray, BehavesAsAVector) {
    Array<Rec> a;
    std::vector<Rec> v;
    for (uint32_t i = 0; i < 5000; ++i) {
        a.push_back(Rec{i, i * 3, i});
        v.push_back(Rec{i, i * 3, i});
    }
    EXPECT_TRUE(a == v);
    a.resize(5003);
    v.resize(5003);
    EXPECT_TRUE(a == v);  // new values are value-initialised
    EXPECT_EQ(a.back(), Rec{});
    a.resize(10);
    v.resize(10);
    EXPECT_TRUE(a == v);

    // A value of the array itself pushed while the array grows, a range of it appended.
    Array<uint32_t> x{1, 2, 3};
    while (x.size() != x.capacity()) x.push_back(9);
    x.push_back(x[0]);
    EXPECT_EQ(x.back(), 1u);
    const std::size_t n = x.size();
    x.append(x.begin(), x.end());
    ASSERT_EQ(x.size(), 2 * n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(x[i], x[n + i]);

    Array<uint32_t> copy = x;
    copy[0] = 42;
    EXPECT_EQ(x[0], 1u);
    const uint32_t* storage = copy.data();
    Array<uint32_t> moved = std::move(copy);
    EXPECT_EQ(moved.data(), storage);
    EXPECT_EQ(moved[0], 42u);
    moved = {5, 6};
    EXPECT_TRUE(moved == (std::vector<uint32_t>{5, 6}));
}

TEST(BigArray, Text) {
    Array<char> t;
    t.append(std::string_view("abc"));
    t.append(std::string_view(t));  // from its own bytes
    EXPECT_EQ(std::string_view(t), "abcabc");
    t = std::string("xy");
    EXPECT_TRUE(t == std::string_view("xy"));
    std::string out = "<";
    out += t;
    EXPECT_EQ(out, "<xy");
}

// Pinned, the array grows without moving, so writers may fill committed ranges through data()
// at once; a copy is a plain array, a move keeps the room.
TEST(BigArray, PinnedArrayNeverMoves) {
    Array<Rec> a{Rec{1, 1, 1}, Rec{2, 2, 2}};
    ASSERT_TRUE(a.pin(std::size_t{1} << 32));
    EXPECT_EQ(a.room(), std::size_t{1} << 32);
    EXPECT_TRUE(a == (std::vector<Rec>{Rec{1, 1, 1}, Rec{2, 2, 2}}));
    const Rec* at = a.data();
    for (uint32_t i = 0; i < 200000; ++i) a.push_back(Rec{i, i, i});
    EXPECT_EQ(a.data(), at);
    EXPECT_GE(a.capacity(), a.size());

    // Four writers, each its own range, declared at the end.
    constexpr std::size_t EACH = 300000;
    const std::size_t base = a.size();
    ASSERT_TRUE(a.commit(base + 4 * EACH));
    EXPECT_FALSE(a.commit(a.room() + 1));
    std::vector<std::thread> writers;
    for (std::size_t w = 0; w < 4; ++w)
        writers.emplace_back([&a, base, w] {
            Rec* out = a.data() + base + w * EACH;
            for (std::size_t i = 0; i < EACH; ++i) out[i] = Rec{w, static_cast<uint32_t>(i), 0};
        });
    for (std::thread& t : writers) t.join();
    a.set_size(base + 4 * EACH);
    EXPECT_EQ(a.data(), at);
    EXPECT_EQ(a[base + 2 * EACH + 17], (Rec{2, 17, 0}));
    EXPECT_EQ(a.back(), (Rec{3, EACH - 1, 0}));

    Array<Rec> copy = a;
    EXPECT_EQ(copy.room(), 0u);
    EXPECT_TRUE(copy == a);
    Array<Rec> moved = std::move(a);
    EXPECT_EQ(moved.data(), at);
    EXPECT_GT(moved.room(), 0u);
}

TEST(BigArray, OutgrowingItsRoom) {
    Array<uint64_t> a;
    ASSERT_TRUE(a.pin(1000));
    const std::size_t room = a.room();
    for (uint64_t i = 0; i < room + 500; ++i) a.push_back(i * 11);
    EXPECT_EQ(a.room(), 0u);  // on the heap now
    ASSERT_EQ(a.size(), room + 500);
    for (uint64_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], i * 11);
}

// Bytes this process maps (the figure a limit on its address space holds against); nothing where
// the system does not say.
std::optional<uint64_t> mapped_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    if (!(statm >> pages)) return std::nullopt;
    return pages * 4096;  // the page size of every system that has /proc/self/statm here
}

// Fitted to its values, a room gives back the address space past the large page that holds the
// last of them: the values stay where they are, the array grows on in what it kept and then
// leaves it for the heap whole, and what it kept is given back when the array goes.
TEST(BigArray, FittedRoomGivesBackTheRest) {
    if (testing::windows_host()) GTEST_SKIP() << "a reservation there is given back whole only";
    if (!mapped_bytes()) GTEST_SKIP() << "no count of mapped bytes on this system";
    constexpr uint64_t N = 300000;
    Array<uint64_t> a;
    ASSERT_TRUE(a.pin(std::size_t{1} << 30));  // 8 GiB of room
    for (uint64_t i = 0; i < N; ++i) a.push_back(i * 7);
    const uint64_t* at = a.data();
    const uint64_t pinned = *mapped_bytes();
    a.fit_room();
    EXPECT_EQ(a.data(), at);
    EXPECT_LT(*mapped_bytes() + (uint64_t{7} << 30), pinned);
    const std::size_t kept = a.room();
    EXPECT_GE(kept, N);
    EXPECT_LE(kept * sizeof(uint64_t), N * sizeof(uint64_t) + 2 * Array<char>::LARGE);

    const uint64_t fitted = *mapped_bytes();
    { Array<uint64_t> gone = std::move(a); }
    const uint64_t given_back = fitted - *mapped_bytes();
    EXPECT_GE(given_back, kept * sizeof(uint64_t));
    EXPECT_LE(given_back, kept * sizeof(uint64_t) + Array<char>::LARGE);

    Array<uint64_t> b;
    ASSERT_TRUE(b.pin(std::size_t{1} << 30));
    for (uint64_t i = 0; i < N; ++i) b.push_back(i * 7);
    b.fit_room();
    const std::size_t room = b.room();
    while (b.size() < room) b.push_back(b.size() * 7);
    EXPECT_EQ(b.room(), room);
    b.push_back(b.size() * 7);
    EXPECT_EQ(b.room(), 0u);  // on the heap now
    ASSERT_EQ(b.size(), room + 1);
    for (uint64_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], i * 7);
}

}  // namespace
}  // namespace qmk::bigarray
