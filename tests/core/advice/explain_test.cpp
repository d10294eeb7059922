/*
 * Tests the explanation layer: parsing entry texts, the built-in entry table as shipped, finding
 * the entry or cleanup rule that explains a node in a MiniTree, and the JSON forms of an
 * Explanation. Node lookups go through check, which compares the title, the "rule" source, the
 * matched node's full path and whether the node lies inside it. Most layouts are built under both
 * a Windows root and a POSIX root. Error tests compare only a part of each message, so the wording
 * around that part may change freely.
 */
#include "core/advice/explain.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/tree_builder.hpp"

namespace qmk::explain {
namespace {

using testing::mini::dir;
using testing::mini::file;
using testing::mini::MiniTree;

// ---------------------------------------------------------------------------
// The explanation text

constexpr std::string_view ONE_ENTRY = R"(
[[entry]]
id = "x"
title = "X"
names = ["x"]
purpose = "p"
delete = "d"
after = "a"
risk = "safe"
)";

TEST(ExplainParse, FailuresNameTheirCause) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The cases are: empty text, a missing required field, an entry with neither names nor paths
    // (reported by its id even though a valid entry follows it), a risk not in lower case, and a
    // key set twice in one table.
    const std::vector<Case> cases = {
        {"", "missing field `entry`"},
        {"[[entry]]\nid = \"x\"\ntitle = \"X\"\nnames = [\"x\"]\ndelete = \"d\"\nafter = \"a\"\n"
         "risk = \"safe\"\n",
         "missing field `purpose`"},
        // The first entry without names or paths fails the whole text.
        {"[[entry]]\nid = \"empty-one\"\ntitle = \"X\"\nnames = []\npurpose = \"p\"\n"
         "delete = \"d\"\nafter = \"a\"\nrisk = \"safe\"\n" +
             std::string(ONE_ENTRY),
         "empty-one: needs names or paths"},
        {std::string(ONE_ENTRY).replace(std::string(ONE_ENTRY).find("\"safe\""), 6, "\"Keep\""),
         "unknown variant `Keep`"},
        {std::string(ONE_ENTRY) + "title = \"again\"\n", "title"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // One bad entry fails the whole text; no partial list comes back.
        auto r = parse(c.text);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    }
}

TEST(ExplainParse, AcceptedForms) {
    // An explicit empty entry array is accepted and yields no entries, while empty text fails for
    // lack of the entry table.
    auto none = parse("entry = []\n");
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->empty());

    // An empty name still counts as a name; unknown keys are ignored; paths
    // alone will do.
    auto r = parse(
        "[[entry]]\nid = \"a\"\ntitle = \"A\"\nnames = [\"\"]\ncolour = \"red\"\npurpose = \"p\"\n"
        "delete = \"d\"\nafter = \"a\"\nrisk = \"keep\"\n"
        "[[entry]]\nid = \"b\"\ntitle = \"B\"\npaths = [\"x\\\\y\"]\npurpose = \"p\"\n"
        "delete = \"d\"\nafter = \"a\"\nrisk = \"review\"\n");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 2u);
    // names [""] is kept as one empty name, and the unknown key colour leaves no trace.
    EXPECT_EQ((*r)[0].names, std::vector<std::string>{""});
    EXPECT_EQ((*r)[0].risk, Level::Keep);
    // The C++ literal "x\\\\y" is the TOML string "x\\y", which reads as x\y with one backslash.
    EXPECT_EQ((*r)[1].paths, std::vector<std::string>{"x\\y"});
    EXPECT_EQ((*r)[1].risk, Level::Review);
}

TEST(ExplainBuiltin, EntriesAsShipped) {
    // Order matters, because the checks below reach entries by index.
    const std::vector<Entry>& b = builtin();
    const std::vector<std::pair<std::string, Level>> want = {
        {"winsxs", Level::Keep},
        {"softwaredistribution", Level::Review},
        {"windows-installer", Level::Keep},
        {"driverstore", Level::Keep},
        {"system-volume-information", Level::Keep},
        {"windows-temp", Level::Safe},
        {"user-temp", Level::Safe},
        {"windows-dir", Level::Keep},
        {"program-files", Level::Keep},
        {"programdata", Level::Keep},
        {"pagefile", Level::Keep},
        {"recycle-bin", Level::Review},
        {"windows-old", Level::Review},
        {"steam-library", Level::Review},
        {"steam-shadercache", Level::Safe},
        {"steam-downloading", Level::Safe},
        {"epic-games", Level::Review},
        {"epic-vault", Level::Safe},
        {"adobe-media-cache", Level::Safe},
        {"adobe-common", Level::Review},
        {"office-cache", Level::Review},
        {"onedrive", Level::Keep},
        {"teams-cache", Level::Review},
        {"zoom", Level::Review},
        {"line", Level::Review},
        {"chrome-profile", Level::Keep},
        {"edge-profile", Level::Keep},
        {"firefox-profile", Level::Keep},
        {"browser-cache", Level::Safe},
        {"nvidia-installer", Level::Safe},
        {"amd-installer", Level::Safe},
        {"downloads", Level::Review},
        {"user-documents", Level::Review},
    };
    // Count and order are both fixed, so adding or moving an entry shifts the indices used below.
    ASSERT_EQ(b.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(b[i].id, want[i].first);
        EXPECT_EQ(b[i].risk, want[i].second);
        // Every shipped entry must carry all three texts.
        EXPECT_FALSE(b[i].purpose.empty() || b[i].delete_.empty() || b[i].after.empty());
    }
    // Index 7 is windows-dir, 28 browser-cache, 29 nvidia-installer, 30 amd-installer and 6
    // user-temp. Patterns are lower case and separated by backslashes, with "*" as a wildcard
    // part.
    EXPECT_EQ(b[7].paths, std::vector<std::string>{"windows"});
    EXPECT_EQ(b[28].paths,
              (std::vector<std::string>{"*\\user data\\*\\cache", "*\\user data\\*\\code cache"}));
    // This is the only pattern here that names a drive; the node tests below show it matches only
    // on drive C.
    EXPECT_EQ(b[30].paths, std::vector<std::string>{"c:\\amd"});
    EXPECT_EQ(b[6].title, "你的暫存資料夾（AppData\\Local\\Temp）");
    EXPECT_EQ(b[29].names, std::vector<std::string>{"nvidia_install"});
    EXPECT_EQ(b[29].paths.size(), 3u);
}

// ---------------------------------------------------------------------------
// Explaining a node

struct Want {
    std::string rel;      // the node to explain
    std::string title;    // empty: no explanation
    std::string matched;  // relative path of the matched node ("" for the root)
    // True when the node lies below the matched node rather than being that node.
    bool inside = false;
};

// An unknown id gives "?", so a misspelt id fails the comparison. An empty title would instead
// tell check to expect no explanation at all.
std::string title_of(const std::string& id) {
    for (const Entry& e : builtin()) {
        if (e.id == id) return e.title;
    }
    return "?";
}

// Each case explains one node with the built-in entries and the given rules; an empty title
// expects no explanation.
void check(const MiniTree& m, const std::vector<Want>& cases, std::span<const rules::Rule> rs) {
    for (const Want& w : cases) {
        // The root path leads the trace, so failures under the Windows root and the POSIX root can
        // be told apart.
        SCOPED_TRACE(m.tree().path(0) + " " + w.rel);
        const auto x = explain(m.tree(), m.id(w.rel), builtin(), rs);
        if (w.title.empty()) {
            EXPECT_FALSE(x) << x->title;
            continue;
        }
        ASSERT_TRUE(x);
        EXPECT_EQ(x->title, w.title);
        EXPECT_EQ(x->source, "rule");
        // The relative path "" names the root, so its expected full path is the tree's own root
        // path.
        EXPECT_EQ(x->matched, m.tree().path(m.id(w.matched)));
        EXPECT_EQ(x->inside, w.inside);
    }
}

// The same places under a Windows root and a POSIX root explain alike.
TEST(ExplainNode, BuiltinEntriesInBothPathStyles) {
    // Folder names mix letter cases (DownLoads, User Data) to show that matching ignores case.
    const std::vector<testing::mini::Entry> entries = {
        file("Windows/Temp/a.tmp"),
        file("Windows/WinSxS/x.dll"),
        file("Windows/notepad.exe"),
        file("Users/me/AppData/Local/Google/Chrome/User Data/Default/Cache/f_0001"),
        file("Users/me/AppData/Local/Google/Chrome/User Data/Default/Preferences"),
        file("Users/me/AppData/Local/Temp/t.txt"),
        file("Users/me/DownLoads/setup.exe"),
        file("Users/me/下載/a.zip"),
        dir("amd"),
        file("plain/readme.txt"),
    };
    const std::vector<rules::Rule> no_rules;
    // The same layout is built under "C:\\" and "/"; m.id and tree().path turn the relative
    // expectations into each style's paths.
    for (const std::string root : {"C:\\", "/"}) {
        const MiniTree m(root, entries);
        // The nearer entry wins: a.tmp is explained by windows-temp at Windows/Temp, not by
        // windows-dir at Windows. The Cache folder matches the browser-cache pattern, while its
        // sibling Preferences falls to chrome-profile at User Data. 下載 counts as a downloads name,
        // and plain has no explanation.
        check(
            m,
            {
                {"Windows/Temp/a.tmp", title_of("windows-temp"), "Windows/Temp", true},
                {"Windows/WinSxS/x.dll", title_of("winsxs"), "Windows/WinSxS", true},
                {"Windows", title_of("windows-dir"), "Windows", false},
                {"Windows/notepad.exe", title_of("windows-dir"), "Windows", true},
                {"Users/me/AppData/Local/Google/Chrome/User Data/Default/Cache",
                 title_of("browser-cache"),
                 "Users/me/AppData/Local/Google/Chrome/User Data/Default/Cache", false},
                {"Users/me/AppData/Local/Google/Chrome/User Data/Default/Preferences",
                 title_of("chrome-profile"), "Users/me/AppData/Local/Google/Chrome/User Data",
                 true},
                {"Users/me/AppData/Local/Temp/t.txt", title_of("user-temp"),
                 "Users/me/AppData/Local/Temp", true},
                {"Users/me/DownLoads/setup.exe", title_of("downloads"), "Users/me/DownLoads", true},
                {"Users/me/下載", title_of("downloads"), "Users/me/下載", false},
                {"plain/readme.txt", "", "", false},
            },
            no_rules);
    }
    // "c:\amd" names only the folder on drive C.
    check(MiniTree("C:\\", {dir("AMD")}), {{"AMD", title_of("amd-installer"), "AMD", false}},
          no_rules);
    // On another drive, or under a POSIX root, the same folder gets no explanation.
    check(MiniTree("D:\\", {dir("AMD")}), {{"AMD", "", "", false}}, no_rules);
    check(MiniTree("/", {dir("amd")}), {{"amd", "", "", false}}, no_rules);
}

TEST(ExplainNode, RootMatchesByPathNotByName) {
    const std::vector<rules::Rule> no_rules;
    // The root's name is the whole root path: a names entry never takes it.
    check(MiniTree("C:\\Downloads", {file("a.txt")}), {{"a.txt", "", "", false}}, no_rules);
    // With "C:\\Windows" as the root, windows-dir still matches by path. matched "" is the root
    // itself, and the file lies inside it.
    check(MiniTree("C:\\Windows", {file("a.txt")}), {{"a.txt", title_of("windows-dir"), "", true}},
          no_rules);
    // A two-part pattern beginning with "*" needs two parts in the path.
    std::vector<Entry> star = builtin();
    star.push_back(Entry{"root", "Root", {}, {"*\\c:"}, "p", "d", "a", Level::Safe});
    // The root "C:" is a single path part, so the two-part pattern "*\\c:" cannot match it, and no
    // built-in entry matches a.txt either.
    const MiniTree m("C:", {file("a.txt")});
    EXPECT_FALSE(explain(m.tree(), m.id("a.txt"), star, no_rules));
}

TEST(ExplainNode, CleanupRulesAndTheirSentences) {
    // Two rules are parsed: a no_delete "risky" rule found by the folder name toolcache, and a
    // "safe" rule that names Windows and so collides with the built-in windows-dir entry.
    auto parsed = rules::parse_rules(R"(
[[rule]]
id = "tool-cache"
title = "Tool cache"
kind = "dir"
names = ["toolcache"]
no_delete = true
evidence = "seen beside tool.cfg"
risk = "risky"
explain = "A tool keeps its downloads here."

[[rule]]
id = "build-out"
title = "Build output"
kind = "dir"
names = ["Windows"]
risk = "safe"
explain = "Generated."
)");
    ASSERT_TRUE(parsed) << parsed.error().message;
    std::vector<rules::Rule> rs = std::move(*parsed);
    for (rules::Rule& r : rs) rules::normalize(r);
    const MiniTree m("C:\\", {file("x/toolcache/sub/f.bin"), file("Windows/Temp/a.tmp"),
                              file("Windows/System/b.dll")});

    // A file two levels below toolcache is explained by the rule, since no built-in entry covers
    // these folders.
    const auto inside = explain(m.tree(), m.id("x/toolcache/sub/f.bin"), builtin(), rs);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->title, "Tool cache");
    EXPECT_EQ(inside->purpose, "A tool keeps its downloads here.");
    // The risk "risky" reads as Level::Keep. The rule's explain text becomes purpose, while delete
    // and after are fixed sentences the code supplies, because a rule carries neither.
    EXPECT_EQ(inside->risk, Level::Keep);
    EXPECT_EQ(inside->delete_, "這裡只說明，請用該程式自己的設定或清理功能。");
    EXPECT_EQ(inside->after, "可能讓程式出錯或資料遺失。");
    EXPECT_EQ(inside->evidence, "seen beside tool.cfg");
    EXPECT_TRUE(inside->inside);
    // matched is the toolcache folder, the nearest node the rule names, and not the file itself.
    EXPECT_EQ(inside->matched, "C:\\x\\toolcache");

    // At one node an entry wins over a rule; a nearer entry wins over a rule above it.
    const auto temp = explain(m.tree(), m.id("Windows/Temp/a.tmp"), builtin(), rs);
    ASSERT_TRUE(temp);
    EXPECT_EQ(temp->title, title_of("windows-temp"));
    // Here the node's ancestor Windows is named by both the rule and windows-dir, and the entry
    // gives the explanation.
    const auto win = explain(m.tree(), m.id("Windows/System/b.dll"), builtin(), rs);
    ASSERT_TRUE(win);
    EXPECT_EQ(win->title, title_of("windows-dir"));
    // Without the entries the rule speaks, with its level's sentences.
    const auto by_rule = explain(m.tree(), m.id("Windows/System/b.dll"), {}, rs);
    ASSERT_TRUE(by_rule);
    EXPECT_EQ(by_rule->title, "Build output");
    EXPECT_EQ(by_rule->delete_, "可以刪。");
    // These are the fixed sentences for a safe rule, unlike the Keep ones above.
    EXPECT_EQ(by_rule->after, "需要時程式會自己重建或重新下載，只是第一次會比較慢。");
    EXPECT_EQ(by_rule->evidence, "");
}

// ---------------------------------------------------------------------------
// JSON form

Explanation sample() {
    // The title holds quotes and matched holds a backslash, so escaping is tested both when
    // writing and when reading back.
    Explanation x;
    x.source = "claude-code";
    x.title = "T \"q\"";
    x.purpose = "用途";
    x.delete_ = "d";
    x.after = "a";
    x.risk = Level::Keep;
    x.matched = "C:\\x";
    x.inside = true;
    x.evidence = "e";
    return x;
}

TEST(ExplainJson, WrittenInKeyOrderAndReadBack) {
    const Explanation x = sample();
    const std::string text = json::write(to_json(x), false);
    // Compact output with keys in alphabetical order and risk as its lower-case name.
    EXPECT_EQ(text,
              "{\"after\":\"a\",\"delete\":\"d\",\"evidence\":\"e\",\"inside\":true,"
              "\"matched\":\"C:\\\\x\",\"purpose\":\"用途\",\"risk\":\"keep\","
              "\"source\":\"claude-code\",\"title\":\"T \\\"q\\\"\"}");
    auto back = from_json_text(text);
    ASSERT_TRUE(back) << back.error().message;
    // Reading the text back gives an Explanation equal to the original in every field.
    EXPECT_EQ(*back, x);

    // Array form in field order, with and without evidence.
    auto arr = from_json_text(R"(["s","t","p","d","a",{"review":null},"m",false])");
    ASSERT_TRUE(arr) << arr.error().message;
    EXPECT_EQ(arr->risk, Level::Review);
    EXPECT_EQ(arr->evidence, "");
    EXPECT_EQ(arr->matched, "m");
}

TEST(ExplainJson, RefusedForms) {
    const std::string full =
        R"({"source":"s","title":"t","purpose":"p","delete":"d","after":"a","risk":"safe",)"
        R"("matched":"m","inside":false})";
    auto ok = from_json_text(full);
    ASSERT_TRUE(ok) << ok.error().message;
    // The object form without evidence is the baseline: evidence may be left out, while dropping
    // inside fails.
    EXPECT_EQ(ok->evidence, "");

    // The lambda replaces the first occurrence of from, so each case breaks exactly one thing in
    // full.
    auto replace = [&](std::string_view from, std::string_view to) {
        std::string s = full;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        std::string text;
        std::string message;
    };
    // Arrays of 7 and of 10 elements are both refused, with a message naming 9 elements. A bare
    // number is no Explanation at all.
    const std::vector<Case> cases = {
        {replace(R"(,"inside":false)", ""), "missing field `inside`"},
        {replace(R"("risk":"safe")", R"("risk":"Keep")"), "unknown variant `Keep`"},
        {replace(R"("inside":false)", R"("inside":"false")"), "expected a boolean"},
        {replace(R"("title":"t")", R"("title":5)"), "expected a string"},
        {replace(R"("title":"t")", R"("title":"t","title":"u")"), "duplicate field `title`"},
        {R"(["s","t","p","d","a","safe","m"])", "expected struct Explanation with 9 elements"},
        {R"(["s","t","p","d","a","safe","m",true,"e","x"])", "with 9 elements"},
        {"42", "expected struct Explanation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = from_json_text(c.text);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
    }
}

// The card of a result record: the value of its top-level key "card", read strictly.
TEST(ExplainJson, CardOfARecord) {
    const std::string card =
        R"({"source":"s","title":"t","purpose":"p","delete":"d","after":"a","risk":"keep",)"
        R"("matched":"m","inside":false})";
    // twice repeats title inside the card object itself.
    const std::string twice =
        R"({"source":"s","title":"t","purpose":"p","delete":"d","after":"a","risk":"keep",)"
        R"("matched":"m","inside":false,"title":"u"})";
    struct Case {
        std::string what;
        std::string text;
        bool json;
        std::string error;  // of the card; empty when it reads
    };
    // Only the top-level key is read, and strictly: a duplicate inside the card fails, duplicates
    // elsewhere are ignored, and of two cards the last one wins. A missing card, a card nested
    // deeper or a top level that is not an object all read as null.
    const std::vector<Case> cases = {
        {"a card", R"({"answer":null,"card":)" + card + "}", true, ""},
        {"a key given twice in the card", R"({"card":)" + twice + "}", true,
         "duplicate field `title`"},
        {"keys given twice elsewhere", R"({"x":{"a":1,"a":2},"card":)" + card + R"(,"y":0,"y":1})",
         true, ""},
        {"the last of two cards", R"({"card":)" + twice + R"(,"card":)" + card + "}", true, ""},
        {"a card nested deeper", R"({"x":{"card":)" + twice + "}}", true,
         "invalid type: null, expected struct Explanation"},
        {"no card", R"({"x":1})", true, "invalid type: null, expected struct Explanation"},
        {"not an object", "[1]", true, "invalid type: null, expected struct Explanation"},
        {"not JSON", R"({"card":)", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // read_json gives no value when the text is not JSON; otherwise it holds the outcome of
        // reading the card.
        const auto r = read_json(c.text, "card");
        ASSERT_EQ(r.has_value(), c.json);
        if (!c.json) continue;
        if (c.error.empty()) {
            // *r is the card's own result, nested inside the outer optional.
            ASSERT_TRUE(*r) << r->error().message;
            EXPECT_EQ((*r)->title, "t");
            EXPECT_EQ((*r)->risk, Level::Keep);
        } else {
            ASSERT_FALSE(*r);
            EXPECT_EQ(r->error().message, c.error);
        }
    }
}

}  // namespace
}  // namespace qmk::explain
