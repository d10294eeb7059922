/*
 * Checks the pure helpers behind asking an AI tool, without starting any tool: cutting a tool's
 * output to one line, spotting a too-old tool from its error text, the PATH search on Windows and
 * POSIX, the size and type facts gathered for a folder and their JSON, the two prompts, the answer
 * schemas, and reading answers back. Each test feeds literal text or a small MiniTree and compares
 * exact strings, so any change to a user-facing sentence or to the JSON layout must be mirrored
 * here.
 */
#include "core/advice/ai.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/tree_builder.hpp"

namespace qmk::ai {
namespace {

using testing::mini::dir;
using testing::mini::file;
using testing::mini::MiniTree;

// ---------------------------------------------------------------------------
// Texts from a tool's output

TEST(AiText, FirstLine) {
    // Blank input, including input made only of ASCII whitespace and the ideographic space U+3000,
    // falls back to the placeholder. Otherwise leading blank lines are skipped and the first line
    // is trimmed of spaces and its trailing \r, so "\n\n  Error: boom  \r\nnext" gives "Error:
    // boom".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "（沒有訊息）"},
        {" \n\t\r\n\u3000\n", "（沒有訊息）"},
        {"\n\n  Error: boom  \r\nnext", "Error: boom"},
        {"one", "one"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(first_line(in), want);
    }
}

TEST(AiText, TooOldMessage) {
    EXPECT_EQ(too_old_message(false, "\nerror: Unknown OPTION '--tools'\n"),
              "這個版本的 Claude Code 太舊，請更新後再試（error: Unknown OPTION '--tools'）");
    // The recognised phrase may sit on any line, but the quoted detail is the first non-blank line
    // of the whole text: here the phrase is on the second line, yet "x" is quoted.
    EXPECT_EQ(too_old_message(true, "x\nerror: unexpected argument '--ephemeral' found"),
              "這個版本的 Codex 太舊，請更新後再試（x）");
    // Any of these phrases in the middle of the text is enough to give a message; text with none
    // of them, such as a login error, gives nothing.
    for (const std::string e :
         {"unrecognized option", "unknown argument", "Unknown feature flag"}) {
        SCOPED_TRACE(e);
        EXPECT_TRUE(too_old_message(true, "a " + e + " b"));
    }
    EXPECT_FALSE(too_old_message(false, "not logged in"));
}

// ---------------------------------------------------------------------------
// Finding a tool

TEST(AiFindTool, WindowsSearchOrder) {
    // Only the paths in this set count as files, so each expectation shows which candidate the
    // search settled on first.
    const std::set<std::string> files = {"C:\\a\\claude.cmd", "C:\\b\\claude.exe",
                                         "C:\\c;d\\codex.bat", "C:\\c;d\\codex.cmd", ".\\gem.exe"};
    auto is_file = [&](const std::string& p) { return files.count(p) != 0; };
    // An earlier folder wins over a better extension later; quotes may hold a ";".
    const std::string path = "C:\\none;C:\\a\\;C:\\b;\"C:\\c;d\";";
    // The entry "C:\\a\\" already ends in a backslash, and the result has no doubled separator.
    // claude.cmd in that earlier folder beats claude.exe in the later C:\\b.
    EXPECT_EQ(search_path("claude", path, true, is_file), "C:\\a\\claude.cmd");
    // The quoted entry "C:\\c;d" stays one folder with its quotes dropped, and cmd is preferred to
    // bat inside it.
    EXPECT_EQ(search_path("codex", path, true, is_file), "C:\\c;d\\codex.cmd");
    // The trailing ";" leaves an empty entry, which is searched as the current folder ".".
    EXPECT_EQ(search_path("gem", path, true, is_file), ".\\gem.exe");  // the empty part
    EXPECT_FALSE(search_path("nothing", path, true, is_file));
    // Within one folder exe wins over cmd and bat.
    const std::set<std::string> one = {"C:\\t\\x.bat", "C:\\t\\x.cmd", "C:\\t\\x.exe"};
    // All three extensions exist in one folder and exe is returned, so extension order applies
    // within a folder, after folder order.
    EXPECT_EQ(search_path("x", "C:\\t", true, [&](const std::string& p) { return one.count(p); }),
              "C:\\t\\x.exe");
}

TEST(AiFindTool, PosixSearchTakesTheBareName) {
    const std::set<std::string> files = {"/opt/bin/claude", "/usr/bin/claude.exe"};
    auto is_file = [&](const std::string& p) { return files.count(p) != 0; };
    // On POSIX no extension is tried: claude.exe in the earlier folder /usr/bin is ignored, and
    // the trailing slash of "/opt/bin/" is not doubled when the name is joined.
    EXPECT_EQ(search_path("claude", "/usr/bin:/opt/bin/", false, is_file), "/opt/bin/claude");
    // The list is colon-separated, and the empty entry between two colons becomes ".", as on
    // Windows.
    EXPECT_EQ(split_path_list("/a::/b", false), (std::vector<std::string>{"/a", ".", "/b"}));
}

// ---------------------------------------------------------------------------
// Folder facts

TEST(AiFacts, FolderAndFile) {
    // Eight extensions: the six largest stay; "bb" and "cc" tie at 300 and keep
    // the order of their categories (text files before videos... by slot).
    const MiniTree m("C:\\", {
                                 file("d/a.mp4", 900, 0, 1),
                                 file("d/b.jpg", 800, 0, 2),
                                 file("d/sub1/c.mp3", 700, 0, 3),
                                 file("d/sub2/e.pdf", 10, 0, 4),
                                 file("d/sub2/f.zip", 500, 0, 5),
                                 file("d/g.cc", 300, 0, 7),
                                 file("d/h.bb", 300, 0, 4),
                                 file("d/noext", 5, 0, 0),
                                 dir("d/empty"),
                             });
    // The root is "C:\\", so the folder path is joined as "C:\\d" with no doubled backslash.
    const FolderFacts f = folder_facts(m.tree(), m.id("d"));
    EXPECT_EQ(f.path, "C:\\d");
    // 900+800+700+10+500+300+300+5 = 3515: every file below d, at any depth, is summed and
    // counted.
    EXPECT_EQ(f.size_bytes, 3515u);
    EXPECT_EQ(f.files, 8u);
    // Only folders are counted here: sub1, sub2 and the empty one.
    EXPECT_EQ(f.folders, 3u);
    // pdf (10 bytes) and the file without an extension (5 bytes) fall outside the six that are
    // kept. The pairs are ordered by total bytes, largest first.
    const std::vector<std::pair<std::string, uint64_t>> types = {
        {"mp4", 900}, {"jpg", 800}, {"mp3", 700}, {"zip", 500}, {"bb", 300}, {"cc", 300}};
    EXPECT_EQ(f.types, types);
    // Only the names of direct child folders appear; files such as a.mp4 are not listed.
    EXPECT_EQ(f.subfolders, (std::vector<std::string>{"sub1", "sub2", "empty"}));

    // Facts about a file hold its own full path and size, with zero counts and empty lists, and
    // every key is still written.
    const FolderFacts leaf = folder_facts(m.tree(), m.id("d/a.mp4"));
    // facts_json pretty-prints with a two-space indent, escapes each backslash and writes all
    // seven keys in this order.
    EXPECT_EQ(facts_json(leaf),
              "{\n  \"path\": \"C:\\\\d\\\\a.mp4\",\n  \"sizeBytes\": 900,\n  \"files\": 0,\n"
              "  \"folders\": 0,\n  \"types\": [],\n  \"subfolders\": []\n}");
    FolderFacts small;
    small.path = "/x";
    // A type pair is written as a two-element array, and an empty extension is kept as "".
    small.types = {{"", 7}};
    small.subfolders = {"a"};
    EXPECT_EQ(facts_json(small),
              "{\n  \"path\": \"/x\",\n  \"sizeBytes\": 0,\n  \"files\": 0,\n  \"folders\": 0,\n"
              "  \"types\": [\n    [\n      \"\",\n      7\n    ]\n  ],\n"
              "  \"subfolders\": [\n    \"a\"\n  ]\n}");
}

// ---------------------------------------------------------------------------
// Prompts

TEST(AiPrompt, FolderQuestion) {
    const std::string empty = ask_prompt({});
    EXPECT_EQ(
        empty.substr(0, empty.find('\n')),
        "你是 Windows 磁碟清理助手，回答給不懂電腦的一般使用者看（繁體中文、白話、每欄一句）。");
    // The prompt ends with a blank line, then the facts as a JSON array, then a newline; an empty
    // list gives "[]".
    EXPECT_TRUE(empty.ends_with("看看內容。\n\n[]\n")) << empty;
    // Eleven newlines in the empty case pin the number of instruction lines, so adding or merging
    // a line must change this count.
    EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 11);

    FolderFacts f;
    // Quotes and backslashes in a path are escaped inside the embedded JSON, and each object is
    // indented one level deeper because it sits inside the array.
    f.path = "C:\\x \"y\"";
    const std::vector<FolderFacts> list = {f};
    EXPECT_TRUE(
        ask_prompt(list).ends_with("\n\n[\n  {\n    \"path\": \"C:\\\\x \\\"y\\\"\",\n"
                                   "    \"sizeBytes\": 0,\n    \"files\": 0,\n"
                                   "    \"folders\": 0,\n    \"types\": [],\n"
                                   "    \"subfolders\": []\n  }\n]\n"));
}

// Builds a card with one-letter placeholder texts, so the prompt test can find each field's line
// by its letter. The source and the level choose the wording the prompt uses.
explain::Explanation card(std::string source, explain::Level level, std::string evidence = "") {
    explain::Explanation c;
    c.source = std::move(source);
    c.title = "T";
    c.purpose = "P";
    c.delete_ = "D";
    c.after = "A";
    c.risk = level;
    c.evidence = std::move(evidence);
    return c;
}

TEST(AiPrompt, FollowupRefusals) {
    const FolderFacts f;
    const auto c = card("rule", explain::Level::Review);
    // These are ten identical turns. Each case passes a prefix of them, so apart from the question
    // only the turn count varies.
    const std::vector<Turn> ten(10, Turn{"q", "a"});
    std::string five_hundred;
    // "字" is three bytes in UTF-8, so 500 of them make 1500 bytes; the limit is counted in
    // characters, not bytes.
    for (int i = 0; i < 500; ++i) five_hundred += "字";
    struct Case {
        std::string question;
        size_t turns;
        std::string message;  // empty: accepted
    };
    // Blank questions are refused. A 500-character question passes and a 501-character one fails;
    // 9 earlier turns pass and 10 fail.
    const std::vector<Case> cases = {
        {"   ", 0, "請先輸入問題"},
        {"", 0, "請先輸入問題"},
        {five_hundred, 0, ""},
        {five_hundred + "字", 0, "問題太長了（最多 500 字）"},
        {"ok?", 10, "這個項目已經追問 10 次；要再問請先清除對話"},
        {"ok?", 9, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.question.substr(0, 12));
        const auto r = followup_prompt(f, c, std::nullopt,
                                       std::span<const Turn>(ten).first(k.turns), k.question);
        if (k.message.empty()) {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, k.message);
        }
    }
}

TEST(AiPrompt, FollowupText) {
    FolderFacts f;
    f.path = "C:\\x";
    // Earlier turns are trimmed on both sides before they are quoted, like the new question.
    const std::vector<Turn> turns = {{" first? ", " yes \n"}};
    // This is a rule card at level Keep with a block reason. The prompt therefore adds the
    // sentence that this item is such a case, quotes the reason in the delete-check line and
    // prints the evidence line.
    const auto r = followup_prompt(f, card("rule", explain::Level::Keep, "why"),
                                   std::string("in use"), turns, "  again?  ");
    ASSERT_TRUE(r);
    const std::string want =
        "你是 Windows 磁碟清理助手，正在回答一般使用者對某個項目的追問。\n"
        "回答規則：\n"
        "- 把給使用者的回答放在 answer 欄位：繁體中文、白話，150 字以內的純文字，不要程式碼區塊。\n"
        "- 你只看得到名稱、路徑和統計數字，看不到檔案內容；不要假裝看過內容。\n"
        "- 絕對不要說「可以直接刪」或保證刪了一定沒事。\n"
        "- "
        "「目前的判斷」若來自本機規則，它是權威答案，不要推翻；本機判斷為「不要刪」或刪除會被擋下時"
        "，"
        "絕對不要建議刪除。這個項目屬於這種情況。\n"
        "- 不確定時，告訴使用者怎麼自己確認，例如：打開資料夾看看內容、到 Windows "
        "設定的「應用程式」看是哪個程式、或查是哪個程式在寫入這裡。\n"
        "\n"
        "項目資訊（只有名稱與統計）：\n" +
        facts_json(f) +
        "\n\n"
        "目前的判斷：\n"
        "來源：本機規則（權威答案，不要推翻）\n"
        "名稱：T\n用途：P\n能不能刪：D\n刪了會怎樣：A\n等級：不要刪\n"
        "怎麼判斷的：why\n"
        "刪除檢查：這個項目在刪除時會被擋下（in use）\n"
        "\n"
        "之前的對話：\n"
        "使用者：first?\n助手：yes\n"
        "\n"
        "使用者的新問題：again?\n";
    // The prompt is compared whole, so any change of wording or line order in followup_prompt must
    // be mirrored in want.
    EXPECT_EQ(*r, want);

    // An AI card of level Review without a reason: no strictness sentence, no
    // evidence line, no earlier turns.
    const auto ai =
        followup_prompt(f, card("claude-code", explain::Level::Review), std::nullopt, {}, "q");
    ASSERT_TRUE(ai);
    // A source other than "rule" is presented as the AI's earlier explanation, not as an
    // authoritative answer.
    EXPECT_NE(ai->find("來源：AI 先前的說明（僅供參考）\n"), std::string::npos);
    // The strictness rule ends right after its own text, without the extra sentence that Keep or
    // blocked items get.
    EXPECT_NE(ai->find("絕對不要建議刪除。\n"), std::string::npos);
    // Empty evidence leaves the line out instead of writing it empty.
    EXPECT_EQ(ai->find("怎麼判斷的"), std::string::npos);
    EXPECT_NE(ai->find("等級：建議先看一下\n"), std::string::npos);
    // With no earlier turns the section shows a placeholder line rather than nothing.
    EXPECT_NE(ai->find("之前的對話：\n（沒有）\n\n"), std::string::npos);
}

TEST(AiSchema, BothSchemasByteExact) {
    // The schema is written compactly with its keys in alphabetical order. The byte sizes pin the
    // exact text, including the UTF-8 descriptions.
    const std::string follow = json::write(answer_schema(true), false);
    EXPECT_EQ(follow,
              "{\"additionalProperties\":false,\"properties\":{\"answer\":{\"description\":"
              "\"給使用者的回答：繁體中文、白話、150 字以內的純文字\",\"type\":\"string\"}},"
              "\"required\":[\"answer\"],\"type\":\"object\"}");
    EXPECT_EQ(follow.size(), 200u);
    // The folder schema allows only review or keep for risk, so it offers an AI answer no safe
    // level.
    const std::string folders = json::write(answer_schema(false), false);
    EXPECT_EQ(
        folders,
        "{\"additionalProperties\":false,\"properties\":{\"answers\":{\"items\":{"
        "\"additionalProperties\":false,\"properties\":{\"after\":{\"description\":\"刪了會怎樣\","
        "\"type\":\"string\"},\"delete\":{\"description\":\"能不能刪\",\"type\":\"string\"},"
        "\"path\":{\"description\":\"原樣的路徑\",\"type\":\"string\"},\"purpose\":{"
        "\"description\":\"用途\",\"type\":\"string\"},\"risk\":{\"enum\":[\"review\",\"keep\"],"
        "\"type\":\"string\"},\"title\":{\"description\":\"短名稱\",\"type\":\"string\"}},"
        "\"required\":[\"path\",\"title\",\"purpose\",\"delete\",\"after\",\"risk\"],\"type\":"
        "\"object\"},\"type\":\"array\"}},\"required\":[\"answers\"],\"type\":\"object\"}");
    EXPECT_EQ(folders.size(), 567u);
}

// ---------------------------------------------------------------------------
// Reading answers

std::string element(std::string path, std::string purpose = "用途", std::string risk = "keep") {
    // json::quote escapes each value, so paths with backslashes remain valid JSON.
    return R"({"path":)" + json::quote(path) + R"(,"title":"T","purpose":)" + json::quote(purpose) +
           R"(,"delete":"D","after":"A","risk":)" + json::quote(risk) + "}";
}

TEST(AiAnswers, KeptAndSkippedElements) {
    const std::vector<std::string> asked = {"C:\\Data\\Cache", "D:\\x"};
    // The elements, in order, are: a trimmed, differently cased copy of the first asked path; a
    // "safe" risk; a 601-character purpose; a path never asked; a blank purpose; an object with a
    // duplicate key; the array form; a bare number; and a 600-character purpose. Blanks around the
    // whole text are allowed.
    const std::string text = R"(  {"answers":[)" + element(" c:\\data\\CACHE ", " 用途 ", "Keep ") +
                             "," + element("D:\\x", "p", "safe") + "," +
                             element("D:\\X", std::string(601, 'p')) + "," + element("E:\\other") +
                             "," + element("D:\\x", "  ") + "," +
                             R"({"path":"D:\\x","title":"T","title":"U","purpose":"p",)"
                             R"("delete":"d","after":"a","risk":"keep"},)" +
                             R"(["D:\\x","T2","p","d","a","keep"],)" + R"(5,)" +
                             element("D:\\x", std::string(600, 'p')) + "]}  ";
    // Only four elements survive. Bad elements are dropped one at a time instead of failing the
    // whole answer, and several answers for the same path are all kept.
    const auto r = parse_answers(text, asked, Provider::Codex);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 4u);
    // Paths are matched after trimming and without regard to case, and matched reports the asked
    // spelling, not the AI's.
    EXPECT_EQ((*r)[0].matched, "C:\\Data\\Cache");
    EXPECT_EQ((*r)[0].purpose, "用途");
    // "Keep " reads as Keep, so risk is trimmed and read without regard to case.
    EXPECT_EQ((*r)[0].risk, explain::Level::Keep);
    EXPECT_EQ((*r)[0].source, "codex");
    EXPECT_FALSE((*r)[0].inside);
    EXPECT_EQ((*r)[1].risk, explain::Level::Review);  // "safe" is never taken
    // The array form takes its fields in the order path, title, purpose, delete, after, risk.
    EXPECT_EQ((*r)[2].title, "T2");
    // 600 characters is the longest purpose kept; the 601-character one was dropped.
    EXPECT_EQ((*r)[3].purpose.size(), 600u);
}

TEST(AiAnswers, Failures) {
    const std::vector<std::string> asked = {"C:\\a"};
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"{\"answers\":[]} x", "AI 的回答不是有效的 JSON："},
        {"[]", "AI 的回答不是預期的格式（沒有 answers）"},
        {"{\"answers\":{}}", "AI 的回答不是預期的格式（沒有 answers）"},
        {"{\"answers\":[" + element("C:\\a", std::string(601, 'x')) + "]}",
         "AI 沒有回答任何一個資料夾"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto r = parse_answers(c.text, asked, Provider::ClaudeCode);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    }
}

TEST(AiAnswers, Followup) {
    std::string long_text;
    // These are 2001 three-byte characters. The cut falls at 2000 characters, so no character is
    // split, and an ellipsis is appended.
    for (int i = 0; i < 2001; ++i) long_text += "字";
    std::string cut;
    for (int i = 0; i < 2000; ++i) cut += "字";
    // Every failure gives the same retry message as the result, not an error: text that is not
    // JSON, an answer that is not a string, or text left empty after trimming and removing a code
    // fence. A fence with a language tag is removed together with its closing fence.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"answer":"  hello  "})", "hello"},
        {R"({"answer":"```text\nthe reply\n```  \n"})", "the reply"},
        {R"({"answer":"```"})", "AI 沒有回答，請再試一次"},
        {R"({"answer":"```only a fence"})", "AI 沒有回答，請再試一次"},
        {R"({"answer":"  "})", "AI 沒有回答，請再試一次"},
        {R"({"answer":5})", "AI 沒有回答，請再試一次"},
        {"not json", "AI 沒有回答，請再試一次"},
        {R"({"answer":")" + long_text + "\"}", cut + "…"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in.substr(0, 40));
        EXPECT_EQ(parse_followup(in), want);
    }
}

TEST(AiProvider, IdsAndLabels) {
    // id gives the lower-case key with hyphens, and label gives the display name.
    EXPECT_EQ(Provider(Provider::ClaudeCode).id(), "claude-code");
    EXPECT_EQ(Provider(Provider::Codex).label(), "Codex");
    EXPECT_EQ(Provider(Provider::Gemini).id(), "gemini");
    EXPECT_EQ(Provider(Provider::Claude).label(), "Claude");
}

}  // namespace
}  // namespace qmk::ai
