/*
 * Tests the hash cache's stored form and its lookups: entries keyed by path, size, modification
 * time and kind, each holding a 32-byte digest. An encoded file is a 4-byte stated length followed
 * by one LZ4 block of the record stream. Two helpers undo and redo that framing with the LZ4
 * library directly, so tests can inspect the raw records and forge files whose stated length does
 * not match the block. Damaged, missing or special files must load as empty, or as the complete
 * records before a cut.
 */
#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/duplicates/dupes.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/env_guard.hpp"
#include "support/tempdir.hpp"

namespace qmk::dupes {
namespace {

Digest digest_of(uint8_t b) {
    Digest d;
    d.fill(b);
    return d;
}

// Two entries share path, size and time and differ only in kind, so kind must be part of the key;
// the non-ASCII path and the all-bits-set time check that text and the full 32-bit range survive
// encoding.
HashCache sample() {
    HashCache c;
    c.insert(HashKey{"c:\\data\\photo.jpg", 123456, 1'700'000'000, 0}, digest_of(1));
    c.insert(HashKey{"c:\\data\\photo.jpg", 123456, 1'700'000'000, 1}, digest_of(2));
    c.insert(HashKey{"/srv/Ünïcode/名前.bin", 1, 0xFFFFFFFF, 0}, digest_of(3));
    c.insert(HashKey{"", 0, 0, 7}, digest_of(4));  // any kind value is kept
    return c;
}

// Reads the stated length in host byte order and decompresses the rest into exactly that many
// bytes; a block that yields fewer bytes fails the EXPECT.
std::string stream_of(const std::string& file) {
    uint32_t len;
    std::memcpy(&len, file.data(), 4);
    std::string out(len, '\0');
    int n = LZ4_decompress_safe(file.data() + 4, out.data(), static_cast<int>(file.size() - 4),
                                static_cast<int>(len));
    EXPECT_EQ(n, static_cast<int>(len));
    return out;
}

// Compresses the stream into a fresh block but writes the given stated length, which need not
// match, so a case can claim more or less than the block holds.
std::string file_of(const std::string& stream, uint32_t stated) {
    std::string out(4 + static_cast<size_t>(LZ4_compressBound(static_cast<int>(stream.size()))),
                    '\0');
    int n = LZ4_compress_default(stream.data(), out.data() + 4, static_cast<int>(stream.size()),
                                 static_cast<int>(out.size() - 4));
    out.resize(4 + static_cast<size_t>(n));
    std::memcpy(out.data(), &stated, 4);
    return out;
}

TEST(HashCache, SavesAndLoadsEveryEntryCreatingTheFolder) {
    testing::TempDir dir;
    const std::string path = dir / "new/deeper/hash-cache.bin";
    HashCache c = sample();
    ASSERT_TRUE(c.save(path).has_value());
    HashCache back = HashCache::load(path);
    EXPECT_EQ(back.len(), 4u);
    // The lookup uses another case than the insert: the drive-letter path must match regardless of
    // case.
    EXPECT_EQ(back.get("C:\\Data\\Photo.JPG", 123456, 1'700'000'000, 0), digest_of(1));
    EXPECT_EQ(back.get("C:\\Data\\Photo.JPG", 123456, 1'700'000'000, 1), digest_of(2));
    EXPECT_EQ(back.get("/srv/Ünïcode/名前.bin", 1, 0xFFFFFFFF, 0), digest_of(3));
    EXPECT_EQ(back.get("", 0, 0, 7), digest_of(4));
}

TEST(HashCache, RecordLayoutIsExact) {
    HashCache c;
    c.insert(HashKey{"/a", 0x0102030405060708ull, 0x0A0B0C0D, 1}, digest_of(0xEE));
    auto file = c.encode();
    ASSERT_TRUE(file.has_value());
    // One record: path length 2 as four bytes, the path, then size as eight bytes and time as
    // four, both least significant byte first, then the kind byte; 19 bytes, and with the 32-byte
    // digest 51 in all.
    std::string want("\x02\x00\x00\x00/a\x08\x07\x06\x05\x04\x03\x02\x01\x0D\x0C\x0B\x0A\x01", 19);
    want += std::string(32, '\xEE');
    EXPECT_EQ(stream_of(*file), want);
}

TEST(HashCache, EmptyCacheIsALengthOfZeroAndAnEmptyBlock) {
    auto file = HashCache{}.encode();
    ASSERT_TRUE(file.has_value());
    ASSERT_GE(file->size(), 5u);
    EXPECT_EQ(file->substr(0, 4), std::string(4, '\0'));
    // The expected tail is whatever LZ4 itself emits for zero input bytes, so the test does not
    // depend on that block's exact bytes.
    char empty_block[16];
    EXPECT_EQ(file->substr(4), std::string(empty_block, static_cast<size_t>(LZ4_compress_default(
                                                            "", empty_block, 0, 16))));
    EXPECT_EQ(HashCache::decode(*file).len(), 0u);
}

TEST(HashCache, DamageReadsAsEmptyOrAsTheCompleteRecordsBeforeACut) {
    testing::TempDir dir;
    auto file = sample().encode();
    ASSERT_TRUE(file.has_value());
    const std::string stream = stream_of(*file);

    struct Case {
        const char* name;
        std::string bytes;
        size_t len;
    } cases[] = {
        {"nothing", "", 0},
        {"three bytes", "\x10\x00\x00", 0},
        {"not lz4", std::string("\x40\x00\x00\x00", 4) + std::string(30, '\xFF'), 0},
        // A stated length far beyond what the block could hold is refused before allocating.
        {"huge stated length", std::string("\xFF\xFF\xFF\xFF", 4) + file->substr(4), 0},
        {"record length beyond the stream",
         file_of(std::string("\xFF\xFF\xFF\x7F", 4) + std::string(60, 'x'), 64), 0},
        // The first record complete, the next cut inside its digest.
        {"cut stream",
         file_of(stream.substr(0, stream.size() - 10), static_cast<uint32_t>(stream.size() - 10)),
         3},
        // A block that decodes to less than stated: taken as far as it goes.
        {"short block", file_of(stream, static_cast<uint32_t>(stream.size() + 100)), 4},
    };
    // Each case is checked twice, decoded from memory and loaded from a written file, so both
    // routes must read damage the same way.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HashCache::decode(c.bytes).len(), c.len);
        std::string p = dir / "cache.bin";
        ASSERT_TRUE(platform::write_file(p, c.bytes).has_value());
        EXPECT_EQ(HashCache::load(p).len(), c.len);
    }
    // Cut at every length: never a crash, never more entries than saved.
    for (size_t n = 0; n < file->size(); ++n)
        EXPECT_LE(HashCache::decode(std::string_view(*file).substr(0, n)).len(), 4u);
}

TEST(HashCache, MissingUnreadableOrSpecialFilesLoadEmpty) {
    testing::TempDir dir;
    EXPECT_EQ(HashCache::load(dir / "missing").len(), 0u);
    EXPECT_EQ(HashCache::load(dir.path()).len(), 0u);
    // A directory and an endless device must also load as empty.
    EXPECT_EQ(HashCache::load("/dev/zero").len(), 0u);
}

TEST(HashCache, InsertReplacesAndRetainFilters) {
    HashCache c = sample();
    // Inserting an existing key replaces its digest without adding an entry; retain then keeps
    // only the two entries of kind 0.
    c.insert(HashKey{"c:\\data\\photo.jpg", 123456, 1'700'000'000, 0}, digest_of(9));
    EXPECT_EQ(c.len(), 4u);
    EXPECT_EQ(c.get("c:\\data\\photo.jpg", 123456, 1'700'000'000, 0), digest_of(9));
    c.retain([](const HashKey& k) { return k.kind == 0; });
    EXPECT_EQ(c.len(), 2u);
    EXPECT_FALSE(c.get("c:\\data\\photo.jpg", 123456, 1'700'000'000, 1));
}

TEST(HashCache, FileLivesInTheDataFolder) {
    testing::TempDir dir;
    // The guard points the data-folder variable at the temporary folder for this test, and file()
    // must name hash-cache.bin inside it.
    testing::EnvGuard env("FERROVANE_DATA_DIR", dir.path());
    EXPECT_EQ(HashCache::file(), dir / "hash-cache.bin");
}

}  // namespace
}  // namespace qmk::dupes
