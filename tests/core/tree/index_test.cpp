/*
 * Checks the index file format without a real volume: names chosen from roots, the header JSON
 * writer and reader, a golden file assembled byte by byte, round trips through save and load, and
 * refusal of truncated, flipped or structurally broken files. The helpers at the top build files
 * by hand: little-endian records and sections, an LZ4 block either of literals only or from the
 * library, and the 16-byte prefix. A whole file is that prefix, the header JSON, a 4-byte body
 * length and the compressed body, and the body is a run of length-prefixed sections; encode and
 * save write it, decode and load read it.
 */
#include "core/tree/index.hpp"

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "core/common/wtf8.hpp"
#include "core/ntfs/mft.hpp"
#include "core/walk/scan.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/index_trees.hpp"
#include "support/tempdir.hpp"
#include "support/tree_builder.hpp"

namespace qmk::index {
namespace {

using tree::Node;
using tree::NONE;
using tree::Tree;
namespace flag = tree::flag;
using testing::slurp;

using testing::add;
using testing::expect_round_trip;
using testing::expect_same_tree;
using testing::header_for;
using testing::make;
using testing::sample_tree;
using testing::set_children;
using testing::starts_with;

// ---- little helpers for building files by hand ----

std::string le32(uint32_t v) {
    // Lowest byte first, so le32(0x01020304) gives the bytes 04 03 02 01; the prefix, the records
    // and the id sections use this order.
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}
// Same as le32 over eight bytes; section lengths, record sizes and file references use it.
std::string le64(uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}
// Two bytes, low first, for the flags and type fields that close a record.
std::string le16(uint16_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
}

// Lays out one 48-byte node record, the size the prefix declares: two 8-byte sizes, seven 4-byte
// fields and two 2-byte fields, in the order Node is built with. In the records below the low bits
// of flags hold the name length (named() passes 0x0400 | len with len at most 1023), and the low
// bits of typ pick an entry of the extension section.
std::string record(uint64_t size, uint64_t alloc, uint32_t parent, uint32_t first_child,
                   uint32_t child_count, uint32_t name_off, uint32_t files, uint32_t dirs,
                   uint32_t mtime, uint16_t flags, uint16_t typ) {
    return le64(size) + le64(alloc) + le32(parent) + le32(first_child) + le32(child_count) +
           le32(name_off) + le32(files) + le32(dirs) + le32(mtime) + le16(flags) + le16(typ);
}

// Each body section is an 8-byte length followed by its bytes, so an empty section is eight zero
// bytes and a section of one 4-byte id takes 12.
std::string section(const std::string& bytes) { return le64(bytes.size()) + bytes; }

/// An LZ4 block of literals only, straight from the block format.
std::string literal_block(const std::string& data) {
    // One sequence with no match: the token's high nibble holds the literal count, capped at 15,
    // and larger counts go on in bytes of 255 plus a last remainder byte. For 300 bytes the token
    // is 0xF0, then 285 is written as 0xFF and 30, then the 300 bytes follow.
    std::string out;
    const size_t n = data.size();
    out += static_cast<char>((n < 15 ? n : 15) << 4);
    if (n >= 15) {
        size_t rest = n - 15;
        for (; rest >= 255; rest -= 255) out += '\xFF';
        out += static_cast<char>(rest);
    }
    return out + data;
}

std::string lz4(const std::string& body) {
    // Sizes the buffer to LZ4's worst case so the compressor has room for any input, then trims it
    // to the byte count the call returns.
    std::string out(LZ4_compressBound(static_cast<int>(body.size())), '\0');
    int n = LZ4_compress_default(body.data(), out.data(), static_cast<int>(body.size()),
                                 static_cast<int>(out.size()));
    out.resize(n);
    return out;
}

std::string prefix(const std::string& header_json) {
    // The 16-byte front: magic, format version 1, node record size 48 and the header JSON length,
    // then the JSON itself; PrefixFields overwrites these fields at offsets 0, 4, 8 and 12.
    return "QMKI" + le32(1) + le32(48) + le32(header_json.size()) + header_json;
}

/// A whole file from header JSON and raw body sections.
std::string file_of(const std::string& header_json, const std::vector<std::string>& sections) {
    // The uncompressed body length goes ahead of the LZ4 block; the cases that change it by one
    // byte either way show it must match the decompressed size exactly.
    std::string body;
    for (const auto& s : sections) body += section(s);
    return prefix(header_json) + le32(body.size()) + lz4(body);
}

// Only the six required keys, with nodes set to 1; decode accepts it over bodies of four nodes, so
// the structural tests need no header of their own.
const std::string MINIMAL_HEADER =
    R"({"root":"C:\\","scannedAt":0,"files":0,"dirs":0,"bytes":0,"nodes":1})";

// ---- file names ----

TEST(IndexFileName, RootsMapToTheirFile) {
    struct Case {
        const char* root;
        const char* name;
    };
    const Case cases[] = {
        {"C:\\", "08a28407b54a70d8.qmki"},
        {"C:", "08a28407b54a70d8.qmki"},
        {"c:\\\\", "08a28407b54a70d8.qmki"},
        {"D:\\Data", "02723a4b11ead195.qmki"},
        {"d:\\data\\", "02723a4b11ead195.qmki"},
        {"\\\\\\", "cbf29ce484222325.qmki"},
        {"", "cbf29ce484222325.qmki"},
        {"C:\\ÄRGER", "b6ffe3fe3b114213.qmki"},     // full Unicode lower-casing
        {"C:\\\xC4\xB0", "5fcfafd53b7abc0a.qmki"},  // İ lower-cases to two code points
        // POSIX roots keep their case: their file system tells A from a.
        {"/data/A", "d6893d7926ce3be6.qmki"},
        {"/data/a", "d6895d7926ce7246.qmki"},
        {"/data/a//", "d6895d7926ce7246.qmki"},
    };
    for (const auto& c : cases) {
        // The trace names the failing root, since the expected names alone do not show which case
        // broke.
        SCOPED_TRACE(c.root);
        EXPECT_EQ(index_file_path("/x/index", c.root), std::string("/x/index/") + c.name);
    }
}

TEST(IndexFileName, IndexDirIsInTheDataFolder) {
    // index_dir appends an index subfolder to the folder this variable names.
    testing::EnvGuard env("FERROVANE_DATA_DIR", "/some/data");
    EXPECT_EQ(index_dir(), "/some/data/index");
}

// ---- header JSON ----

TEST(IndexHeader, WrittenCompactInKeyOrder) {
    Header h;
    h.root = "C:\\Users\\\"q\"\n中";
    h.scanned_at = 1;
    h.files = 2;
    h.dirs = 3;
    h.bytes = 4;
    h.nodes = 5;
    // Extremes of both halves of usn: the largest uint64 and a negative int64 must each be written
    // as plain integers.
    h.usn = std::pair<uint64_t, int64_t>{18446744073709551615ull, -9};
    h.file_bytes = 6;
    h.reclaimable = 7;
    h.honest = true;
    h.prev = std::pair<uint64_t, uint64_t>{8, 9};
    EXPECT_EQ(header_json(h),
              R"({"root":"C:\\Users\\\"q\"\n中","scannedAt":1,"files":2,"dirs":3,"bytes":4,)"
              R"("nodes":5,"usn":[18446744073709551615,-9],"fileBytes":6,"reclaimable":7,)"
              R"("honest":true,"prev":[8,9]})");
    // A default Header still writes every key, with null for the optional ones left unset; both
    // headers then read back equal to what was written.
    EXPECT_EQ(header_json(Header{}),
              R"({"root":"","scannedAt":0,"files":0,"dirs":0,"bytes":0,"nodes":0,"usn":null,)"
              R"("fileBytes":0,"reclaimable":null,"honest":false,"prev":null})");
    auto back = parse_header_json(header_json(h));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, h);
    auto def = parse_header_json(header_json(Header{}));
    ASSERT_TRUE(def);
    EXPECT_EQ(*def, Header{});
}

TEST(IndexHeader, ReadingAcceptsWhatTheFormatAllows) {
    struct Case {
        const char* json;
        Header want;
    };
    Header base;
    base.root = "r";
    base.files = 2;
    Header with_usn = base;
    with_usn.usn = std::pair<uint64_t, int64_t>{1, -2};
    with_usn.reclaimable = 5;
    with_usn.honest = true;
    with_usn.prev = std::pair<uint64_t, uint64_t>{3, 4};
    // Two shapes are accepted: an object whose keys may come in any order with unknown keys
    // skipped, and an array holding the values in header key order, where the six required values
    // must appear and the optional tail may stop early.
    const Case cases[] = {
        // Optional keys missing: defaults.
        {R"({"root":"r","scannedAt":0,"files":2,"dirs":0,"bytes":0,"nodes":0})", base},
        // Other keys are ignored; order of keys does not matter; white space around.
        {" {\"nodes\":0,\"x\":[1,{}],\"root\":\"r\",\"scannedAt\":0,\"files\":2,\"dirs\":0,"
         "\"bytes\":0} \n",
         base},
        // The array form, values in key order, trailing optional ones left out.
        {R"(["r",0,2,0,0,0])", base},
        {R"(["r",0,2,0,0,0,[1,-2],0,5,true,[3,4]])", with_usn},
        {R"({"root":"r","scannedAt":0,"files":2,"dirs":0,"bytes":0,"nodes":0,"usn":[1,-2],)"
         R"("reclaimable":5,"honest":true,"prev":[3,4],"fileBytes":0})",
         with_usn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto h = parse_header_json(c.json);
        ASSERT_TRUE(h) << h.error().message;
        EXPECT_EQ(*h, c.want);
    }
}

TEST(IndexHeader, BadHeadersAreRefused) {
    // Each text is refused with the same InvalidData message: a missing or repeated key, a leading
    // byte order mark, wrong JSON types, numbers that are negative, fractional or above 2^64 - 1,
    // a usn that is not two items or whose second item leaves the int64 range, a lone surrogate
    // escape, bytes that are not UTF-8, text after the value, and arrays of five or twelve values
    // where six to eleven fit.
    const char* cases[] = {
        R"({"root":"r","scannedAt":0,"files":0,"dirs":0,"bytes":0})",  // no "nodes"
        R"({"root":"r","root":"s","scannedAt":0,"files":0,"dirs":0,"bytes":0,"nodes":0})",
        "\xEF\xBB\xBF{\"root\":\"r\",\"scannedAt\":0,\"files\":0,\"dirs\":0,\"bytes\":0,\"nodes\":"
        "0}",
        R"({"root":1,"scannedAt":0,"files":0,"dirs":0,"bytes":0,"nodes":0})",
        R"({"root":"r","scannedAt":-1,"files":0,"dirs":0,"bytes":0,"nodes":0})",
        R"({"root":"r","scannedAt":1.5,"files":0,"dirs":0,"bytes":0,"nodes":0})",
        R"({"root":"r","scannedAt":18446744073709551616,"files":0,"dirs":0,"bytes":0,"nodes":0})",
        R"({"root":"r","scannedAt":0,"files":null,"dirs":0,"bytes":0,"nodes":0})",
        R"({"root":"r","scannedAt":0,"files":0,"dirs":0,"bytes":0,"nodes":0,"usn":[1]})",
        R"({"root":"r","scannedAt":0,"files":0,"dirs":0,"bytes":0,"nodes":0,"usn":[1,2,3]})",
        R"({"root":"r","scannedAt":0,"files":0,"dirs":0,"bytes":0,"nodes":0,"usn":[-1,2]})",
        R"({"root":"r","scannedAt":0,"files":0,"dirs":0,"bytes":0,"nodes":0,"usn":[1,9223372036854775808]})",
        R"({"root":"r","scannedAt":0,"files":0,"dirs":0,"bytes":0,"nodes":0,"honest":1})",
        R"({"root":"r","scannedAt":0,"files":0,"dirs":0,"bytes":0,"nodes":0,"fileBytes":null})",
        R"({"root":"r","scannedAt":0,"files":0,"dirs":0,"bytes":0,"nodes":0,"prev":[1,-1]})",
        R"({"root":"\ud800","scannedAt":0,"files":0,"dirs":0,"bytes":0,"nodes":0})",
        "{\"root\":\"\xff\",\"scannedAt\":0,\"files\":0,\"dirs\":0,\"bytes\":0,\"nodes\":0}",
        R"({"root":"r","scannedAt":0,"files":0,"dirs":0,"bytes":0,"nodes":0} x)",
        R"({"root":"r","scannedAt":0,"files":0,"dirs":0,"bytes":0,"nodes":0}{})",
        R"(["r",0,0,0,0])",
        R"(["r",0,0,0,0,0,null,0,null,false,null,1])",
        R"("r")",
        "",
        "nul",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        auto h = parse_header_json(c);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().kind, ErrorKind::InvalidData);
        EXPECT_EQ(h.error().message, NOT_AN_INDEX);
    }
}

// ---- the golden file ----

struct Golden {
    // A hand-written header and body next to the Tree they must decode to, so load and save are
    // checked against fixed bytes rather than only against each other.
    std::string header;
    std::string body;
    Tree tree;
};

/// A small volume tree written byte by byte from the layout.
Golden golden() {
    Golden g;
    g.header =
        R"({"root":"C:\\","scannedAt":1700000200,"files":2,"dirs":2,"bytes":300,"nodes":5,)"
        R"("usn":[1234567890123,-5],"fileBytes":0,"reclaimable":null,"honest":false,"prev":null})";
    const std::string nodes =
        record(300, 8192, NONE, 1, 3, 0, 2, 2, 1700000100, 0x0400 | 3, 0x1000) +  // C:\ video
        record(200, 4096, 0, 4, 1, 3, 1, 0, 1700000100, 0x0400 | 5, 0x1000) +     // Users
        record(100, 4096, 0, NONE, 0, 8, 0, 0, 1700000000, 5, 0x4001) +           // a.txt
        record(0, 0, 0, NONE, 0, 13, 0, 0, 1690000000, 0x4400 | 4, 0) +           // skip, hidden
        record(200, 4096, 1, NONE, 0, 17, 0, 0, 1700000100, 5, 0x1002);           // b.mp4
    const std::string arena = "C:\\Usersa.txtskipb.mp4";
    const std::string order = le32(0) + le32(1) + le32(2) + le32(3) + le32(4);
    // Extension texts are split on newlines, so the leading newline makes entry 0 the empty text,
    // and the typ low bits 1 and 2 of a.txt and b.mp4 pick txt and mp4.
    const std::string exts = "\ntxt\nmp4";
    const std::string frns = le64(5) + le64(0x0002'0000'0000'0040) + le64(7) + le64(8) + le64(9);
    const std::string excluded = le32(3);
    // Sections go in file order: nodes, names, size order, extensions, file references, excluded
    // ids; the last one is 8 + 4 = 12 bytes.
    for (const auto* s : {&nodes, &arena, &order, &exts, &frns, &excluded}) g.body += section(*s);

    Tree& t = g.tree;
    auto node = [](uint64_t size, uint64_t alloc, uint32_t parent, uint32_t first, uint32_t count,
                   uint32_t off, uint32_t files, uint32_t dirs, uint32_t mtime, uint16_t flags,
                   uint16_t typ) {
        return Node{size, alloc, parent, first, count, off, files, dirs, mtime, flags, typ};
    };
    // The expected Tree repeats the records field for field, with 0x0400 | 3 spelled 0x0403 and so
    // on.
    t.nodes = {node(300, 8192, NONE, 1, 3, 0, 2, 2, 1700000100, 0x0403, 0x1000),
               node(200, 4096, 0, 4, 1, 3, 1, 0, 1700000100, 0x0405, 0x1000),
               node(100, 4096, 0, NONE, 0, 8, 0, 0, 1700000000, 5, 0x4001),
               node(0, 0, 0, NONE, 0, 13, 0, 0, 1690000000, 0x4404, 0),
               node(200, 4096, 1, NONE, 0, 17, 0, 0, 1700000100, 5, 0x1002)};
    t.name_arena = arena;
    t.order = {0, 1, 2, 3, 4};
    t.type_exts = {"", "txt", "mp4"};
    t.frns = {5, 0x0002'0000'0000'0040, 7, 8, 9};
    t.excluded = {3};
    return g;
}

TEST(IndexGolden, HandBuiltFileLoadsAndSavesToTheSameBytes) {
    const Golden g = golden();
    testing::TempDir dir;
    // Uses the literal-only block instead of the library's compressor, so loading is checked
    // against the block format itself.
    const std::string file = prefix(g.header) + le32(g.body.size()) + literal_block(g.body);
    const std::string path = index_file_path(dir.path(), "C:\\");
    dir.write(std::filesystem::path(path).filename().string(), file);

    // Loaded as c: although written under the name for C:\, which exercises the case-insensitive
    // lookup of drive roots.
    auto loaded = load(dir.path(), "c:");
    ASSERT_TRUE(loaded) << loaded.error().message;
    expect_same_tree(loaded->tree, g.tree);
    EXPECT_EQ(loaded->tree.generation, 1u);
    EXPECT_TRUE(loaded->tree.order_valid);
    // Built by walking parents: node 4 has parent 1 (Users) and node 1 has parent 0 (C:\).
    EXPECT_EQ(loaded->tree.path(4), "C:\\Users\\b.mp4");
    EXPECT_EQ(loaded->header.root, "C:\\");
    EXPECT_EQ(loaded->header.nodes, 5u);
    EXPECT_EQ(loaded->header.usn, (std::pair<uint64_t, int64_t>{1234567890123, -5}));

    // Saving the loaded tree: the same prefix, header and body; the block is
    // whatever LZ4 makes of that body.
    auto saved = save(dir.path(), loaded->tree, loaded->header);
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->path, path);
    const std::string bytes = slurp(path);
    EXPECT_EQ(saved->size, bytes.size());
    // Equal bytes also show that the header is written back in the same compact form and the
    // sections in the same order.
    EXPECT_EQ(bytes, prefix(g.header) + le32(g.body.size()) + lz4(g.body));
}

TEST(IndexGolden, FiveSectionsLoadWithNoExcludedFolders) {
    const Golden g = golden();
    // Section 6 holds one excluded id, 8 + 4 bytes, so cutting 12 bytes leaves exactly five
    // sections, which decode accepts with an empty excluded set.
    std::string body = g.body.substr(0, g.body.size() - 12);  // drop section 6
    auto loaded = decode(prefix(g.header) + le32(body.size()) + lz4(body));
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE(loaded->tree.excluded.empty());
    EXPECT_EQ(loaded->tree.nodes.size(), 5u);
}

TEST(IndexGolden, EmptyExtensionSectionGivesOneEmptyText) {
    // A lone root with every later section empty; the empty extension section still decodes to one
    // empty text, so typ 0 has an entry to point at.
    std::vector<std::string> s = {
        record(0, 0, NONE, NONE, 0, 0, 0, 0, 0, 0x0403, 0), "C:\\", le32(0), "", "", ""};
    auto loaded = decode(file_of(MINIMAL_HEADER, s));
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->tree.type_exts, std::vector<std::string>{""});
    // Extension texts that are not UTF-8 read as the empty text.
    s[3] = "a\xff\nb";
    loaded = decode(file_of(MINIMAL_HEADER, s));
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->tree.type_exts, std::vector<std::string>{""});
}

TEST(IndexFormat, ReadIdSetIgnoresTrailingBytes) {
    // Ids are read four bytes at a time into a set, so the repeated 7 collapses and the two
    // trailing bytes, too few for an id, are skipped; three bytes alone give no id.
    EXPECT_EQ(read_id_set(le32(7) + le32(1) + le32(7) + "\x01\x02"),
              (std::unordered_set<uint32_t>{1, 7}));
    EXPECT_TRUE(read_id_set("abc").empty());
}

// ---- round trips ----

TEST(IndexRoundTrip, TreesComeBackExactly) {
    struct Case {
        const char* root;
        bool frns;
    };
    // Drive, folder, UNC, POSIX root and POSIX folder roots, with and without file references,
    // each saved to and loaded from one shared folder.
    const Case cases[] = {{"C:\\", true},
                          {"D:\\data", false},
                          {"\\\\server\\share", false},
                          {"/", false},
                          {"/home/u/x", true}};
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        Tree t = sample_tree(c.root, c.frns);
        // The sample is required to hold a name at the 1023-byte cap, so the name-length field is
        // tried at its limit.
        ASSERT_TRUE(std::any_of(t.nodes.begin(), t.nodes.end(),
                                [](const Node& n) { return n.name_len() == 1023; }));
        Header h = header_for(t);
        // 1 << 20 puts a value above 16 bits into the signed half of usn.
        h.usn = std::pair<uint64_t, int64_t>{42, 1 << 20};
        h.reclaimable = 99;
        h.prev = std::pair<uint64_t, uint64_t>{1, 2};
        auto saved = save(dir / "index", t, h);
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(saved->path, index_file_path(dir / "index", c.root));
        auto loaded = load(dir / "index", c.root);
        ASSERT_TRUE(loaded) << loaded.error().message;
        EXPECT_EQ(loaded->header, h);
        expect_same_tree(loaded->tree, t);
        EXPECT_TRUE(loaded->tree.order_valid);
        // Edits go on working on a loaded tree.
        EXPECT_GT(loaded->tree.remove(7), 0u);
    }
    // The empty type list comes back as one empty text.
    Tree t = sample_tree("C:\\", false);
    // Clearing the low type bits of every node and then the extension list gives a tree with no
    // extension texts; it decodes with one empty entry, as in
    // EmptyExtensionSectionGivesOneEmptyText.
    for (auto& n : t.nodes) n.typ &= 0xF000;
    t.type_exts.clear();
    auto bytes = encode(t, header_for(t));
    ASSERT_TRUE(bytes) << bytes.error().message;
    auto back = decode(*bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->tree.type_exts, std::vector<std::string>{""});
}

TEST(IndexRoundTrip, StaleSizeOrderIsWrittenFresh) {
    Tree t = sample_tree("/x", false);
    // The order computed before tampering is what the decoded tree must hold.
    const auto fresh = t.size_order();
    // Reverses positions 1 through 6 of the order and marks it invalid; encode must write a
    // rebuilt order, not these ids.
    std::reverse(t.order.begin() + 1, t.order.begin() + 7);  // the root's children, reversed
    t.order_valid = false;
    auto file = encode(t, header_for(t));
    ASSERT_TRUE(file) << file.error().message;
    auto loaded = decode(*file);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->tree.order, fresh);
}

TEST(IndexRoundTrip, CaseSensitiveRootsKeepTheirOwnIndex) {
    testing::TempDir dir;
    Tree upper = sample_tree("/data/A", false);
    Tree lower = sample_tree("/data/a", false);
    // Only the lower-case tree has this size at node 6, so any mix-up between the two files shows
    // in b.
    lower.nodes[6].size = 12345;  // tell them apart
    ASSERT_TRUE(save(dir.path(), upper, header_for(upper)));
    ASSERT_TRUE(save(dir.path(), lower, header_for(lower)));
    auto a = load(dir.path(), "/data/A");
    auto b = load(dir.path(), "/data/a/");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->header.root, "/data/A");
    EXPECT_EQ(b->header.root, "/data/a");
    EXPECT_EQ(b->tree.node(6).size, 12345u);
    // POSIX roots keep their case, so /DATA/A maps to a file that was never saved.
    EXPECT_TRUE(load(dir.path(), "/DATA/A").error().is_not_found());

    // A file that holds another root (a name collision) never stands in for this one.
    std::filesystem::copy_file(index_file_path(dir.path(), "/data/A"),
                               index_file_path(dir.path(), "/other"));
    auto other = load(dir.path(), "/other");
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().is_not_found());
    // Windows roots compare without case and trailing backslashes.
    Tree w = sample_tree("C:\\Data", false);
    ASSERT_TRUE(save(dir.path(), w, header_for(w)));
    EXPECT_TRUE(load(dir.path(), "c:\\DATA\\\\"));
}

// A save killed before its rename leaves its temporary file beside the index. The next save
// of the same index removes those whose process is gone (or that nobody wrote for a day) and
// keeps a running save's, other indexes' and anything not named like one.
TEST(IndexRoundTrip, MissingIndexIsNotFound) {
    testing::TempDir dir;
    // An empty folder gives not found rather than a damage error, so a missing index is told apart
    // from a broken one.
    auto r = load(dir.path(), "C:\\");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_not_found());
}

TEST(IndexRoundTrip, UnsavableInputIsRefusedBeforeWriting) {
    testing::TempDir dir;
    Tree t = sample_tree("/x", false);
    Header h = header_for(t);
    // A root byte that is not UTF-8 cannot be written into the JSON header.
    h.root = "/x\xff";  // JSON holds text only
    auto r = save(dir / "index", t, h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    t.frns = {1, 2};  // neither empty nor one per node
    r = save(dir / "index", t, header_for(t));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    // Neither refusal created the index folder, so both checks happen before anything reaches the
    // disk.
    EXPECT_FALSE(std::filesystem::exists(dir / "index"));

    // An insert under a folder whose children have children gives the
    // grandchildren a parent id above their own; such a tree is refused
    // here rather than written as a file that no loader accepts.
    Tree edited = sample_tree("/x", false);
    edited.insert(0, "new.txt", false, 1, 1, 0);
    r = save(dir / "index", edited, header_for(edited));
    ASSERT_FALSE(r);
    // The refusal names the broken rule with the same words, parent id, that decode uses for such
    // a tree.
    EXPECT_NE(r.error().message.find("parent id"), std::string::npos) << r.error().message;
}

// ---- damaged files ----

TEST(IndexDamage, TruncationAtEveryLengthFailsCleanly) {
    Tree t = sample_tree("C:\\", true);
    auto bytes = encode(t, header_for(t));
    ASSERT_TRUE(bytes);
    // Every prefix, from the empty string to one byte short of the file, must fail with the
    // DAMAGED message, so no cut length, not even 0, passes as a valid file.
    for (size_t len = 0; len < bytes->size(); ++len) {
        SCOPED_TRACE(len);
        auto r = decode(std::string_view(*bytes).substr(0, len));
        ASSERT_FALSE(r);
        EXPECT_TRUE(starts_with(r.error().message, DAMAGED)) << r.error().message;
    }
    // The same through a real file, at a few places.
    testing::TempDir dir;
    const std::string path = index_file_path(dir.path(), "C:\\");
    // 0 and 15 cut inside the 16-byte prefix, 16 ends right after it, 40 cuts into the header
    // JSON, and the last drops one byte of the LZ4 block.
    for (size_t len : {size_t{0}, size_t{15}, size_t{16}, size_t{40}, bytes->size() - 1}) {
        SCOPED_TRACE(len);
        ASSERT_TRUE(platform::write_file(path, std::string_view(*bytes).substr(0, len)));
        auto r = load(dir.path(), "C:\\");
        ASSERT_FALSE(r);
        EXPECT_TRUE(starts_with(r.error().message, DAMAGED)) << r.error().message;
    }
}

TEST(IndexDamage, HeaderByteFlipsFailCleanlyOrReadBack) {
    Tree t = sample_tree("C:\\", false);
    const Header h = header_for(t);
    auto bytes = encode(t, h);
    ASSERT_TRUE(bytes);
    // The prefix, the header JSON and the 4-byte body length: the range whose flips must give
    // NOT_AN_INDEX or DAMAGED.
    const size_t header_end = 16 + header_json(h).size() + 4;
    for (size_t at = 0; at < header_end; ++at) {
        // Four masks per byte: the lowest bit, the 0x20 bit that flips the case of ASCII letters,
        // the top bit that makes a byte non-ASCII, and all bits at once.
        for (uint8_t mask : {0x01, 0x20, 0x80, 0xFF}) {
            std::string b = *bytes;
            b[at] = static_cast<char>(b[at] ^ mask);
            auto r = decode(b);
            if (r) continue;  // a digit that became another digit
            SCOPED_TRACE(::testing::Message() << at << " ^ " << int(mask));
            const std::string& m = r.error().message;
            EXPECT_TRUE(m == NOT_AN_INDEX || starts_with(m, DAMAGED)) << m;
        }
    }
}

TEST(IndexDamage, PrefixFieldsAreChecked) {
    const Golden g = golden();
    // The golden body compressed with the library, so each case differs from a decodable file only
    // in the field it overwrites.
    const std::string good = prefix(g.header) + le32(g.body.size()) + lz4(g.body);
    ASSERT_TRUE(decode(good));
    struct Case {
        const char* what;
        size_t at;
        std::string bytes;
        std::string_view message;
    };
    // Offsets follow the prefix: magic at 0, version at 4, node size at 8, header length at 12,
    // and the body length at 16 plus the JSON size.
    const Case cases[] = {
        {"magic", 0, "QMKJ", NOT_AN_INDEX},
        {"version 2", 4, le32(2), NOT_AN_INDEX},
        {"node size 40", 8, le32(40), NOT_AN_INDEX},
        // Lengths beyond the file are caught before anything is allocated.
        {"header of 4 GiB", 12, le32(0xFFFFFFFF), DAMAGED},
        {"body of 4 GiB", 16 + g.header.size(), le32(0xFFFFFFFF), DAMAGED},
        {"body beyond LZ4's ratio", 16 + g.header.size(), le32(0x7000000), DAMAGED},
        {"body one byte longer", 16 + g.header.size(), le32(g.body.size() + 1), DAMAGED},
        {"body one byte shorter", 16 + g.header.size(), le32(g.body.size() - 1), DAMAGED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string b = good;
        b.replace(c.at, c.bytes.size(), c.bytes);
        auto r = decode(b);
        ASSERT_FALSE(r);
        EXPECT_TRUE(starts_with(r.error().message, c.message)) << r.error().message;
    }
    // A file that is not LZ4 after the header.
    auto r = decode(prefix(g.header) + le32(100) + std::string(50, '\xF0'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_TRUE(starts_with(r.error().message, DAMAGED));
}

TEST(IndexDamage, EveryStructuralRuleIsChecked) {
    // Root C:\ with folder 1 and file 2; file 3 inside folder 1.
    const std::string NODE0 = record(10, 0, NONE, 1, 2, 0, 1, 1, 0, 0x0403, 0);
    const std::string DIR1 = record(0, 0, 0, 3, 1, 3, 0, 0, 0, 0x0401, 0);
    const std::string FILE2 = record(10, 0, 0, NONE, 0, 4, 0, 0, 0, 1, 0x0001);
    const std::string FILE3 = record(0, 0, 1, NONE, 0, 5, 0, 0, 0, 1, 0);
    const std::string ARENA = "C:\\abc";
    // The size order lists each of the four ids once; FILE2's typ 1 picks txt, and the
    // file-reference and excluded sections stay empty.
    const std::string ORDER = le32(0) + le32(2) + le32(1) + le32(3);
    const std::string EXTS = "\ntxt";
    auto base = [&] {
        return std::vector<std::string>{NODE0 + DIR1 + FILE2 + FILE3, ARENA, ORDER, EXTS, "", ""};
    };
    auto with = [&](size_t i, std::string s) {
        auto v = base();
        v[i] = std::move(s);
        return v;
    };
    auto nodes = [&](std::string a, std::string b, std::string c, std::string d) {
        return with(0, a + b + c + d);
    };
    // The same tree with other name bytes for folder 1.
    auto named = [&](std::string name) {
        // The length field is capped at 1023 while the offset follows the full name, so the names
        // b and c still sit right after it in the arena.
        const auto len = static_cast<uint16_t>(std::min<size_t>(name.size(), 1023));
        const auto off = static_cast<uint32_t>(3 + name.size());
        auto v = base();
        // Only folder 1's name changes; files 2 and 3 move to offsets 3 + n and 4 + n so the arena
        // stays dense.
        v[0] = NODE0 + record(0, 0, 0, 3, 1, 3, 0, 0, 0, 0x0400 | len, 0) +
               record(10, 0, 0, NONE, 0, off, 0, 0, 0, 1, 0x0001) +
               record(0, 0, 1, NONE, 0, off + 1, 0, 0, 0, 1, 0);
        v[1] = "C:\\" + name + "bc";
        return v;
    };
    {
        // Both unbroken forms must decode, so each case below fails because of its own change
        // alone.
        auto ok = decode(file_of(MINIMAL_HEADER, base()));
        ASSERT_TRUE(ok) << ok.error().message;
        ok = decode(file_of(MINIMAL_HEADER, named("a")));
        ASSERT_TRUE(ok) << ok.error().message;
    }
    struct Case {
        const char* what;
        std::vector<std::string> sections;
        const char* detail;
    };
    // Each case changes one section of base(). For example, the name beyond the arena gives file 3
    // length 2 at offset 5 of a 6-byte arena; the wrapping child range starts at 3 with count
    // 0xFFFFFFFF, whose end overflows 32 bits; in the cycle, folder 1 and file 3 name each other
    // as parents. Five and six sections pass, four and seven do not.
    const Case cases[] = {
        {"four sections", {NODE0, "C:\\", le32(0), ""}, ""},
        {"seven sections", {NODE0, "C:\\", le32(0), "", "", "", ""}, ""},
        {"node record cut short", with(0, NODE0 + DIR1 + FILE2 + FILE3 + "x"), "node record"},
        {"root with a parent",
         nodes(record(10, 0, 5, 1, 2, 0, 1, 1, 0, 0x0403, 0), DIR1, FILE2, FILE3),
         "root has a parent"},
        {"parent not below child",
         nodes(NODE0, record(0, 0, 0, NONE, 0, 3, 0, 0, 0, 0x0401, 0), FILE2,
               record(0, 0, 3, NONE, 0, 5, 0, 0, 0, 1, 0)),
         "parent id"},
        {"parent cycle",
         nodes(record(10, 0, NONE, 2, 1, 0, 1, 1, 0, 0x0403, 0),
               record(0, 0, 3, 3, 1, 3, 0, 0, 0, 0x0401, 0), FILE2, FILE3),
         "parent id"},
        {"name beyond the arena",
         nodes(NODE0, DIR1, FILE2, record(0, 0, 1, NONE, 0, 5, 0, 0, 0, 2, 0)),
         "name lies outside"},
        {"name offset beyond the arena",
         nodes(NODE0, DIR1, FILE2, record(0, 0, 1, NONE, 0, 0xFFFFFFFF, 0, 0, 0, 1, 0)),
         "name lies outside"},
        {"child range past the end",
         nodes(NODE0, record(0, 0, 0, 3, 2, 3, 0, 0, 0, 0x0401, 0), FILE2, FILE3), "child range"},
        {"child range wrapping",
         nodes(NODE0, record(0, 0, 0, 3, 0xFFFFFFFF, 3, 0, 0, 0, 0x0401, 0), FILE2, FILE3),
         "child range"},
        {"child of another folder",
         nodes(NODE0, record(0, 0, 0, 2, 1, 3, 0, 0, 0, 0x0401, 0), FILE2, FILE3),
         "does not name its folder"},
        {"size order too short", with(2, le32(0) + le32(1) + le32(2)), "size order"},
        {"size order repeats an id", with(2, le32(0) + le32(1) + le32(1) + le32(3)), "size order"},
        {"size order names a missing node", with(2, le32(0) + le32(1) + le32(2) + le32(4)),
         "size order"},
        {"size order cut short", with(2, ORDER + "\x01"), "size order"},
        {"frns not one per node", with(4, le64(1)), "file references"},
        {"frns cut short", with(4, le64(1) + le64(2) + le64(3) + le64(4) + "\x01"),
         "file references"},
        {"excluded id missing", with(5, le32(4)), "excluded"},
        {"file-type id missing", with(3, ""), "file-type id"},
        {"ill-formed name", named("\xC3\x28"), "WTF-8"},
        {"overlong form", named("\xC0\xAF"), "WTF-8"},
        {"name ending inside a character", named("a\xE4\xB8"), "WTF-8"},
        {"surrogate pair in three-byte halves", named("\xED\xA0\x80\xED\xB0\x80"), "WTF-8"},
        {"code point above U+10FFFF", named("\xF4\x90\x80\x80"), "WTF-8"},
    };
    // Every failure must be InvalidData, start with DAMAGED and name the broken rule in its detail
    // text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = decode(file_of(MINIMAL_HEADER, c.sections));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
        EXPECT_TRUE(starts_with(r.error().message, DAMAGED)) << r.error().message;
        EXPECT_NE(r.error().message.find(c.detail), std::string::npos) << r.error().message;
    }
    // A section length past the end of the body.
    std::string body;
    for (const auto& s : base()) body += section(s);
    body += le64(1000) + "x";
    // A last section that claims 1000 bytes with one byte behind it is refused with a message
    // naming the overrun.
    auto r = decode(prefix(MINIMAL_HEADER) + le32(body.size()) + lz4(body));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("section runs past"), std::string::npos);

    // Names a tree holds legitimately: lone surrogates, four-byte characters,
    // a 1023-byte name cut inside a character.
    for (const std::string& name :
         {std::string("a\xED\xA0\x80"), std::string("\xED\xB0\x80\xED\xA0\x80"),
          std::string("\xF0\x9F\x98\x80"), std::string(1021, 'a') + "\xE4\xB8"}) {
        // Lone surrogates in three-byte form load, as do a four-byte character and a 1023-byte
        // name (1021 bytes of a plus two bytes of a three-byte character) cut at the length cap,
        // while the pair of surrogate halves above is refused.
        SCOPED_TRACE(name.size());
        auto ok = decode(file_of(MINIMAL_HEADER, named(name)));
        EXPECT_TRUE(ok) << ok.error().message;
    }
}

}  // namespace
}  // namespace qmk::index
