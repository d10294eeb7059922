/*
 * Tests reading the change journal through an in-memory JournalStream, and finding the journal's
 * entry in an index node. The helpers build bytes in the USN_RECORD_V2 layout. MemJournal places
 * those records on 8-byte boundaries, never lets one cross a page, and can report sparse holes.
 * read_all calls read_reply over and over, passes each reply after its leading 8-byte next USN to
 * parse_usn_records, and stops when a reply holds no record bytes. The tests check that pages,
 * holes, damaged lengths, odd start positions and cut streams never reorder records or stall, then
 * check the error texts for drives that have no journal.
 */
#include "core/ntfs/usn_journal.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/env_guard.hpp"
#include "support/tempdir.hpp"

namespace qmk::usn {
namespace {

// Writes the low `width` bytes of v at `at`, least significant first; b must already be large
// enough to hold them.
void put_number(std::vector<std::byte>& b, size_t at, uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}

std::vector<std::byte> record(uint64_t frn, std::u16string name, uint64_t usn) {
    // The header is 60 bytes plus two bytes per UTF-16 unit, rounded up to 8: the name "a" gives
    // 62, which is stored as 64.
    const size_t len = (60 + 2 * name.size() + 7) / 8 * 8;
    std::vector<std::byte> b(len);
    // Fields go at the V2 offsets: length, major version 2, file reference, parent 5, USN, the
    // CLOSE reason, name length in bytes and name offset 60; the other fields stay zero.
    put_number(b, 0, len, 4);
    put_number(b, 4, 2, 2);
    put_number(b, 8, frn, 8);
    put_number(b, 16, 5, 8);
    put_number(b, 24, usn, 8);
    put_number(b, 40, reason::CLOSE, 4);
    put_number(b, 56, 2 * name.size(), 2);
    put_number(b, 58, 60, 2);
    for (size_t i = 0; i < name.size(); ++i) put_number(b, 60 + 2 * i, name[i], 2);
    return b;
}

/// A journal stream in memory: data pages and sparse holes.
class MemJournal final : public JournalStream {
  public:
    /// `holes`: [start, end) ranges that read as sparse.
    std::vector<std::byte> bytes;
    std::vector<std::pair<uint64_t, uint64_t>> holes;
    // Counts calls to read.
    uint64_t reads = 0;

    uint64_t size() const override { return bytes.size(); }
    // Returns the end of the hole that holds pos, or pos itself when no hole does, so a reader can
    // jump over sparse ranges.
    uint64_t skip_hole(uint64_t pos) const override {
        for (auto [a, b] : holes)
            if (pos >= a && pos < b) return b;
        return pos;
    }
    Status read(uint64_t pos, std::span<std::byte> out) override {
        ++reads;
        // Zero-fills first, so any part of out past the end of bytes reads as zeros, the way a
        // short stream would.
        std::fill(out.begin(), out.end(), std::byte{0});
        for (size_t i = 0; i < out.size() && pos + i < bytes.size(); ++i) out[i] = bytes[pos + i];
        return {};
    }

    /// Appends a record at the next 8-byte boundary, padding to the next page
    /// when it would cross one, as the file system writes them.
    uint64_t append(uint64_t frn, std::u16string name) {
        // The next 8-byte boundary after the data written so far; a size of 69 gives 72.
        size_t at = (bytes.size() + 7) / 8 * 8;
        auto rec = record(frn, name, 0);
        // Compares the pages of the record's first and last byte; if they differ, the record
        // starts on the next page and the gap stays zero, which the reader must pass over.
        if (at / JOURNAL_PAGE != (at + rec.size() - 1) / JOURNAL_PAGE)
            at = (at / JOURNAL_PAGE + 1) * JOURNAL_PAGE;
        // The record's USN is its own offset, so tests can compare parsed USNs with the offsets
        // append returned.
        put_number(rec, 24, at, 8);
        bytes.resize(at + rec.size());
        std::memcpy(bytes.data() + at, rec.data(), rec.size());
        return at;
    }
};

/// All records from `start` on, reply by reply, as `read_since` reads them.
std::vector<Change> read_all(JournalStream& j, int64_t start, uint64_t& skipped,
                             size_t* replies = nullptr) {
    std::vector<std::byte> buf(REPLY_BYTES);
    std::vector<Change> out;
    // The guard caps the loop, so a reader that never advances fails the test instead of hanging.
    for (size_t guard = 0; guard < 100000; ++guard) {
        auto n = read_reply(j, start, buf, skipped);
        EXPECT_TRUE(n);
        // A reply of exactly 8 bytes carries only the next USN; 9 or more means record bytes
        // follow.
        if (!n || *n < 9) break;
        if (replies) ++*replies;
        int64_t next;
        std::memcpy(&next, buf.data(), 8);
        // Each reply must move the position forward, or the loop would read the same records
        // again.
        EXPECT_GT(next, start);
        start = next;
        // Records start after the 8-byte next USN; malformed records add to the same skipped
        // counter that read_reply uses.
        parse_usn_records(std::span(buf).subspan(8, *n - 8), out, &skipped);
    }
    return out;
}

// Starting exactly at the stream's end yields a bare 8-byte reply whose next USN is that same end.
TEST(JournalReply, EmptyAfterThePositionGivesOnlyTheNextUsn) {
    MemJournal j;
    j.append(1, u"a");
    std::vector<std::byte> buf(REPLY_BYTES);
    uint64_t skipped = 0;
    auto n = read_reply(j, static_cast<int64_t>(j.size()), buf, skipped);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 8u);
    int64_t next;
    std::memcpy(&next, buf.data(), 8);
    EXPECT_EQ(next, static_cast<int64_t>(j.size()));
}

TEST(JournalReply, PagesHolesAndManyReplies) {
    MemJournal j;
    // The hole's bytes are zeros and skip_hole reports them, so reading from 0 must jump past the
    // hole rather than parse it.
    j.bytes.resize(1 << 20);  // a leading hole of 1 MiB
    j.holes.push_back({0, 1 << 20});
    std::vector<uint64_t> usns;
    for (uint64_t i = 0; i < 3000; ++i)
        usns.push_back(j.append(100 + i, u"file-" + std::u16string(i % 40, u'x')));
    uint64_t skipped = 0;
    size_t replies = 0;
    const auto got = read_all(j, 0, skipped, &replies);
    ASSERT_EQ(got.size(), usns.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].usn, static_cast<int64_t>(usns[i])) << i;
        ASSERT_EQ(got[i].file, 100 + i);
    }
    EXPECT_EQ(skipped, 0u);
    // More than three replies shows the stream is split across replies, each resuming at the
    // previous next USN.
    EXPECT_GT(replies, 3u);
    // From a saved position in the middle: exactly the records from there.
    const auto tail = read_all(j, static_cast<int64_t>(usns[1234]), skipped);
    ASSERT_EQ(tail.size(), usns.size() - 1234);
    EXPECT_EQ(tail.front().file, 100u + 1234);
}

TEST(JournalReply, DamagedLengthsSkipTheirPageAndAlwaysAdvance) {
    struct Case {
        const char* what;
        uint32_t len;
    };
    // Length 20 is below the 60-byte header, 5000 runs past the page boundary, and the last case
    // is the largest uint32 value.
    const Case cases[] = {{"too short", 20}, {"crosses the page", 5000}, {"huge", 0xFFFFFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemJournal j;
        const uint64_t first = j.append(1, u"a");
        const uint64_t bad = j.append(2, u"b");
        j.append(3, u"c");
        while (j.size() < JOURNAL_PAGE) j.append(4, u"filler");
        const uint64_t next_page = j.append(5, u"on the next page");
        ASSERT_GE(next_page, JOURNAL_PAGE);
        // Overwrites only the length field of the second record.
        put_number(j.bytes, static_cast<size_t>(bad), c.len, 4);
        uint64_t skipped = 0;
        const auto got = read_all(j, 0, skipped);
        EXPECT_EQ(skipped, 1u);
        // The page of the bad record is given up after the records before it.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0].usn, static_cast<int64_t>(first));
        // Record c and the fillers share the bad record's page and are lost; every other record
        // read must come from the next page on.
        for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].usn, int64_t{JOURNAL_PAGE});
        EXPECT_EQ(got.back().usn, static_cast<int64_t>(next_page));
    }
}

TEST(JournalReply, StartInsideARecordOrPastTheEnd) {
    MemJournal j;
    const auto a = static_cast<int64_t>(j.append(1, u"a"));
    const auto b = static_cast<int64_t>(j.append(2, u"b"));
    using Read = std::vector<std::pair<uint64_t, int64_t>>;  // (file, USN) of each record
    struct Case {
        int64_t start;
        Read want;
        uint64_t skipped;
    };
    const Case cases[] = {
        // Inside the first record its version fields read as a length of 2: the rest of the
        // page is given up as damaged, and the read ends.
        {a + 4, {}, 1},
        // Before the first record: from the start.
        {-5, {{1, a}, {2, b}}, 0},
        {b, {{2, b}}, 0},
        {int64_t{1} << 40, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        uint64_t skipped = 0;
        Read got;
        for (const Change& ch : read_all(j, c.start, skipped)) got.push_back({ch.file, ch.usn});
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(skipped, c.skipped);
    }
}

TEST(JournalReply, EveryTruncationOfTheStreamIsClean) {
    MemJournal full;
    for (uint64_t i = 0; i < 60; ++i) full.append(i + 1, u"name-" + std::u16string(i % 7, u'z'));
    size_t prev = 0;
    // Cuts the stream every 4 bytes, from empty to whole, including cuts inside headers and names.
    for (size_t n = 0; n <= full.bytes.size(); n += 4) {
        SCOPED_TRACE(n);
        MemJournal j;
        j.bytes.assign(full.bytes.begin(), full.bytes.begin() + static_cast<std::ptrdiff_t>(n));
        uint64_t skipped = 0;
        const auto got = read_all(j, 0, skipped);
        // The records wholly inside the cut, in order: never more, and never fewer than a
        // shorter cut gave.
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].file, i + 1);
        EXPECT_GE(got.size(), prev);
        EXPECT_LE(got.size(), 60u);
        prev = got.size();
    }
    // The uncut stream must give all 60 records.
    EXPECT_EQ(prev, 60u);
}

// ------------------------------------------------------------ $Extend index

/// One index node: header, entries with $FILE_NAME keys, and the last entry.
std::vector<std::byte> index_node(const std::vector<std::pair<std::u16string, uint64_t>>& names) {
    std::vector<std::byte> b(16);
    // Entries start at offset 16; the total and allocated sizes at offsets 4 and 8 are filled in
    // once the node is complete.
    put_number(b, 0, 16, 4);
    for (const auto& [name, ref] : names) {
        // The key is a $FILE_NAME body, with the name length at 64 and the name at 66: "$UsnJrnl"
        // gives a key of 82 bytes and an entry of (16 + 82 + 7) / 8 * 8 = 104.
        const size_t key = 66 + 2 * name.size();
        const size_t len = (16 + key + 7) / 8 * 8;
        const size_t at = b.size();
        b.resize(at + len);
        // Each entry holds an 8-byte file reference, the entry length at 8, the key length at 10,
        // and the key from 16.
        put_number(b, at, ref, 8);
        put_number(b, at + 8, len, 2);
        put_number(b, at + 10, key, 2);
        put_number(b, at + 16 + 64, name.size(), 1);
        for (size_t i = 0; i < name.size(); ++i) put_number(b, at + 16 + 66 + 2 * i, name[i], 2);
    }
    const size_t at = b.size();
    b.resize(at + 16);
    // The closing entry has length 16, no key, and flags 2 at offset 12, which marks the last
    // entry of an NTFS index node.
    put_number(b, at + 8, 16, 2);
    put_number(b, at + 12, 2, 4);
    put_number(b, 4, b.size(), 4);
    put_number(b, 8, b.size(), 4);
    return b;
}

TEST(ExtendIndex, FindsTheJournalAmongOtherNames) {
    const auto node = index_node({{u"$ObjId", 0x1000000000019ull},
                                  {u"$Quota", 0x100000000001Aull},
                                  {u"$UsnJrnl", 0x2000000000040ull}});
    EXPECT_EQ(find_index_entry(node, u"$UsnJrnl"), 0x2000000000040ull);
    // A prefix of the wanted name must not match.
    EXPECT_FALSE(find_index_entry(node, u"$UsnJrn"));
    EXPECT_FALSE(find_index_entry(index_node({{u"$ObjId", 25}}), u"$UsnJrnl"));
    // Any prefix of the node may find nothing, but any hit it does make must be the right
    // reference.
    for (size_t n = 0; n < node.size(); ++n) {
        SCOPED_TRACE(n);
        const auto got = find_index_entry(std::span(node).first(n), u"$UsnJrnl");
        if (got) {
            EXPECT_EQ(*got, 0x2000000000040ull);
        }
    }
}

TEST(JournalErrors, TextsOfTheSystem) {
    // windows_error_text gives the system's message followed by the code as "(os error N)".
    EXPECT_EQ(windows_error_text(JOURNAL_NOT_ACTIVE),
              "The volume change journal is not active. (os error 1179)");
    EXPECT_EQ(windows_error_text(1), "Incorrect function. (os error 1)");
}

TEST(JournalErrors, DrivesWithoutAJournal) {
    qmk::testing::TempDir tmp;
    const std::string img = tmp.path() + "/plain.img";
    {
        std::string zeros(1 << 16, '\0');
        ASSERT_TRUE(platform::write_file(img, zeros));
    }
    // A 64 KiB file of zeros is mapped as drive Q through the volumes variable, so it opens but
    // has no journal, and queries fail with Incorrect function.
    qmk::testing::EnvGuard env(std::string(platform::VOLUMES_ENV), "Q=" + img);
    auto pos = journal_position("Q:");
    ASSERT_FALSE(pos);
    EXPECT_EQ(pos.error().message, "無法讀取 Q: 的變更紀錄：Incorrect function. (os error 1)");
    // R: is not mapped, so the failure comes from opening the drive, and the message starts with
    // its fixed prefix.
    auto none = journal_position("R:");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message.rfind("無法開啟磁碟 R:", 0), 0u) << none.error().message;
    auto read = read_since("Q:", 1, 0);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "讀取變更紀錄失敗：Incorrect function. (os error 1)");
}

}  // namespace
}  // namespace qmk::usn
