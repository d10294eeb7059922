/*
 * Tests the JSON files of the history and tag lists. Saving writes exact golden bytes through a
 * ".tmp" file beside the target and creates missing folders on the way. Loading and rewriting
 * reproduce those bytes. Parsing is strict and rejects a whole file for any bad record, duplicate
 * known key, wrong type, byte-order mark or trailing text. Rewriting puts known keys in a fixed
 * order, fills absent optional ones, and keeps unknown keys after them. A failed rename leaves the
 * old file and the temporary one in place.
 */
#include "core/fileops/history.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/fileops/tags.hpp"
#include "platform/fs.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"

namespace qmk::history {
namespace {

using testing::slurp;
using testing::TempDir;

// Reads an expected file from tests/data/fileops under QMK_SOURCE_DIR, so the result does not
// depend on the working directory.
std::string golden(const char* name) {
    return slurp(std::string(QMK_SOURCE_DIR) + "/tests/data/fileops/" + name);
}

// Covers the escapes a writer must get right: quotes and backslashes in a path, a non-ASCII path
// with a tab, a zero-size item that is not ok, the largest id, and a note with a newline, a
// backslash and a control character.
History golden_history() {
    History h;
    Entry a;
    a.id = 7;
    a.at = 1700000000123;
    a.kind = "delete";
    a.items.push_back({"C:\\Users\\amy\\Downloads\\setup \"x\".exe", 3000000, true, {}});
    a.items.push_back({"D:\\資料\\tab\there", 0, false, {}});
    // Set by hand to the sum of the two item sizes, 3000000 + 0.
    a.bytes = 3000000;
    h.entries.push_back(a);
    Entry b;
    // The full unsigned 64-bit range must survive writing and reading back; one more,
    // 18446744073709551616, is rejected by parse.
    b.id = UINT64_MAX;
    b.kind = "move";
    b.target = "E:\\moved";
    // \x01 is a control character, so JSON output has to escape it and reading must restore it
    // unchanged.
    b.note = "line\nbreak \\ back\x01";
    b.undone = 1700000000999;
    h.entries.push_back(b);
    return h;
}

TEST(HistoryFile, WritesTheGoldenBytesAndReadsThemBack) {
    TempDir dir;
    const std::string path = dir / "data/sub/history.json";  // the folders do not exist yet
    // Succeeds although data/sub does not exist yet.
    ASSERT_TRUE(golden_history().save(path));
    EXPECT_EQ(slurp(path), golden("history-golden.json"));
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(platform::exists(dir / "data/sub/history.json.tmp"));

    History back = History::load(path);
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(back.entries[0].items[1].path, "D:\\資料\\tab\there");
    EXPECT_EQ(back.entries[1].id, UINT64_MAX);
    EXPECT_EQ(back.entries[1].note, "line\nbreak \\ back\x01");
    // Writing the loaded history gives the golden bytes again, so reading and writing round-trip
    // exactly.
    EXPECT_EQ(back.text(), golden("history-golden.json"));

    tags::Tags t;
    // Kind 255 is the largest a mark accepts; the parse cases below reject 256.
    t.list.push_back({"C:\\Users\\amy\\Videos", 255, 1700000000, {}});
    t.list.push_back({"/home/amy/標記", 0, 0, {}});
    ASSERT_TRUE(t.save(dir / "tags.json"));
    EXPECT_EQ(slurp(dir / "tags.json"), golden("tags-golden.json"));

    // An empty list still writes its key with an empty array, indented by two spaces and with no
    // trailing newline.
    EXPECT_EQ(History{}.text(), "{\n  \"entries\": []\n}");
    EXPECT_EQ(tags::Tags{}.text(), "{\n  \"list\": []\n}");
}

// Every way a file can be readable or not, for both lists: the number of records read, -1 when
// the whole file reads as empty because it was rejected.
TEST(HistoryFile, ReadsStrictlyAndRejectsWholeFiles) {
    // item and entry build a minimal valid entry; extra is spliced in before the closing brace, so
    // a case can add keys or repeat one.
    const std::string item = R"({"path":"C:\\a","size":1,"ok":true})";
    auto entry = [&](const std::string& extra) {
        return R"({"id":1,"at":2,"kind":"delete","items":[)" + item + R"(],"bytes":1)" + extra +
               "}";
    };
    struct Case {
        const char* what;
        std::string text;
        // The number of records parsed, or -1 when parse returns nothing.
        int records;
    };
    // target and undone may be null but note may not. Numbers must be non-negative integers
    // without fraction or exponent that fit in 64 bits. Invalid UTF-8 rejects the file even inside
    // an unknown key's value.
    const Case history_cases[] = {
        {"empty list", R"({"entries":[]})", 0},
        {"defaults absent", "{\"entries\":[" + entry("") + "]}", 1},
        {"all keys", "{\"entries\":[" + entry(R"(,"target":"D:\\x","note":"n","undone":5)") + "]}",
         1},
        {"nulls for optionals", "{\"entries\":[" + entry(R"(,"target":null,"undone":null)") + "]}",
         1},
        {"white space around", " \t\r\n{\"entries\":[]} \n\t\r", 0},
        {"unknown keys everywhere",
         R"({"v":2,"entries":[{"id":1,"at":2,"kind":"k","x":[1,{"y":null}],"items":[{"path":"p","size":1,"ok":false,"z":1.5}],"bytes":1}]})",
         1},
        {"empty object", "{}", -1},
        {"array root", "[]", -1},
        {"empty text", "", -1},
        {"byte-order mark", "\xEF\xBB\xBF{\"entries\":[]}", -1},
        {"trailing text", "{\"entries\":[]} x", -1},
        {"two documents", "{\"entries\":[]}{}", -1},
        {"duplicate key in entry", "{\"entries\":[" + entry(R"(,"id":3)") + "]}", -1},
        {"duplicate root key", R"({"entries":[],"entries":[]})", -1},
        {"duplicate key in item",
         R"({"entries":[{"id":1,"at":2,"kind":"k","items":[{"path":"p","size":1,"ok":true,"size":2}],"bytes":1}]})",
         -1},
        // A key the reader does not know is skipped, so giving it twice spoils nothing.
        {"unknown key twice in entry", "{\"entries\":[" + entry(R"(,"x":1,"x":2)") + "]}", 1},
        {"unknown key twice in item",
         R"({"entries":[{"id":1,"at":2,"kind":"k","items":[{"path":"p","z":1,"size":1,"ok":true,"z":2}],"bytes":1}]})",
         1},
        {"unknown key twice at the root", R"({"v":1,"entries":[],"v":2})", 0},
        {"note null", "{\"entries\":[" + entry(R"(,"note":null)") + "]}", -1},
        {"negative id", R"({"entries":[{"id":-1,"at":2,"kind":"k","items":[],"bytes":1}]})", -1},
        {"fraction", R"({"entries":[{"id":1.5,"at":2,"kind":"k","items":[],"bytes":1}]})", -1},
        {"exponent", R"({"entries":[{"id":1e3,"at":2,"kind":"k","items":[],"bytes":1}]})", -1},
        {"whole float", R"({"entries":[{"id":1.0,"at":2,"kind":"k","items":[],"bytes":1}]})", -1},
        {"too large",
         R"({"entries":[{"id":18446744073709551616,"at":2,"kind":"k","items":[],"bytes":1}]})", -1},
        {"missing bytes", R"({"entries":[{"id":1,"at":2,"kind":"k","items":[]}]})", -1},
        {"ok as number",
         R"({"entries":[{"id":1,"at":2,"kind":"k","items":[{"path":"p","size":1,"ok":1}],"bytes":1}]})",
         -1},
        {"kind as number", R"({"entries":[{"id":1,"at":2,"kind":3,"items":[],"bytes":1}]})", -1},
        {"undone as text", "{\"entries\":[" + entry(R"(,"undone":"5")") + "]}", -1},
        {"item missing ok",
         R"({"entries":[{"id":1,"at":2,"kind":"k","items":[{"path":"p","size":1}],"bytes":1}]})",
         -1},
        {"invalid UTF-8", "{\"entries\":[],\"x\":\"\xff\"}", -1},
    };
    for (const Case& c : history_cases) {
        SCOPED_TRACE(c.what);
        auto h = History::parse(c.text);
        // An empty parse result counts as -1, whatever the reason.
        EXPECT_EQ(h ? static_cast<int>(h->entries.size()) : -1, c.records);
    }
    // A mark's keys may come in any order; kind must fit in 0..255, and one bad mark rejects the
    // whole list.
    const Case tag_cases[] = {
        {"marks", R"({"list":[{"path":"p","kind":255,"added":3},{"added":1,"kind":0,"path":"q"}]})",
         2},
        {"kind 256", R"({"list":[{"path":"p","kind":256,"added":3}]})", -1},
        {"kind 300 among good ones",
         R"({"list":[{"path":"p","kind":1,"added":3},{"path":"q","kind":300,"added":3}]})", -1},
        {"missing list", R"({"entries":[]})", -1},
        {"missing added", R"({"list":[{"path":"p","kind":1}]})", -1},
        {"kind twice", R"({"list":[{"path":"p","kind":1,"added":3,"kind":2}]})", -1},
        {"unknown key twice in mark",
         R"({"list":[{"path":"p","c":1,"kind":1,"added":3,"c":2}],"v":1,"v":2})", 1},
    };
    for (const Case& c : tag_cases) {
        SCOPED_TRACE(c.what);
        auto t = tags::Tags::parse(c.text);
        EXPECT_EQ(t ? static_cast<int>(t->list.size()) : -1, c.records);
    }

    TempDir dir;
    // Neither a missing file nor one that parse rejects is an error to load: both give an empty
    // history.
    EXPECT_TRUE(History::load(dir / "missing.json").entries.empty());
    // An entry with only an id lacks the required keys, so the whole file is rejected.
    dir.write("bad.json", R"({"entries":[{"id":1}]})");
    EXPECT_TRUE(History::load(dir / "bad.json").entries.empty());
    dir.write("tags.json", R"({"list":[{"path":"p","kind":1,"added":3}]})");
    EXPECT_EQ(tags::Tags::load(dir / "tags.json").list.size(), 1u);
}

TEST(HistoryFile, RewriteFillsDefaultsInPlaceAndKeepsUnknownFields) {
    const std::string in =
        R"({"app":{"b":1,"a":[true,null]},"entries":[{"extra":"x","kind":"move","bytes":5,"id":1,)"
        R"("items":[{"ok":true,"path":"C:\\p","size":5,"v":-3}],"at":9,"later":2.5}]})";
    // Known keys arrive out of order, with unknown ones at the root, in the entry and in the item.
    auto h = History::parse(in);
    ASSERT_TRUE(h);
    // Known keys follow the fixed order id, at, kind, items, bytes, target, note, undone. Absent
    // target and undone become null and note becomes an empty string. Unknown keys follow in input
    // order, including negative and fractional numbers and the nested root "app" after "entries".
    EXPECT_EQ(h->text(),
              "{\n"
              "  \"entries\": [\n"
              "    {\n"
              "      \"id\": 1,\n"
              "      \"at\": 9,\n"
              "      \"kind\": \"move\",\n"
              "      \"items\": [\n"
              "        {\n"
              "          \"path\": \"C:\\\\p\",\n"
              "          \"size\": 5,\n"
              "          \"ok\": true,\n"
              "          \"v\": -3\n"
              "        }\n"
              "      ],\n"
              "      \"bytes\": 5,\n"
              "      \"target\": null,\n"
              "      \"note\": \"\",\n"
              "      \"undone\": null,\n"
              "      \"extra\": \"x\",\n"
              "      \"later\": 2.5\n"
              "    }\n"
              "  ],\n"
              "  \"app\": {\n"
              "    \"b\": 1,\n"
              "    \"a\": [\n"
              "      true,\n"
              "      null\n"
              "    ]\n"
              "  }\n"
              "}");
    // Tags keep the same rule: "color" follows the known mark keys and "v" follows "list".
    auto t = tags::Tags::parse(R"({"list":[{"path":"p","kind":2,"added":3,"color":"red"}],"v":1})");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text(),
              "{\n  \"list\": [\n    {\n      \"path\": \"p\",\n      \"kind\": 2,\n"
              "      \"added\": 3,\n      \"color\": \"red\"\n    }\n  ],\n  \"v\": 1\n}");
}

// An unknown key given twice is written back once, with the value it first had; so is one given
// twice inside the value of an unknown key.
TEST(HistoryFile, RewriteKeepsTheFirstOfAnUnknownKeyGivenTwice) {
    // "app" is given twice at the root, "b" twice inside it, "c" twice inside an object in an
    // array, and "x" twice in the entry.
    auto h = History::parse(
        R"({"app":{"b":1,"b":[{"c":0,"c":1}]},"entries":[{"id":1,"at":2,"kind":"k","items":[],)"
        R"("x":"first","bytes":3,"x":"second"}],"app":{"b":2}})");
    ASSERT_TRUE(h);
    // Only the first "app" survives, and only its first "b", so the array holding the doubled "c"
    // is dropped entirely; "x" keeps "first".
    EXPECT_EQ(h->text(),
              "{\n"
              "  \"entries\": [\n"
              "    {\n"
              "      \"id\": 1,\n"
              "      \"at\": 2,\n"
              "      \"kind\": \"k\",\n"
              "      \"items\": [],\n"
              "      \"bytes\": 3,\n"
              "      \"target\": null,\n"
              "      \"note\": \"\",\n"
              "      \"undone\": null,\n"
              "      \"x\": \"first\"\n"
              "    }\n"
              "  ],\n"
              "  \"app\": {\n"
              "    \"b\": 1\n"
              "  }\n"
              "}");
    auto t = tags::Tags::parse(R"({"list":[{"path":"p","kind":2,"added":3,"c":{"d":1,"d":2}}]})");
    ASSERT_TRUE(t);
    // unknown holds key and value pairs; the doubled "d" inside the unknown value collapses to its
    // first value.
    EXPECT_EQ(t->list[0].unknown.size(), 1u);
    // json::write with false gives the compact form.
    EXPECT_EQ(json::write(t->list[0].unknown[0].second, false), R"({"d":1})");
}

TEST(HistoryFile, FailedRenameLeavesTheOldFile) {
    if (testing::windows_host()) GTEST_SKIP() << "an immutable file needs chattr";
    TempDir dir;
    const std::string path = dir.write("history.json", R"({"entries":[]})");
    // An immutable file cannot be renamed over, so the save's final step fails; without chattr, or
    // without the right to set the flag, the test skips.
    if (testing::run_process({"/usr/bin/chattr", "+i", path}).code != 0)
        GTEST_SKIP() << "chattr +i is not available here";
    Status s = golden_history().save(path);
    // The flag is cleared before any assertion so the temporary folder can still be removed
    // afterwards.
    testing::run_process({"/usr/bin/chattr", "-i", path});
    EXPECT_FALSE(s);
    // The old content is untouched while the temporary file holds the complete new text.
    EXPECT_EQ(slurp(path), R"({"entries":[]})");
    EXPECT_EQ(slurp(dir / "history.json.tmp"), golden("history-golden.json"));

    // The next save replaces the leftover temporary file.
    ASSERT_TRUE(History{}.save(path));
    // The next save succeeds over the leftover and removes it.
    EXPECT_EQ(slurp(path), "{\n  \"entries\": []\n}");
    EXPECT_FALSE(platform::exists(dir / "history.json.tmp"));
}

}  // namespace
}  // namespace qmk::history
