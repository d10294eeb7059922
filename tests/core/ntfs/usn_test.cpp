/*
 * Tests parsing raw USN record bytes into Change values, and replaying changes onto a size Tree
 * with apply. The record helper writes bytes in the USN_RECORD_V2 layout, and tests break their
 * lengths or offsets on purpose to check version filtering, UTF-16 names, bad lengths and cut
 * input. Replay tests start from sample(), a small tree whose nodes carry record numbers in
 * t.frns. They feed it Change lists built by change(), then compare the ApplyStats counts and the
 * tree's totals. FakeFs answers size lookups from a path table and logs each path it is asked, and
 * expect_sound checks that totals and size order still agree after each replay.
 */
#include "core/ntfs/usn.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/tree_builder.hpp"

namespace qmk::usn {
namespace {

using testing::build_tree;
using testing::check_totals;
using testing::dir;
using testing::file;

// ------------------------------------------------------------ record bytes

void put(std::vector<std::byte>& b, size_t at, uint64_t v, size_t width) {
    // Writes the low `width` bytes of v, least significant first.
    for (size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}

/// A USN_RECORD_V2 (or another version) with a UTF-16 name, padded to 8 bytes.
std::vector<std::byte> record(uint64_t frn, uint64_t parent, uint32_t why, std::u16string name,
                              uint32_t attrs = 0, uint16_t version = 2, int64_t usn = 0) {
    // Same header rounding as the journal tests: "v3.txt" is 60 + 12 = 72 bytes, already a
    // multiple of 8.
    const size_t len = (60 + 2 * name.size() + 7) / 8 * 8;
    std::vector<std::byte> b(len);
    put(b, 0, len, 4);
    // The version is written as given, so a record that is not version 2 can be built for the
    // parser to pass over.
    put(b, 4, version, 2);
    put(b, 8, frn, 8);
    put(b, 16, parent, 8);
    put(b, 24, static_cast<uint64_t>(usn), 8);
    // A fixed timestamp that the first parse test reads back.
    put(b, 32, 133000000000000000ull, 8);
    put(b, 40, why, 4);
    put(b, 52, attrs, 4);
    put(b, 56, 2 * name.size(), 2);
    put(b, 58, 60, 2);
    for (size_t i = 0; i < name.size(); ++i) put(b, 60 + 2 * i, name[i], 2);
    return b;
}

// Concatenates record buffers so they parse as one run of records.
std::vector<std::byte> cat(std::initializer_list<std::vector<std::byte>> parts) {
    std::vector<std::byte> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(UsnParse, ReadsVersionTwoFieldsAndPassesOverOthers) {
    const auto bytes = cat({record(0x0002000000000041ull, 5, reason::CLOSE | reason::FILE_CREATE,
                                   u"a.txt", 0x20, 2, 4096),
                            record(77, 5, reason::CLOSE, u"v3.txt", 0, 3),
                            record(78, 0x41, reason::FILE_DELETE, u"b", ATTR_DIRECTORY)});
    const auto got = parse_usn_records(bytes);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "a.txt");
    EXPECT_EQ(got[0].file, 0x0002000000000041ull);
    EXPECT_EQ(got[0].parent, 5u);
    EXPECT_EQ(got[0].usn, 4096);
    EXPECT_EQ(got[0].timestamp, 133000000000000000ll);
    EXPECT_EQ(got[0].reason, reason::CLOSE | reason::FILE_CREATE);
    EXPECT_EQ(got[0].attributes, 0x20u);
    EXPECT_EQ(got[1].name, "b");
    EXPECT_EQ(got[1].file, 78u);
}

TEST(UsnParse, NamesFromUtf16) {
    struct Case {
        std::u16string name;
        std::string want;
    };
    // The lone surrogate case checks that an unpaired unit is replaced and the letters around it
    // survive, rather than the record being dropped.
    const Case cases[] = {
        {u"a.txt", "a.txt"},
        {u"\u8cc7\u6599", "\xe8\xb3\x87\xe6\x96\x99"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {std::u16string(u"x") + char16_t(0xD800) + u"y", "x\xef\xbf\xbdy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        const auto got = parse_usn_records(record(1, 5, reason::CLOSE, c.name));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, c.want);
    }
}

TEST(UsnParse, BadLengthsEndTheReplyAndKeepWhatCameBefore) {
    // 0 and 59 are below the 60-byte header and 100000 runs past the buffer; each one stops
    // parsing at the second record, so the third is lost too.
    for (uint32_t bad : {0u, 59u, 100000u}) {
        SCOPED_TRACE(bad);
        auto second = record(2, 5, reason::CLOSE, u"b");
        put(second, 0, bad, 4);
        const auto bytes =
            cat({record(1, 5, reason::CLOSE, u"a"), second, record(3, 5, reason::CLOSE, u"c")});
        const auto got = parse_usn_records(bytes);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, "a");
    }
}

TEST(UsnParse, NameOutsideTheRecordIsSkippedAndCounted) {
    auto bad = record(2, 5, reason::CLOSE, u"bb");
    // A name offset of 4000 points outside the 64-byte record, so the record is dropped and
    // counted as malformed.
    put(bad, 58, 4000, 2);
    auto cut = record(4, 5, reason::CLOSE, u"long-name");
    put(cut, 56, 4000, 2);  // a name length past the record is cut at its end
    const auto bytes = cat({record(1, 5, reason::CLOSE, u"a"), bad, cut});
    uint64_t malformed = 0;
    const auto got = parse_usn_records(bytes, &malformed);
    EXPECT_EQ(malformed, 1u);
    // The bad record in between does not end parsing: a and the cut record both come back.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].file, 4u);
    // Only the first 9 characters are checked, since the name now runs to the record's end and
    // takes in its padding.
    EXPECT_EQ(got[1].name.substr(0, 9), "long-name");
}

TEST(UsnParse, EveryTruncationIsClean) {
    const auto bytes =
        cat({record(1, 5, reason::CLOSE, u"first.txt"), record(2, 5, reason::CLOSE, u"second"),
             record(3, 5, reason::CLOSE, u"c")});
    size_t prev = 0;
    // Every prefix length, byte by byte, including ones that end inside a header or a name.
    for (size_t n = 0; n <= bytes.size(); ++n) {
        SCOPED_TRACE(n);
        const auto got = parse_usn_records(std::span(bytes).first(n));
        EXPECT_GE(got.size(), prev);  // a longer prefix never loses records
        EXPECT_LE(got.size(), 3u);
        prev = got.size();
    }
    EXPECT_EQ(prev, 3u);
}

// ------------------------------------------------------------------ replay

constexpr uint32_t CLOSE = reason::CLOSE;
// Each mask includes CLOSE, because apply acts only on records that have CLOSE set, as
// RecordsOutsideTheMaskCountNowhere shows.
constexpr uint32_t CREATE = reason::CLOSE | reason::FILE_CREATE | reason::DATA_EXTEND;
constexpr uint32_t DELETE = reason::CLOSE | reason::FILE_DELETE;
constexpr uint32_t RENAME = reason::CLOSE | reason::RENAME_NEW_NAME;

// Builds a parsed Change directly, skipping the bytes; folders get ATTR_DIRECTORY so apply can
// tell them from files.
Change change(uint64_t frn, uint64_t parent, uint32_t why, std::string name, bool folder = false) {
    Change c;
    c.file = frn;
    c.parent = parent;
    c.reason = why;
    c.name = std::move(name);
    c.attributes = folder ? ATTR_DIRECTORY : 0x20;
    return c;
}

/// C:\Data with docs\a.txt (10), docs\b.txt (20), pics\p.jpg (300), big.bin (1000).
/// Record numbers: root 5, docs 40, pics 41, big.bin 42, a 43, b 44, p 45.
Tree sample() {
    Tree t = build_tree("C:\\Data", {dir("docs", {file("a.txt", 10), file("b.txt", 20)}),
                                     dir("pics", {file("p.jpg", 300)}), file("big.bin", 1000)});
    std::map<std::string, uint64_t> rec = {{"C:\\Data", 5},
                                           {"C:\\Data\\docs", 40},
                                           {"C:\\Data\\pics", 41},
                                           {"C:\\Data\\big.bin", 42},
                                           {"C:\\Data\\docs\\a.txt", 43},
                                           {"C:\\Data\\docs\\b.txt", 44},
                                           {"C:\\Data\\pics\\p.jpg", 45}};
    // Each node, by id, gets its record number from the table; rec.at throws if a path is missing.
    t.frns.assign(t.len(), 0);
    for (uint32_t i = 0; i < t.len(); ++i) t.frns[i] = rec.at(t.path(i));
    return t;
}

/// Answers from a table of paths; records what it was asked.
struct FakeFs {
    std::map<std::string, FileMeta> files;
    std::vector<std::string> asked;
    // The lambda captures this, so the FakeFs must outlive every apply call that uses the lookup.
    MetaLookup lookup() {
        return [this](const std::string& p) -> std::optional<FileMeta> {
            asked.push_back(p);
            auto it = files.find(p);
            if (it == files.end()) return std::nullopt;
            return it->second;
        };
    }
};

std::optional<uint32_t> live(const Tree& t, const std::string& path) { return t.find_path(path); }

// check_totals returns an empty string when totals agree; a reordered copy checks that apply left
// the size order current.
void expect_sound(const Tree& t) {
    EXPECT_EQ(check_totals(t), "");
    Tree fresh = t;
    fresh.reorder();
    EXPECT_EQ(t.order, fresh.order) << "size order not current";
}

TEST(UsnApply, TreeWithoutRecordNumbersIsLeftAlone) {
    Tree t = sample();
    // Without record numbers nothing can be matched, so both records are ignored. The ApplyStats
    // fields are records, created, deleted, renamed, resized and ignored, in the order StatsJson
    // shows.
    t.frns.clear();
    const auto before = t.nodes.size();
    const auto s = apply(t, {change(99, 5, CREATE, "n.txt"), change(43, 40, DELETE, "a.txt")}, {});
    EXPECT_EQ(s, (ApplyStats{2, 0, 0, 0, 0, 2}));
    EXPECT_EQ(t.nodes.size(), before);
}

TEST(UsnApply, CreateThenWriteAsksTheFileSystem) {
    Tree t = sample();
    FakeFs fs;
    // The size 500 from this entry is what the new node takes.
    fs.files["C:\\Data\\docs\\new.txt"] = {500, 512, 1700000000};
    auto s = apply(t, {change(0x0003000000000050ull, 40, CREATE, "new.txt")}, fs.lookup());
    EXPECT_EQ(s, (ApplyStats{1, 1, 0, 0, 0, 0}));
    const auto id = live(t, "C:\\Data\\docs\\new.txt");
    ASSERT_TRUE(id);
    EXPECT_EQ(t.node(*id).size, 500u);
    EXPECT_EQ(t.frns[*id], 0x0003000000000050ull);
    // The root total 1330 is 10 + 20 + 300 + 1000, and files rises from 4 to 5.
    EXPECT_EQ(t.node(0).size, 1330u + 500u);
    EXPECT_EQ(t.node(0).files, 5u);

    fs.files["C:\\Data\\docs\\new.txt"] = {800, 1024, 1700000100};
    // 0x50 differs from the number that created the node in its high bits, yet it finds that node,
    // so only the lower part of the number identifies the file here.
    s = apply(t, {change(0x50, 40, reason::CLOSE | reason::DATA_EXTEND, "new.txt")}, fs.lookup());
    EXPECT_EQ(s, (ApplyStats{1, 0, 0, 0, 1, 0}));
    EXPECT_EQ(t.node(*live(t, "C:\\Data\\docs\\new.txt")).size, 800u);
    EXPECT_EQ(t.node(0).size, 1330u + 800u);
    expect_sound(t);
}

TEST(UsnApply, RecordsOutsideTheMaskCountNowhere) {
    Tree t = sample();
    FakeFs fs;
    // None of these has CLOSE, so each counts only as a record, not even as ignored, and the file
    // system is never asked.
    const auto s = apply(t,
                         {change(43, 40, reason::DATA_EXTEND, "a.txt"),
                          change(43, 40, reason::RENAME_OLD_NAME, "a.txt"),
                          change(43, 40, reason::FILE_CREATE, "a.txt")},
                         fs.lookup());
    EXPECT_EQ(s, (ApplyStats{3, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(fs.asked.empty());
}

TEST(UsnApply, DeletesInAndOutsideTheTree) {
    Tree t = sample();
    const auto s = apply(t, {change(45, 41, DELETE, "p.jpg"), change(999, 41, DELETE, "x")}, {});
    // No node holds 999, so its delete is ignored; removing p.jpg drops 300 from both pics and the
    // root.
    EXPECT_EQ(s, (ApplyStats{2, 0, 1, 0, 0, 1}));
    EXPECT_FALSE(live(t, "C:\\Data\\pics\\p.jpg"));
    EXPECT_EQ(t.node(0).size, 1030u);
    EXPECT_EQ(t.node(*live(t, "C:\\Data\\pics")).size, 0u);
    expect_sound(t);
}

TEST(UsnApply, RenamesInPlaceAndToTheSameName) {
    Tree t = sample();
    const auto gen = t.generation;
    auto s = apply(t, {change(43, 40, RENAME, "a.txt")}, {});
    EXPECT_EQ(s, (ApplyStats{1, 0, 0, 1, 0, 0}));
    EXPECT_EQ(t.generation, gen);  // same name: nothing edited
    // Renaming a folder in place moves the paths of everything under it.
    s = apply(t, {change(40, 5, RENAME, "Documents")}, {});
    EXPECT_EQ(s.renamed, 1u);
    EXPECT_TRUE(live(t, "C:\\Data\\Documents\\b.txt"));
    EXPECT_FALSE(live(t, "C:\\Data\\docs"));
}

TEST(UsnApply, FileMovedBetweenFoldersKeepsSizeAndTime) {
    Tree t = sample();
    t.node_mut(*live(t, "C:\\Data\\docs\\b.txt")).mtime = 1234;
    // Record 44 names parent 41, so b.txt moves from docs to pics under its new name; no lookup is
    // needed because a move keeps the node's size and time.
    const auto s = apply(t, {change(44, 41, RENAME, "moved.txt")}, {});
    EXPECT_EQ(s, (ApplyStats{1, 0, 0, 1, 0, 0}));
    EXPECT_FALSE(live(t, "C:\\Data\\docs\\b.txt"));
    const auto id = live(t, "C:\\Data\\pics\\moved.txt");
    ASSERT_TRUE(id);
    EXPECT_EQ(t.node(*id).size, 20u);
    EXPECT_EQ(t.node(*id).mtime, 1234u);
    EXPECT_EQ(t.node(*live(t, "C:\\Data\\docs")).size, 10u);
    EXPECT_EQ(t.node(*live(t, "C:\\Data\\pics")).size, 320u);
    EXPECT_EQ(t.node(0).size, 1330u);
    // The moved file is found again by its record number.
    FakeFs fs;
    fs.files["C:\\Data\\pics\\moved.txt"] = {25, 25, 1};
    // Size 25 replaces 20, raising the root from 1330 to 1335.
    EXPECT_EQ(apply(t, {change(44, 41, CLOSE | reason::DATA_OVERWRITE, "moved.txt")}, fs.lookup())
                  .resized,
              1u);
    EXPECT_EQ(t.node(0).size, 1335u);
    expect_sound(t);
}

TEST(UsnApply, FolderMovedTakesItsContents) {
    Tree t = sample();
    // Parent 40 moves pics under docs; the root's file and folder counts stay 4 and 2 because
    // nothing was added or removed.
    const auto s = apply(t, {change(41, 40, RENAME, "pictures", true)}, {});
    EXPECT_EQ(s, (ApplyStats{1, 0, 0, 1, 0, 0}));
    EXPECT_FALSE(live(t, "C:\\Data\\pics"));
    const auto moved = live(t, "C:\\Data\\docs\\pictures\\p.jpg");
    ASSERT_TRUE(moved);
    EXPECT_EQ(t.node(*moved).size, 300u);
    EXPECT_EQ(t.node(0).files, 4u);
    EXPECT_EQ(t.node(0).dirs, 2u);
    EXPECT_EQ(t.node(*live(t, "C:\\Data\\docs")).size, 330u);
    expect_sound(t);
    // Files inside the moved folder are still found by their record numbers.
    const auto s2 =
        apply(t, {change(45, 41, DELETE, "p.jpg"), change(0x70, 41, CREATE, "q.txt")}, {});
    EXPECT_EQ(s2, (ApplyStats{2, 1, 1, 0, 0, 0}));
    EXPECT_TRUE(live(t, "C:\\Data\\docs\\pictures\\q.txt"));
    // pictures now holds only q.txt.
    EXPECT_EQ(t.node(*live(t, "C:\\Data\\docs\\pictures")).files, 1u);
    expect_sound(t);
}

TEST(UsnApply, RecordsThatCannotBePlaced) {
    struct Case {
        const char* what;
        Change c;
    };
    // No change here has a valid place: an unknown parent, a cycle, the root itself, a name that
    // would leave its folder, or a file as parent. Each must be ignored and leave totals
    // unchanged.
    const Case cases[] = {
        {"moved out of the tree", change(43, 9999, RENAME, "a.txt")},
        {"created in an unknown folder", change(0x80, 9999, CREATE, "x", true)},
        {"folder moved into itself", change(40, 40, RENAME, "docs2", true)},
        {"root moved", change(5, 40, RENAME, "root", true)},
        {"name with a separator", change(0x81, 40, CREATE, "..\\evil")},
        {"dot-dot name", change(0x82, 40, CREATE, "..")},
        {"root deleted", change(5, 0, DELETE, "Data", true)},
        {"parent is a file", change(0x83, 42, CREATE, "inner")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree t = sample();
        const Tree before = t;
        const auto s = apply(t, {c.c}, {});
        EXPECT_EQ(s, (ApplyStats{1, 0, 0, 0, 0, 1}));
        EXPECT_EQ(t.node(0).size, before.node(0).size);
        EXPECT_EQ(t.node(0).files, before.node(0).files);
        EXPECT_TRUE(live(t, "C:\\Data\\docs\\a.txt"));
    }
}

TEST(UsnApply, ReusedRecordNumberAfterDelete) {
    // a.txt (record 43) is deleted; record 43 comes back as a file in pics;
    // then a file is created in docs, whose re-index must not bring the
    // removed a.txt back over the new file.
    Tree t = sample();
    FakeFs fs;
    fs.files["C:\\Data\\pics\\reborn.txt"] = {7, 7, 1};
    fs.files["C:\\Data\\docs\\other.txt"] = {1, 1, 1};
    // The expected stats are four records, two creations (reborn.txt and other.txt), one delete
    // and one rename.
    const auto s = apply(
        t,
        {change((1ull << 48) | 43, 40, DELETE, "a.txt"),
         change((2ull << 48) | 43, 41, CREATE, "reborn.txt"), change(0x90, 40, CREATE, "other.txt"),
         change((2ull << 48) | 43, 41, RENAME, "reborn2.txt")},
        fs.lookup());
    EXPECT_EQ(s, (ApplyStats{4, 2, 1, 1, 0, 0}));
    EXPECT_TRUE(live(t, "C:\\Data\\pics\\reborn2.txt"));
    EXPECT_FALSE(live(t, "C:\\Data\\pics\\reborn.txt"));
    // pics holds p.jpg and reborn2.txt.
    EXPECT_EQ(t.node(*live(t, "C:\\Data\\pics")).files, 2u);
    EXPECT_FALSE(live(t, "C:\\Data\\docs\\a.txt"));
    EXPECT_FALSE(live(t, "C:\\Data\\docs\\reborn2.txt"));
    expect_sound(t);
}

TEST(UsnApply, FilesOfAFolderRemovedWholeAreNoLongerFound) {
    // A folder removed without its files' own records first: later records
    // for those files do not bring them back or count as deletions.
    Tree t = sample();
    FakeFs fs;
    const auto s = apply(
        t,
        {change(40, 5, DELETE, "docs", true), change(43, 40, DELETE, "a.txt"),
         change(44, 41, RENAME, "b.txt"), change(44, 41, CLOSE | reason::DATA_EXTEND, "b.txt")},
        fs.lookup());
    // The four records give one creation, one deletion and one ignored record; root files drop
    // from 4 to 3, since a.txt is gone and b.txt is recreated in pics.
    EXPECT_EQ(s, (ApplyStats{4, 1, 1, 0, 0, 1}));
    EXPECT_EQ(t.node(0).files, 3u);
    EXPECT_TRUE(live(t, "C:\\Data\\pics\\b.txt"));  // the record makes it new there
    expect_sound(t);
}

TEST(UsnApply, TwoHardLinksUpdateTheHigherId) {
    Tree t = sample();
    const uint32_t a = *live(t, "C:\\Data\\docs\\a.txt");
    const uint32_t p = *live(t, "C:\\Data\\pics\\p.jpg");
    // a.txt must have the lower id, so that sharing record 77 tests which of the two links is
    // picked.
    ASSERT_LT(a, p);
    t.frns[a] = 77;
    t.frns[p] = 77;
    FakeFs fs;
    fs.files["C:\\Data\\pics\\p.jpg"] = {1, 1, 1};
    apply(t, {change(77, 41, CLOSE | reason::DATA_TRUNCATION, "p.jpg")}, fs.lookup());
    EXPECT_EQ(fs.asked, std::vector<std::string>{"C:\\Data\\pics\\p.jpg"});
    EXPECT_EQ(t.node(p).size, 1u);
    EXPECT_EQ(t.node(a).size, 10u);
}

TEST(UsnApply, NewFolderThenFilesInIt) {
    Tree t = sample();
    FakeFs fs;
    // Only the file is in FakeFs; creating the folders does not query it, as the asked list
    // confirms.
    fs.files["C:\\Data\\new\\deep\\f.bin"] = {64, 64, 5};
    const auto s =
        apply(t,
              {change(0x100, 5, CREATE, "new", true), change(0x101, 0x100, CREATE, "deep", true),
               change(0x102, 0x101, CREATE, "f.bin")},
              fs.lookup());
    EXPECT_EQ(s, (ApplyStats{3, 3, 0, 0, 0, 0}));
    EXPECT_EQ(fs.asked, std::vector<std::string>{"C:\\Data\\new\\deep\\f.bin"});
    // 1330 plus 64 for f.bin; dirs rises from 2 to 4 with new and deep.
    EXPECT_EQ(t.node(0).size, 1394u);
    EXPECT_EQ(t.node(0).dirs, 4u);
    expect_sound(t);
}

// A run of creations in a large folder extends it once: the node array grows with the changes,
// not with the creations times the folder's size, also when each creation is followed by a
// write to another file (a record that places the waiting creations, so the folder is extended
// once per creation and must grow where it is). The tree is the one that creations placed one
// by one give: children in record order, another folder's creations between them, a new folder
// with a file of its own, and a rename and a delete of files created in the same run.
TEST(UsnApply, CreationsInALargeFolderExtendItOnce) {
    constexpr uint64_t OLD = 300, NEW = 600;
    for (const bool writes_between : {false, true}) {
        SCOPED_TRACE(writes_between ? "a write after each creation" : "creations only");
        std::vector<testing::Entry> old_files;
        for (uint64_t i = 0; i < OLD; ++i) old_files.push_back(file("old" + std::to_string(i), 1));
        Tree t = build_tree("C:\\Data", {dir("big", old_files), dir("other", {})});
        t.frns.assign(t.len(), 0);
        for (uint32_t i = 0; i < t.len(); ++i) {
            // Node names pick the record numbers: root 5, big 40, other 41, and oldN gets 1000 +
            // N, so old0 is 1000.
            const std::string name(t.name(i));
            t.frns[i] = i == 0            ? 5
                        : name == "big"   ? 40
                        : name == "other" ? 41
                                          : 1000 + std::stoull(name.substr(3));
        }
        const size_t before = t.nodes.size();
        std::vector<Change> changes;
        std::vector<std::string> want_big, want_other;
        for (uint64_t i = 0; i < OLD; ++i) want_big.push_back("old" + std::to_string(i));
        for (uint64_t i = 0; i < NEW; ++i) {
            changes.push_back(change(5000 + i, 40, CREATE, "new" + std::to_string(i)));
            want_big.push_back("new" + std::to_string(i));
            // Every hundredth creation also creates a file in other, interleaving the creations of
            // two folders.
            if (i % 100 == 0) {
                changes.push_back(change(9000 + i, 41, CREATE, "o" + std::to_string(i)));
                want_other.push_back("o" + std::to_string(i));
            }
            // old0 has record 1000, so this write hits an existing file in big and is looked up
            // each time.
            if (writes_between)
                changes.push_back(change(1000, 40, CLOSE | reason::DATA_EXTEND, "old0"));
        }
        changes.push_back(change(8000, 40, CREATE, "sub", true));
        changes.push_back(change(8001, 8000, CREATE, "inner.txt"));
        changes.push_back(change(5003, 40, RENAME, "renamed3"));
        changes.push_back(change(5004, 40, DELETE, "new4"));
        changes.push_back(change(5600, 40, CREATE, "last"));
        want_big.push_back("sub");
        // new3 is renamed in place and new4 is removed, so the expected list edits positions OLD +
        // 3 and OLD + 4.
        want_big[OLD + 3] = "renamed3";
        want_big.erase(want_big.begin() + OLD + 4);
        want_big.push_back("last");

        FakeFs fs;
        for (uint64_t i = 0; i < NEW; ++i)
            fs.files["C:\\Data\\big\\new" + std::to_string(i)] = {2, 4, 7};
        fs.files["C:\\Data\\big\\old0"] = {1, 1, 7};
        const auto s = apply(t, changes, fs.lookup());
        // 600 files in big, 6 in other, plus sub, inner.txt and last: 609.
        EXPECT_EQ(s.created, NEW + NEW / 100 + 3);
        EXPECT_EQ(s.renamed, 1u);
        EXPECT_EQ(s.deleted, 1u);
        // Each write to old0 finds it and resizes it, once per creation.
        EXPECT_EQ(s.resized, writes_between ? NEW : 0u);
        auto live_children = [&t](const std::string& path) {
            std::vector<std::string> names;
            const Node& d = t.node(*t.find_path(path));
            // A folder's children occupy a contiguous id range starting at first_child; removed
            // nodes stay in that range and are skipped.
            for (uint32_t c = d.first_child;
                 d.first_child != tree::NONE && c < d.first_child + d.child_count; ++c)
                if (!t.node(c).is_removed()) names.emplace_back(t.name(c));
            return names;
        };
        EXPECT_EQ(live_children("C:\\Data\\big"), want_big);
        EXPECT_EQ(live_children("C:\\Data\\other"), want_other);
        EXPECT_TRUE(live(t, "C:\\Data\\big\\sub\\inner.txt"));
        // 300 + 2 × 599 = 1498: the old files of size 1, and the new files of size 2 without new4.
        EXPECT_EQ(t.node(*live(t, "C:\\Data\\big")).size, OLD + 2 * (NEW - 1));
        // A few moves of the big folder's range, not one per creation (that would be about
        // NEW * (OLD + NEW / 2) nodes).
        EXPECT_LT(t.nodes.size(), before + 4 * (OLD + changes.size()));
        expect_sound(t);
    }
}

TEST(UsnApply, RecordNumbersFarAboveTheTreesOwn) {
    Tree t = sample();
    // 2^47 + 3 is far above any record number in the sample tree.
    const uint64_t far = (uint64_t{1} << 47) + 3;
    const auto s = apply(t,
                         {change(far, 40, CREATE, "far.txt"), change(0x5000, far, CREATE, "x"),
                          change(far, 40, RENAME, "far2.txt"), change(far, 40, DELETE, "far2.txt")},
                         {});
    // far.txt is created, renamed and deleted; x, whose parent far is a file, is the one ignored
    // record.
    EXPECT_EQ(s, (ApplyStats{4, 1, 1, 1, 0, 1}));
    EXPECT_FALSE(live(t, "C:\\Data\\docs\\far.txt"));
    EXPECT_FALSE(live(t, "C:\\Data\\docs\\far2.txt"));
}

TEST(UsnApply, StatsJson) {
    const ApplyStats s{6, 1, 2, 3, 4, 5};
    json::Value v = s.serialize();
    // serialize writes the fields in declaration order; sort_keys then reorders them
    // alphabetically.
    EXPECT_EQ(json::write(v, false),
              R"({"records":6,"created":1,"deleted":2,"renamed":3,"resized":4,"ignored":5})");
    json::sort_keys(v);
    EXPECT_EQ(json::write(v, false),
              R"({"created":1,"deleted":2,"ignored":5,"records":6,"renamed":3,"resized":4})");
}

}  // namespace
}  // namespace qmk::usn
