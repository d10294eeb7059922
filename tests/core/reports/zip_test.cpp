/*
 * Tests the CRC-32 routines and the stored zip writer. The CRC tests check known vectors,
 * continuing a CRC over pieces, and that every thread gets the same table. The writer tests read
 * archives back with the test zip reader and check the directory offset and the first local header
 * byte for byte. They also check that zip_size refuses sizes and counts the format's 32-bit and
 * 16-bit fields cannot hold, and, when unzip is installed, round-trip random archives through it.
 */
#include "core/reports/zip.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/files.hpp"
#include "support/zip_reader.hpp"

namespace qmk::zip {
namespace {

using testing_support::read_zip;
using testing_support::ZipListing;

TEST(Crc32, KnownVectors) {
    struct Case {
        std::string_view data;
        uint32_t crc;
    };
    const Case cases[] = {
        {"", 0},
        {"a", 0xE8B7BE43},
        {"123456789", 0xCBF43926},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.data));
        EXPECT_EQ(crc32(c.data), c.crc);
    }
    // Continuing over pieces gives the CRC of the whole.
    EXPECT_EQ(crc32_update(crc32("12345"), "6789"), 0xCBF43926u);
}

// Eight threads call crc32_table at once and must all get the same address, so the table is one
// shared object. Two entries are then compared to fixed values.
TEST(Crc32, TableIsTheSameFromManyThreads) {
    std::vector<const std::array<uint32_t, 256>*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &crc32_table(); });
    }
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(crc32_table()[1], 0x77073096u);
    EXPECT_EQ(crc32_table()[255], 0x2D02EF8Du);
}

TEST(WriteZip, LayoutMatchesTheCentralDirectory) {
    std::vector<Entry> entries = {
        {"a.txt", "hello"}, {"dir/b.bin", std::string(3, '\0')}, {"empty", ""}};
    auto zip = write_zip(entries);
    ASSERT_TRUE(zip);
    auto listing = read_zip(*zip);
    ASSERT_TRUE(listing.ok) << listing.problem;
    ASSERT_EQ(listing.entries.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].name);
        EXPECT_EQ(listing.entries[i].name, entries[i].name);
        EXPECT_EQ(listing.entries[i].data, entries[i].data);
        EXPECT_EQ(listing.entries[i].crc, crc32(entries[i].data));
    }
    // The end record's directory offset is where the last entry's data ended.
    EXPECT_EQ(listing.central_offset, 3 * 30u + 5 + 5 + 9 + 3 + 5 + 0);
    // Local header of the first entry, byte for byte.
    const std::string head(
        "PK\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00\x21\x00"
        "\x86\xA6\x10\x36\x05\x00\x00\x00\x05\x00\x00\x00\x05\x00\x00\x00"
        "a.txthello",
        40);
    EXPECT_EQ(zip->substr(0, head.size()), head);
}

// zip_size takes (name length, data length) pairs and fails with a non-empty message when the data
// total or the directory offset passes 4 GiB, when a name passes a 16-bit length, or when the
// entry count does. Headers count too: one entry of 4 GiB minus 40 bytes with a 5-byte name fails,
// while 4 GiB minus 200 fits.
TEST(WriteZip, RefusesWhatTheFieldsCannotHold) {
    const uint64_t gib4 = 0x100000000ull;
    struct Case {
        std::string what;
        std::vector<std::pair<uint64_t, uint64_t>> sizes;
        bool ok;
    };
    const Case cases[] = {
        {"small", {{5, 100}, {7, 200}}, true},
        {"one entry of 4 GiB", {{5, gib4}}, false},
        {"two entries that together pass 4 GiB", {{5, gib4 / 2}, {5, gib4 / 2}}, false},
        {"data fits but the directory offset passes 4 GiB", {{5, gib4 - 40}}, false},
        {"largest archive that fits", {{5, gib4 - 200}}, true},
        {"name too long", {{70000, 1}}, false},
        {"too many entries", std::vector<std::pair<uint64_t, uint64_t>>(70000, {1, 0}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = zip_size(c.sizes);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!r) {
            EXPECT_FALSE(r.error().message.empty());
        }
    }
    // The single 4 GiB entry must name that limit in its message.
    auto r = zip_size({{5, gib4}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("4 GiB"), std::string::npos);
}

// Random archives written by write_zip must be read back unchanged by Info-ZIP's unzip.
TEST(WriteZip, RoundTripThroughUnzip) {
    if (std::system("command -v unzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "unzip missing";
    namespace fs = std::filesystem;
    const fs::path dir =
        fs::temp_directory_path() / ("zip_rt_" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    // A fixed seed makes the 20 rounds the same on every run. Names reuse three folders, so
    // several entries share one, and roughly one entry in four is empty.
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::vector<Entry> entries;
        const int n = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) {
            Entry e;
            e.name = "d" + std::to_string(rng() % 3) + "/f" + std::to_string(i) + ".bin";
            const size_t len = (rng() % 4 == 0) ? 0 : rng() % 5000;
            for (size_t j = 0; j < len; ++j) e.data.push_back(static_cast<char>(rng()));
            entries.push_back(std::move(e));
        }
        auto zip = write_zip(entries);
        ASSERT_TRUE(zip);
        const fs::path archive = dir / "a.zip";
        const fs::path out = dir / ("out" + std::to_string(round));
        std::ofstream(archive, std::ios::binary) << *zip;
        // The first unzip extracts into a new folder each round and the second tests the archive.
        // Both must succeed for system to return 0, and paths are single-quoted for the shell.
        const std::string cmd = "unzip -qq -o '" + archive.string() + "' -d '" + out.string() +
                                "' >/dev/null 2>&1 && unzip -tqq '" + archive.string() +
                                "' >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        for (const auto& e : entries) {
            EXPECT_EQ(testing::slurp((out / e.name).string()), e.data) << e.name;
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qmk::zip
