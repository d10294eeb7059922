// ai-ask, ai-followup (with --diag) and ai-check run as the program against
// the stand-in tool (tests/tools/fake_tool.cpp) copied as "claude" and "codex"
// into a private PATH folder. The stand-in records its arguments, input and
// working folder beside itself and answers in the mode of "fake-mode", or of
// the next line of "fake-modes" for each question. Time-outs use the test
// hook that shortens the AI time limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/json.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/line_format.hpp"
#include "support/process_probe.hpp"
#include "support/run_cli.hpp"
#include "support/tempdir.hpp"

namespace qmk::similar {
namespace {

namespace fs = std::filesystem;
using testing::ANY;
using testing::Line;
using testing::lines_match;
using testing::ProcessResult;
using testing::run_cli;
using testing::slurp;

// The message expected whenever the tool runs but gives no usable answer: it ends each retry line
// on standard error and becomes the recorded error once every attempt has failed.
const std::string NO_ANSWER = "AI 沒有回答，請再試一次";
// The reason expected in a follow-up record's "blocked" field when the typed folder is the Windows
// folder; the same text must also appear in the prompt sent to the tool.
const std::string WINDOWS_REASON = "這是 Windows 系統資料夾，刪了電腦可能無法正常開機。";

// Puts a NUL after every argument, the last one included, so {"-p", ""} becomes "-p\0\0". This is
// the form the tool writes to claude.args, and it keeps empty arguments visible.
std::string joined_nul(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += a + '\0';
    return s;
}

// The keys of every object in ascending byte order, pretty with two-space
// indents, no line end after the closing brace.
::testing::AssertionResult record_form(const std::string& text) {
    // One key list per object that is open at the moment, so each nested object is checked against
    // its own keys only. Arrays push nothing because they have no keys.
    std::vector<std::vector<std::string>> open;
    // Each pair found out of order overwrites this, so only the last one is reported; parsing
    // carries on either way.
    std::string bad;
    try {
        // The order has to be checked inside the parse callback, which sees keys in the order of
        // the text. The parsed json object keeps its keys sorted whatever the text says, so
        // checking it afterwards would prove nothing.
        const auto parsed = nlohmann::json::parse(
            text, [&](int, nlohmann::json::parse_event_t e, nlohmann::json& v) {
                using E = nlohmann::json::parse_event_t;
                if (e == E::object_start) open.emplace_back();
                if (e == E::key) {
                    const auto k = v.get<std::string>();
                    // The comparison is strict, so a repeated key fails too. std::string compares
                    // bytes as unsigned, so "answer" then "blocked" passes and "card" then
                    // "blocked" is flagged as "card before blocked".
                    if (!open.back().empty() && !(open.back().back() < k))
                        bad = open.back().back() + " before " + k;
                    open.back().push_back(k);
                }
                if (e == E::object_end) open.pop_back();
                // Returning true keeps every value, so the parsed result is the whole document.
                return true;
            });
        // An array or a bare value at the top fails here even when its text is valid JSON.
        if (!parsed.is_object()) return ::testing::AssertionFailure() << "not an object";
    } catch (const nlohmann::json::exception& e) {
        return ::testing::AssertionFailure() << e.what() << "\n" << text;
    }
    if (!bad.empty()) return ::testing::AssertionFailure() << "keys out of order: " << bad;
    // The text must start with an object whose first key sits two spaces in on the second line,
    // and its last byte must be the brace. An empty "{}" therefore fails, and so does a record
    // that ends with a line feed.
    if (text.empty() || text.back() != '}' || text.rfind("{\n  \"", 0) != 0)
        return ::testing::AssertionFailure() << "not the pretty form:\n" << text;
    return ::testing::AssertionSuccess();
}

// One tree on disk is shared by every test and only read. Each test gets its own folder holding
// bin (the tool under two names plus its records), tmp and home.
class AiCommands : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        tree_ = new testing::TempDir();
        // The Windows folder gets a file so the scan has something to size. ProgramData has its
        // own folder so the blocked-places test can point the ProgramData variable at it.
        tree_->write("root/Windows/notepad.exe", std::string(3000, 'n'));
        tree_->write("root/stuff/a.dat", std::string(5000, 's'));
        tree_->write("root/stuff/b.txt", "text");
        tree_->write("root/ProgramData/x.dat", "x");
        // Eleven folders, f100 to f110, for the limit of ten folders per question. Because every
        // name has three digits, a search for "f110" cannot match a shorter name inside another
        // folder's path.
        for (int i = 0; i <= 10; ++i)
            tree_->write("root/many/f" + std::to_string(100 + i) + "/x", "x");
    }
    static void TearDownTestSuite() {
        delete tree_;
        tree_ = nullptr;
    }

    AiCommands() {
        const std::string ext = testing::windows_host() ? ".exe" : "";
        for (const std::string name : {"claude", "codex"})
            fs::copy_file(QMK_FAKE_TOOL_PATH, bin_ + "/" + name + ext);
        env_ = testing::isolated_env(home_);
        // PATH holds nothing but bin, so the program can only find the two copied tools. A test
        // removes even those by pointing PATH at the empty tmp folder.
        env_.env["PATH"] = dir_.native("bin");
        // TMPDIR, TMP and TEMP all point at this test's tmp. That is why the program's working
        // folder, tmp/rs-quaymark-ai, can be compared against the recorded cwd and the codex
        // answer file.
        env_.env["TMPDIR"] = tmp_;
        env_.env["TMP"] = dir_.native("tmp");
        env_.env["TEMP"] = dir_.native("tmp");
        // The Windows places come from these variables; Windows itself needs its own.
        if (!testing::windows_host())
            for (const char* var : {"SystemRoot", "windir", "ProgramData"})
                env_.env[var] = std::nullopt;
    }

    static std::string root() { return tree_->native("root"); }
    // Builds a path whether or not the folder exists; "nowhere" and "WINDOWS" are never created in
    // the tree.
    static std::string folder(const std::string& rel) { return tree_->native("root/" + rel); }

    // Each call opens a temporary ofstream, which truncates the file, so modes("") clears the
    // lines left by an earlier step or case.
    void mode(const std::string& m) const { std::ofstream(bin_ + "/fake-mode") << m; }
    void modes(const std::string& m) const { std::ofstream(bin_ + "/fake-modes") << m; }
    void answer(const std::string& a) const { std::ofstream(bin_ + "/answer.json") << a; }
    // Reads a file the tool left beside itself in bin: claude.stdin, claude.args, claude.cwd,
    // codex.stdin or hang.pid.
    std::string record(const std::string& f) const { return slurp(bin_ + "/" + f); }
    std::string out(const std::string& name) const { return dir_.native(name); }

    // The time limit of the hook: long enough for a stand-in that answers to start and answer
    // on a busy machine (under the sanitizers, or Wine, where a program's start alone took
    // over 3 s on two busy cores), short for one that hangs.
    static int limit_ms() { return testing::windows_host() ? 6000 : 3000; }
    // env_ is copied into every run, so these limits affect only commands started after this call.
    void short_limits() {
        env_.env["FERROVANE_TEST_HOOKS"] = "1";
        env_.env["FERROVANE_TEST_AI_LIMIT_MS"] = std::to_string(limit_ms());
    }
    // Integer division: 3000 ms gives "3" seconds and 6000 ms gives "6", matching the whole
    // seconds in the program's message.
    static std::string time_out() {
        return "等了 " + std::to_string(limit_ms() / 1000) + " 秒沒有回應，已停止";
    }
    // The stand-in that hung and its child are gone once the command ends.
    void expect_hung_tool_gone() const { testing::expect_hung_tool_gone(record("hang.pid")); }

    // Takes env_ as it stands at the moment of the call, so changes to SystemRoot or the limits
    // made earlier in a test apply to every later run.
    ProcessResult cli(std::vector<std::string> args) const { return run_cli(args, env_); }

    // Answers for both kinds of question: folder answers and a follow-up reply.
    static std::string both_answers() {
        // stuff comes first and Windows second, so the printed order can be told apart from the
        // order in which the folders were asked. The paths go through json::quote so Windows
        // backslashes stay valid JSON. The "answer" field serves follow-ups and ai-check.
        return "{\"answers\":[{\"path\":" + json::quote(folder("stuff")) +
               ",\"title\":\"Stuff\",\"purpose\":\"p2\",\"delete\":\"d2\",\"after\":\"a2\","
               "\"risk\":\"review\"},{\"path\":" +
               json::quote(folder("Windows")) +
               ",\"title\":\"系統\",\"purpose\":\"p1\",\"delete\":\"d1\",\"after\":\"a1\","
               "\"risk\":\"keep\"}],\"answer\":\"The reply.\"}";
    }

    // Created in SetUpTestSuite and deleted in TearDownTestSuite, so it is only valid while the
    // suite runs.
    static inline testing::TempDir* tree_ = nullptr;
    // dir_ has to be declared before bin_, tmp_ and home_: members are initialised in declaration
    // order, and their initialisers call dir_.mkdir.
    testing::TempDir dir_;
    std::string bin_ = dir_.mkdir("bin");
    std::string tmp_ = dir_.mkdir("tmp");
    std::string home_ = dir_.mkdir("home");
    testing::ProcessOptions env_;
};

// ---------------------------------------------------------------- ai-ask

std::vector<Line> explanation(const std::string& risk, const std::string& path,
                              const std::string& n, const std::string& title) {
    // n selects the field suffix in both_answers, so "2" gives p2, d2 and a2. The risk is passed
    // in capitalised because the program prints the lowercase answer value as "Review" or "Keep".
    return {{"  [{}] {} — {}", {risk, path, title}},
            {"      用途：{}", {"p" + n}},
            {"      能刪嗎：{}", {"d" + n}},
            {"      刪了會怎樣：{}", {"a" + n}}};
}

TEST_F(AiCommands, AskPrintsTheAnswersInTheirOrder) {
    mode("ok");
    answer(both_answers());
    // A folder outside the scan is left out; the answers come in the tool's order.
    const auto r = cli({"ai-ask", root(), folder("stuff"), folder("nowhere"), folder("windows")});
    EXPECT_EQ(r.code, 0) << r.err;
    // The count is 2: stuff, plus the lowercase "windows", which matches the scanned Windows
    // folder, while nowhere is dropped. The answers print stuff first, in the tool's order.
    std::vector<Line> want = {
        {"{} {}; asking about {} folder(s)", {"Claude Code", "2.0.0 (Claude Code)", 2}},
        {"answered in {:.1} s", {ANY}}};
    for (const auto& l : explanation("Review", folder("stuff"), "2", "Stuff")) want.push_back(l);
    for (const auto& l : explanation("Keep", folder("Windows"), "1", "系統")) want.push_back(l);
    EXPECT_TRUE(lines_match(r.out, want));
    EXPECT_TRUE(r.err.empty()) << r.err;
    // The facts went in as the tree writes the paths.
    const std::string prompt = record("claude.stdin");
    EXPECT_NE(prompt.find(json::quote(folder("Windows"))), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("nowhere"), std::string::npos);
}

TEST_F(AiCommands, AskProvidersFoldersAndFailures) {
    answer(both_answers());
    struct Case {
        std::string name;
        std::vector<std::string> args;  // after the root
        std::string fake_mode, fake_modes;
        std::vector<Line> want;
    };
    // When no listed folder is in the scan, the count is 0. The timing line is still printed
    // before this failure line.
    const Line asked_nothing{"failed: {}", {"AI 沒有回答任何一個資料夾"}};
    const Line timing{"answered in {:.1} s", {ANY}};
    // The header line: provider label, reported version and number of folders asked about.
    auto first = [](const char* label, const char* version, int n) {
        return Line{"{} {}; asking about {} folder(s)", {label, version, n}};
    };
    const char* claude = "2.0.0 (Claude Code)";
    // Provider names are case-sensitive, so "Codex" falls back to claude, as does a --provider
    // with no value. In "no version", fake-mode fails only the version query and the question
    // takes "ok" from fake-modes, leaving an empty version. "not json" fails with the tool's raw
    // text.
    const std::vector<Case> cases = {
        {"codex",
         {"--provider", "codex"},
         "ok",
         "",
         {first("Codex", "codex-cli 0.99.0", 0), timing, asked_nothing}},
        {"Codex is not codex",
         {"--provider", "Codex"},
         "ok",
         "",
         {first("Claude Code", claude, 0), timing, asked_nothing}},
        {"provider last",
         {"--provider"},
         "ok",
         "",
         {first("Claude Code", claude, 0), timing, asked_nothing}},
        // The first --provider counts; the second's value is a folder (not in the scan).
        {"two providers",
         {"--provider", "claude-code", "--provider", "codex"},
         "ok",
         "",
         {first("Claude Code", claude, 0), timing, asked_nothing}},
        // A folder that has the text of the provider value is never a folder.
        {"provider text",
         {folder("stuff"), "--provider", folder("stuff")},
         "ok",
         "",
         {first("Claude Code", claude, 0), timing, asked_nothing}},
        {"no version",
         {folder("stuff")},
         "version-fails",
         "ok\n",
         {first("Claude Code", "", 1),
          timing,
          {"  [{}] {} — {}", {"Review", folder("stuff"), "Stuff"}},
          {"      用途：{}", {"p2"}},
          {"      能刪嗎：{}", {"d2"}},
          {"      刪了會怎樣：{}", {"a2"}}}},
        {"not json",
         {folder("stuff")},
         "not-json",
         "",
         {first("Claude Code", claude, 1),
          timing,
          {"failed: {}", {"Claude Code 沒有回傳 JSON：not json at all"}}}},
        // A tool that writes 1 MiB before it reads its input is answered all the same.
        {"flood",
         {folder("stuff")},
         "flood",
         "",
         {first("Claude Code", claude, 1),
          timing,
          {"  [{}] {} — {}", {"Review", folder("stuff"), "Stuff"}},
          {"      用途：{}", {"p2"}},
          {"      能刪嗎：{}", {"d2"}},
          {"      刪了會怎樣：{}", {"a2"}}}},
    };
    // Each case starts two programs: under Wine the spellings of the provider (read in the
    // test process by Similar.ProviderAndFolderArguments) are left to that test.
    const std::vector<std::string> spellings = {"Codex is not codex", "provider last",
                                                "two providers", "provider text"};
    for (const Case& c : cases) {
        // These four cases only check how the provider is read; on Windows hosts they are skipped
        // to save program starts.
        if (testing::windows_host() &&
            std::find(spellings.begin(), spellings.end(), c.name) != spellings.end())
            continue;
        SCOPED_TRACE(c.name);
        // Both files are rewritten for every case, so a mode line left unused by one case cannot
        // leak into the next.
        mode(c.fake_mode);
        modes(c.fake_modes);
        std::vector<std::string> args = {"ai-ask", root()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = cli(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(lines_match(r.out, c.want));
    }

    // Eleven folders: the eleventh is not asked about.
    mode("ok");
    // f100 to f110 make eleven folders; the header says 10.
    std::vector<std::string> args = {"ai-ask", root()};
    for (int i = 0; i <= 10; ++i)
        args.push_back(tree_->native("root/many/f" + std::to_string(100 + i)));
    const auto r = cli(args);
    EXPECT_TRUE(r.out.starts_with("Claude Code 2.0.0 (Claude Code); asking about 10 folder(s)\n"))
        << r.out;
    // f109 is the tenth folder and reaches the prompt; f110, the eleventh, does not.
    EXPECT_NE(record("claude.stdin").find("f109"), std::string::npos);
    EXPECT_EQ(record("claude.stdin").find("f110"), std::string::npos);
}

TEST_F(AiCommands, AskStopsAndTimeOut) {
    // No tool on PATH.
    auto no_tool = env_;
    // tmp holds no tool, so neither name can be found. The command stops with code 1 and prints
    // nothing on standard output.
    no_tool.env["PATH"] = dir_.native("tmp");
    const auto none = run_cli({"ai-ask", root(), folder("stuff")}, no_tool);
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err, "CLI not found\n");
    EXPECT_TRUE(none.out.empty());
    // No root: the usage line of the module.
    const auto bare = cli({"ai-ask", "--provider", "codex"});
    // The only argument is an option, so there is no root. Code 2 with the similar module's usage
    // line, even though this is an ai command.
    EXPECT_EQ(bare.code, 2);
    EXPECT_TRUE(lines_match(
        bare.err,
        {{"usage: ferrovane-cli similar-folders|similar-images|similar-videos <path>", {}}}));

    // A tool that never answers is stopped at the limit with what it started.
    short_limits();
    // short_limits comes first, so the hang ends at limit_ms. The time-out shows as a failure line
    // and the exit code stays 0.
    mode("hang");
    const auto r = cli({"ai-ask", root(), folder("stuff")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(lines_match(
        r.out, {{"{} {}; asking about {} folder(s)", {"Claude Code", "2.0.0 (Claude Code)", 1}},
                {"answered in {:.1} s", {ANY}},
                {"failed: {}", {time_out()}}}));
    // The tool wrote its pid to hang.pid before hanging; the helper checks that it and its child
    // no longer run.
    expect_hung_tool_gone();
}

// ---------------------------------------------------------------- ai-followup

nlohmann::json read_json(const std::string& path) {
    // No callback and no exceptions: a missing or broken file becomes a discarded value instead of
    // throwing.
    return nlohmann::json::parse(slurp(path), nullptr, false);
}

// An answer nested 100,000 deep is no JSON to the reader: a failure line, no crash (writing
// such an answer back out would recurse once per level).
TEST_F(AiCommands, AnswerNestedTooDeepIsAFailure) {
    mode("ok");
    // 100,000 opening brackets then as many closing ones, a 200,000-byte value used for both
    // fields.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    answer("{\"answers\":" + deep + ",\"answer\":" + deep + "}");
    // The failure line quotes the tool's raw output after the message, and here that output begins
    // with a result object.
    const std::string not_json = "Claude Code 沒有回傳 JSON：{\"type\":\"result\"";
    const auto r = cli({"ai-ask", root(), folder("stuff")});
    EXPECT_EQ(r.code, 0) << r.err.substr(0, 300);
    EXPECT_NE(r.out.find("\nfailed: " + not_json), std::string::npos) << r.out.substr(0, 300);
    // The raw output is quoted in full, so stdout ends with its closing brace and the line feed.
    EXPECT_TRUE(r.out.ends_with("}\n"));

    // The follow-up: the failure is recorded, no retry.
    const std::string o = out("deep.json");
    // The Windows folder has a built-in card, so the follow-up asks only the question and gets the
    // same deep answer back.
    const auto f = cli({"ai-followup", root(), folder("Windows"), "--q", "why", "--out", o});
    EXPECT_EQ(f.code, 0) << f.err.substr(0, 300);
    const auto rec = read_json(o);
    ASSERT_TRUE(rec["error"].is_string()) << f.err.substr(0, 300);
    EXPECT_TRUE(rec["error"].get<std::string>().starts_with(not_json));
    // The answer is null and the error holds the message; a failure leaves no partial answer.
    EXPECT_EQ(rec["answer"], nlohmann::json());
}

// The record keeps the folder, the question and the tool's arguments as typed, control
// characters included: JSON's own escaping is enough.
TEST_F(AiCommands, RecordsKeepTheTypedText) {
    mode("ok");
    answer(both_answers());
    // Its own tree, so the scan holds the odd name. The name sits under a Windows folder so the
    // built-in rule gives it a card; a folder no rule knows would stop the command (see
    // FollowupStops).
    testing::TempDir t;
    // A line feed cannot stand in a Windows name.
    const std::string name = testing::windows_host() ? "sub" : "line\nfeed\tname";
    t.write("r/Windows/" + name + "/x", "x");
    const std::string typed = t.native("r/Windows/" + name);
    // A line feed, double quotes and a trailing tab must all come back unchanged from the JSON
    // record.
    const std::string question = "Why\nso \"big\"?\t";
    const std::string o = out("typed.json");
    for (const bool diag : {false, true}) {
        SCOPED_TRACE(diag);
        std::vector<std::string> args = {"ai-followup", t.native("r"), typed, "--q",
                                         question,      "--out",       o};
        // --extra splits only on spaces: "a\tb" stays one argument, while "a  b" later becomes
        // "a", "" and "b".
        if (diag) args.insert(args.end(), {"--diag", "--extra", "a\tb"});
        const auto r = cli(args);
        EXPECT_EQ(r.code, 0) << r.err;
        const auto rec = read_json(o);
        EXPECT_EQ(rec["folder"], typed);
        EXPECT_EQ(rec["question"], question);
        if (diag) {
            EXPECT_EQ(rec["diag"]["args"].back(), "a\tb");
        }
    }
}

TEST_F(AiCommands, FollowupAnswersRetriesAndRecords) {
    answer(both_answers());
    // The "asked first" case writes its record to this path, and later cases pass that record as
    // --card-json. That case must therefore stay ahead of "card file" and "built-in wins" in the
    // list.
    const std::string first_card = out("first.json");
    struct Case {
        std::string name;
        std::vector<std::string> args;  // after the root
        std::string fake_modes;
        std::vector<std::string> err;  // the sink's lines on standard error
        std::optional<std::string> answer, error;
        int calls;
        std::string card_title;  // "" for the built-in card
        std::string provider = "Claude Code";
    };
    // The follow-up log lines on standard error: attempt 1 ends in "; retry", attempt 2 has no
    // suffix because it is the last.
    const std::string retry = "[ai] follow-up attempt 1 failed: " + NO_ANSWER + "; retry";
    const std::string again = "[ai] follow-up attempt 2 failed: " + NO_ANSWER;
    // "retried" and "never" report 1 call despite two attempts; "asked first" reports 2, the
    // folder question then the follow-up. A not-JSON reply fails at once with no retry. In
    // "built-in wins" the card file must still parse, even though the Windows rule's card is used.
    const std::vector<Case> cases = {
        {"answered", {folder("Windows")}, "ok\n", {}, "The reply.", {}, 1, ""},
        // The tool's own failure to answer, then a reply without the answer.
        {"retried", {folder("Windows")}, "no-structured\nok\n", {retry}, "The reply.", {}, 1, ""},
        {"never",
         {folder("Windows")},
         "no-structured\nempty-object\n",
         {retry, again},
         {},
         NO_ANSWER,
         1,
         ""},
        {"other failure",
         {folder("Windows")},
         "not-json\n",
         {},
         {},
         "Claude Code 沒有回傳 JSON：not json at all",
         1,
         ""},
        {"asked first",
         {folder("stuff"), "--ask-first"},
         "ok\nok\n",
         {},
         "The reply.",
         {},
         2,
         "Stuff"},
        {"card file",
         {folder("stuff"), "--card-json", first_card},
         "ok\n",
         {},
         "The reply.",
         {},
         1,
         "Stuff"},
        // The built-in card wins over the card file, which is still read.
        {"built-in wins",
         {folder("Windows"), "--card-json", first_card},
         "ok\n",
         {},
         "The reply.",
         {},
         1,
         ""},
        {"codex",
         {folder("Windows"), "--provider", "codex"},
         "ok\n",
         {},
         "The reply.",
         {},
         1,
         "",
         "Codex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modes(c.fake_modes);
        // Only "asked first" writes the card file; every other case overwrites the same
        // record.json.
        const std::string o = c.name == "asked first" ? first_card : out("record.json");
        std::vector<std::string> args = {"ai-followup", root()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--q", "Why so big?", "--out", o});
        const auto r = cli(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(lines_match(
            r.out, {{"{} call(s); follow-up answered in {:.1} s -> {}", {c.calls, ANY, o}}}));
        std::vector<Line> err;
        // Each expected stderr line is matched literally through a bare "{}" pattern.
        for (const auto& e : c.err) err.push_back({"{}", {e}});
        EXPECT_TRUE(lines_match(r.err, err));
        const std::string text = slurp(o);
        EXPECT_TRUE(record_form(text));
        const auto rec = nlohmann::json::parse(text, nullptr, false);
        ASSERT_TRUE(rec.is_object());
        std::vector<std::string> keys;
        for (const auto& [k, v] : rec.items()) keys.push_back(k);
        // Iterating a parsed json object gives sorted keys anyway, so this only proves the set of
        // ten keys. record_form is what checks their order in the text.
        EXPECT_EQ(keys, (std::vector<std::string>{"answer", "blocked", "card", "error", "folder",
                                                  "prompt", "provider", "question", "realCalls",
                                                  "seconds"}));
        // Fields with nothing to report are null rather than missing.
        EXPECT_EQ(rec["answer"], c.answer ? nlohmann::json(*c.answer) : nlohmann::json());
        EXPECT_EQ(rec["error"], c.error ? nlohmann::json(*c.error) : nlohmann::json());
        EXPECT_EQ(rec["blocked"], nlohmann::json());
        EXPECT_EQ(rec["folder"], c.args[0]);
        EXPECT_EQ(rec["question"], "Why so big?");
        EXPECT_EQ(rec["provider"], c.provider);
        EXPECT_EQ(rec["realCalls"], c.calls);
        EXPECT_TRUE(rec["seconds"].is_number_float());
        const std::string stdin_file = c.provider == "Codex" ? "codex.stdin" : "claude.stdin";
        // The recorded prompt must equal, byte for byte, what the chosen tool read on standard
        // input.
        EXPECT_EQ(rec["prompt"], record(stdin_file));
        ASSERT_TRUE(rec["card"].is_object());
        EXPECT_EQ(rec["card"].size(), 9u);
        // A built-in card names its source "rule" and the folder it matched. A card from an answer
        // carries the title and lowercase risk of the stuff answer.
        if (c.card_title.empty()) {
            EXPECT_EQ(rec["card"]["source"], "rule");
            EXPECT_EQ(rec["card"]["matched"], folder("Windows"));
        } else {
            EXPECT_EQ(rec["card"]["title"], c.card_title);
            EXPECT_EQ(rec["card"]["source"], "claude-code");
            EXPECT_EQ(rec["card"]["risk"], "review");
        }
    }
}

TEST_F(AiCommands, FollowupTimeOutAndBlockedPlaces) {
    answer(both_answers());
    short_limits();
    // A time-out is reported at once, without a retry.
    modes("no-structured\nhang\n");
    const auto r =
        cli({"ai-followup", root(), folder("Windows"), "--q", "why", "--out", out("t.json")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(lines_match(
        r.err, {{"{}", {"[ai] follow-up attempt 1 failed: " + NO_ANSWER + "; retry"}}}));
    const auto rec = read_json(out("t.json"));
    EXPECT_EQ(rec["error"], time_out());
    EXPECT_EQ(rec["answer"], nlohmann::json());
    expect_hung_tool_gone();

    // The Windows folder blocks, typed in another case; shared program data only warns.
    modes("");
    mode("ok");
    // The program takes its Windows places from these variables, so pointing them into the tree
    // makes those tree folders special.
    env_.env["SystemRoot"] = folder("Windows");
    env_.env["ProgramData"] = folder("ProgramData");
    struct Case {
        std::string typed;
        nlohmann::json blocked;
    };
    // ProgramData is not blocked, so blocked stays null. "WINDOWS" differs in case from
    // SystemRoot's "Windows" and does not exist on disk, yet it is still blocked.
    std::vector<Case> cases = {{folder("ProgramData"), nullptr}};
    // Wine sets SystemRoot afresh in every process it starts, so there the Windows folder
    // cannot be moved into the test's tree.
    if (!testing::wine_host()) cases.push_back({folder("WINDOWS"), WINDOWS_REASON});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto b = cli({"ai-followup", root(), c.typed, "--q", "why", "--out", out("b.json")});
        EXPECT_EQ(b.code, 0) << b.err;
        const auto brec = read_json(out("b.json"));
        EXPECT_EQ(brec["blocked"], c.blocked);
        EXPECT_EQ(brec["folder"], c.typed);
        // A blocked folder is still asked about: the reason is passed to the tool inside the
        // prompt.
        if (c.blocked.is_string()) {
            const std::string prompt = brec["prompt"];
            EXPECT_NE(prompt.find(WINDOWS_REASON), std::string::npos) << prompt;
        }
    }
}

TEST_F(AiCommands, FollowupStops) {
    mode("ok");
    answer(both_answers());
    const std::string o = out("never.json");
    // broken.json stops mid-value, nocard.json is valid JSON without a card, and twice.json is a
    // full nine-field card that names title twice.
    const std::string cards = dir_.mkdir("cards");
    std::ofstream(cards + "/broken.json") << "{\"card\": ";
    std::ofstream(cards + "/nocard.json") << "{\"x\": 1}";
    std::ofstream(cards + "/twice.json")
        << R"({"card":{"after":"a","delete":"d","evidence":"","inside":false,"matched":"m",)"
           R"("purpose":"p","risk":"review","source":"claude-code","title":"t","title":"u"}})";
    struct Case {
        std::string name;
        std::vector<std::string> args;  // after the command word
        int code;
        std::string err_start;
    };
    const std::string help = "鐵帆航海家 Ferrovane — 命令列 / command line\n";
    const std::string unknown = "no rule knows this folder: pass --ask-first or --card-json\n";
    // Missing arguments give code 2 and the help text; "--x" in the root's place gives the
    // module's usage line. A --card-json with no value is ignored, so stuff is unknown. The
    // Windows cases have a rule, yet a bad card file still stops them. A question of spaces alone
    // counts as blank.
    const std::vector<Case> cases = {
        {"one argument", {root()}, 2, help},
        {"no --q", {root(), folder("stuff"), "--out", o}, 2, help},
        {"no --out", {root(), folder("stuff"), "--q", "why"}, 2, help},
        {"no root",
         {"--x", folder("stuff"), "--q", "why", "--out", o},
         2,
         "usage: ferrovane-cli similar-folders|similar-images|similar-videos <path>\n"},
        // The second argument is the folder, whatever it is.
        {"option as folder", {root(), "--q", "why", "--out", o}, 1, "folder not in the scan\n"},
        {"unknown folder", {root(), folder("stuff"), "--q", "why", "--out", o}, 1, unknown},
        {"card file last",
         {root(), folder("stuff"), "--q", "why", "--out", o, "--card-json"},
         1,
         unknown},
        {"missing card file",
         {root(), folder("Windows"), "--q", "why", "--out", o, "--card-json", cards + "/none.json"},
         1,
         "--card-json: "},
        {"broken card file",
         {root(), folder("Windows"), "--q", "why", "--out", o, "--card-json",
          cards + "/broken.json"},
         1,
         "json: "},
        {"no card in file",
         {root(), folder("stuff"), "--q", "why", "--out", o, "--card-json", cards + "/nocard.json"},
         1,
         "card: "},
        {"key twice in the card",
         {root(), folder("stuff"), "--q", "why", "--out", o, "--card-json", cards + "/twice.json"},
         1,
         "card: duplicate field `title`\n"},
        {"blank question",
         {root(), folder("Windows"), "--q", "   ", "--out", o},
         1,
         "prompt: 請先輸入問題\n"},
        {"unwritable out",
         {root(), folder("Windows"), "--q", "why", "--out", dir_.native("no/such.json")},
         1,
         "write --out: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"ai-followup"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = cli(args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        // No stop leaves an --out file, not even a partial one.
        EXPECT_FALSE(fs::exists(o));
    }
    auto no_tool = env_;
    no_tool.env["PATH"] = dir_.native("tmp");
    const auto none =
        run_cli({"ai-followup", root(), folder("Windows"), "--q", "why", "--out", o}, no_tool);
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err, "CLI not found\n");
}

// ---------------------------------------------------------------- ai-followup --diag

struct Event {
    // Kept as json so that a missing type, or a type that is an object or a number, can be
    // compared directly.
    nlohmann::json line, type, subtype;
};

// Also checks that every event has exactly five fields; stream, line, type, subtype and ms are the
// ones read in this file.
std::vector<Event> events_of(const nlohmann::json& diag, const std::string& stream) {
    std::vector<Event> out;
    for (const auto& e : diag["events"]) {
        EXPECT_EQ(e.size(), 5u);
        if (e["stream"] == stream) out.push_back({e["line"], e["type"], e["subtype"]});
    }
    return out;
}

TEST_F(AiCommands, DiagnosticsRecordEveryLine) {
    answer(both_answers());
    const std::string o = out("diag.json");
    // --extra "a  b" holds two spaces, which split into "a", an empty argument and "b".
    const auto r = cli({"ai-followup", root(), folder("Windows"), "--q", "why", "--out", o,
                        "--diag", "--extra", "a  b"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(lines_match(r.out, {{"{} call(s); diagnostics -> {}", {1, o}}}));
    EXPECT_TRUE(r.err.empty()) << r.err;
    const std::string text = slurp(o);
    EXPECT_TRUE(record_form(text));
    const auto rec = nlohmann::json::parse(text, nullptr, false);
    std::vector<std::string> keys;
    for (const auto& [k, v] : rec.items()) keys.push_back(k);
    // A --diag record has no answer, error, seconds or blocked; diag takes their place.
    EXPECT_EQ(keys, (std::vector<std::string>{"card", "diag", "folder", "prompt", "provider",
                                              "question", "realCalls"}));
    EXPECT_EQ(rec["realCalls"], 1);
    EXPECT_EQ(rec["prompt"], record("claude.stdin"));
    EXPECT_EQ(rec["card"]["source"], "rule");
    const auto& diag = rec["diag"];
    keys.clear();
    for (const auto& [k, v] : diag.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"args", "events", "exit", "pid", "timedOut", "totalMs"}));
    // Both empty strings are real arguments: the value of --tools and the piece between the two
    // spaces of the extra text.
    const std::vector<std::string> args = {"-p",
                                           "--output-format",
                                           "stream-json",
                                           "--tools",
                                           "",
                                           "--no-session-persistence",
                                           "--strict-mcp-config",
                                           "--setting-sources",
                                           "project",
                                           "--verbose",
                                           "a",
                                           "",
                                           "b"};
    EXPECT_EQ(diag["args"], args);
    // The NUL-joined record proves the empty arguments reached the tool as arguments and were not
    // dropped.
    EXPECT_EQ(record("claude.args"), joined_nul(args));
    // The tool's own exit code is recorded as it stands, even though the follow-up itself ends
    // with code 0.
    EXPECT_EQ(diag["exit"], 5);
    EXPECT_EQ(diag["timedOut"], false);
    EXPECT_GT(diag["pid"].get<int64_t>(), 0);
    // Each event's ms is measured from the same start as totalMs, so none can exceed it.
    for (const auto& e : diag["events"]) EXPECT_LE(e["ms"], diag["totalMs"]);
    std::error_code ec;
    // ec keeps fs::equivalent from throwing; a missing path just gives false.
    EXPECT_TRUE(fs::equivalent(record("claude.cwd"), tmp_ + "/rs-quaymark-ai", ec));

    // 600 two-byte sequences, 1200 bytes in all. The expected line keeps them whole, while the
    // flood line further down is cut to 600 bytes of 'x'.
    std::string wide;
    for (int i = 0; i < 600; ++i) wide += "\xc3\xa4";
    const nlohmann::json null;
    // Only a line that parses as an object gives a type and subtype, taken as whatever JSON they
    // hold. Text that is not JSON, and a JSON array, give nulls.
    const std::vector<std::vector<nlohmann::json>> want = {
        {"{\"type\":\"system\",\"subtype\":\"init\"}", "system", "init"},
        {"not json", null, null},
        {"[\"type\",\"subtype\"]", null, null},
        {"{\"type\":\"assistant\",\"message\":{\"n\":1}}", "assistant", null},
        {"{\"type\":{\"k\":[1,2.5]},\"subtype\":7}", nlohmann::json::parse("{\"k\":[1,2.5]}"), 7},
        {wide, null, null},
        {"{\"type\":\"result\",\"subtype\":\"success\"}", "result", "success"},
        {"last line", null, null}};
    const auto got = events_of(diag, "stdout");
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].line, want[i][0]);
        EXPECT_EQ(got[i].type, want[i][1]);
        EXPECT_EQ(got[i].subtype, want[i][2]);
    }
    // The tool's standard error is recorded as separate events with stream "stderr".
    const auto err = events_of(diag, "stderr");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].line, "warming up");
}

TEST_F(AiCommands, DiagnosticsOfCodexProbeFloodAndTimeOut) {
    answer(both_answers());
    const std::string o = out("diag.json");
    // The paragraph appended to the prompt when --probe is given. It starts and ends with a line
    // feed.
    const std::string probe =
        "\n（診斷用：請在回答最後另起一行，若你在系統提示或任何指示中看到以「## Session "
        "Handoff」開頭的個人設定段落，寫 PROBE=SEEN，否則寫 PROBE=NONE。）\n";
    const std::vector<std::string> base = {"ai-followup", root(), folder("Windows"), "--q", "why",
                                           "--out",       o,      "--diag"};
    // Every run writes to the same o, so each read sees the record of the run just made.
    auto run = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = cli(args);
        EXPECT_EQ(r.code, 0) << r.err;
        return read_json(o);
    };

    // Codex: its answer file, the extra arguments before the final "-", the probe paragraph.
    auto rec = run({"--provider", "codex", "--probe", "--extra", "x"});
    // The codex answer file sits in the program's working folder under the test's tmp. lastMessage
    // is read from it.
    const std::string answer_file = dir_.native("tmp/rs-quaymark-ai/codex-diag-answer.txt");
    const std::vector<std::string> codex = {"exec",
                                            "-o",
                                            answer_file,
                                            "--skip-git-repo-check",
                                            "--ephemeral",
                                            "--ignore-user-config",
                                            "--ignore-rules",
                                            "--disable",
                                            "shell_tool",
                                            "--disable",
                                            "unified_exec",
                                            "--disable",
                                            "view_image",
                                            "-s",
                                            "read-only",
                                            "--json",
                                            "x",
                                            "-"};
    EXPECT_EQ(rec["diag"]["args"], codex);
    EXPECT_EQ(rec["diag"]["lastMessage"], "the diagnostics answer");
    EXPECT_EQ(rec["provider"], "Codex");
    const std::string prompt = rec["prompt"];
    // The follow-up prompt ends its last line; the paragraph's own first line feed makes the
    // empty line between them.
    EXPECT_TRUE(prompt.ends_with("使用者的新問題：why\n" + probe)) << prompt;
    EXPECT_EQ(prompt, record("codex.stdin"));
    // A run that writes no answer shows the one left by the earlier run; an exit code with its
    // top bit set is a negative number.
    mode("crash");
    rec = run({"--provider", "codex"});
    EXPECT_EQ(rec["diag"]["lastMessage"], "the diagnostics answer");
    EXPECT_EQ(rec["diag"]["exit"], testing::windows_host() ? -1073741819 : 139);
    // No --probe this time, so the prompt lacks the paragraph.
    EXPECT_FALSE(record("codex.stdin").ends_with(probe));

    // 1 MiB on one line before the input is read: the run goes on, the line is cut.
    mode("flood");
    // The default provider is claude. Its diag has no lastMessage, and the 1 MiB line is kept as
    // its first 600 bytes.
    rec = run({});
    const auto out_events = events_of(rec["diag"], "stdout");
    ASSERT_FALSE(out_events.empty());
    EXPECT_EQ(out_events[0].line, std::string(600, 'x'));
    EXPECT_EQ(rec["prompt"], record("claude.stdin"));
    EXPECT_FALSE(rec["diag"].contains("lastMessage"));

    // Past the limit: stopped with everything it started, no exit code.
    short_limits();
    mode("hang");
    // Stopped at the limit: timedOut is true, exit is null and totalMs is at least limit_ms.
    rec = run({});
    EXPECT_EQ(rec["diag"]["timedOut"], true);
    EXPECT_EQ(rec["diag"]["exit"], nlohmann::json());
    EXPECT_GE(rec["diag"]["totalMs"].get<int64_t>(), limit_ms());
    expect_hung_tool_gone();
}

// ---------------------------------------------------------------- ai-check

TEST_F(AiCommands, CheckRunsAndTheirRecords) {
    answer(both_answers());
    short_limits();
    // The prompt file is sent to the tool unchanged, trailing line feed included.
    const std::string prompt_file = dir_.write("prompt.txt", "How are you?\n");
    const std::string o = out("check.json");
    mode("version-fails");
    // The eight lines are used up across five runs: run 1 ok; run 2 fails once then ok; run 3
    // fails twice; run 4 hangs and stops with no retry; run 5 fails once then hangs. That makes 1,
    // 2, 2, 1 and 2 attempts.
    modes("ok\nno-structured\nok\nno-structured\nempty-object\nhang\nno-structured\nhang\n");
    const auto r = cli({"ai-check", "--prompt-file", prompt_file, "--n", "5", "--out", o});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string line = "{} #{}: {} attempt(s), {:.1} s, {}";
    EXPECT_TRUE(lines_match(r.out, {{line, {"Claude Code", 1, 1, ANY, "ok"}},
                                    {line, {"Claude Code", 2, 2, ANY, "ok"}},
                                    {line, {"Claude Code", 3, 2, ANY, "failed"}},
                                    {line, {"Claude Code", 4, 1, ANY, "failed"}},
                                    {line, {"Claude Code", 5, 2, ANY, "failed"}}}));
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_EQ(record("claude.stdin"), "How are you?\n");
    const std::string text = slurp(o);
    EXPECT_TRUE(record_form(text));
    const auto rec = nlohmann::json::parse(text, nullptr, false);
    EXPECT_EQ(rec["provider"], "Claude Code");
    // fake-mode version-fails makes the version query fail, so version is null; the questions take
    // their modes from fake-modes.
    EXPECT_EQ(rec["version"], nlohmann::json());
    // The ai-check log lines have no "[ai] follow-up " prefix and are kept in each run's record,
    // not printed on standard error.
    const std::string retry = "attempt 1 failed: " + NO_ANSWER + "; retry";
    struct Want {
        nlohmann::json answer;
        int attempts;
        nlohmann::json error;
        std::vector<std::string> log;
    };
    const std::vector<Want> want = {
        {"The reply.", 1, nullptr, {}},
        {"The reply.", 2, nullptr, {retry}},
        {nullptr, 2, NO_ANSWER, {retry, "attempt 2 failed: " + NO_ANSWER}},
        {nullptr, 1, time_out(), {}},
        {nullptr, 2, time_out(), {retry}},
    };
    ASSERT_EQ(rec["runs"].size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& run = rec["runs"][i];
        // Six fields per run: n counts from 1, then answer, attempts, error, log and seconds.
        EXPECT_EQ(run.size(), 6u);
        EXPECT_EQ(run["n"], i + 1);
        EXPECT_EQ(run["answer"], want[i].answer);
        EXPECT_EQ(run["attempts"], want[i].attempts);
        EXPECT_EQ(run["error"], want[i].error);
        EXPECT_EQ(run["log"], want[i].log);
        EXPECT_TRUE(run["seconds"].is_number_float());
    }
}

TEST_F(AiCommands, CheckRunCountsAndStops) {
    mode("ok");
    answer(both_answers());
    const std::string prompt_file = dir_.write("prompt.txt", "p");
    const std::string o = out("check.json");
    struct Case {
        std::string n;
        size_t runs;
    };
    // "0" means no runs and "+2" means two. A negative count, a bare "+", letters or an empty
    // value all fall back to 10 runs.
    std::vector<Case> cases = {{"0", 0}, {"+2", 2}, {"-3", 10}};
    // Each run starts a program: under Wine the other spellings of the default are left out.
    if (!testing::windows_host()) cases.insert(cases.end(), {{"+", 10}, {"abc", 10}, {"", 10}});
    for (const Case& c : cases) {
        SCOPED_TRACE("--n " + c.n);
        const auto r = cli({"ai-check", "--prompt-file", prompt_file, "--n", c.n, "--out", o});
        EXPECT_EQ(r.code, 0) << r.err;
        // ai-check prints one line per run.
        EXPECT_EQ(testing::lines_of(r.out).size(), c.runs);
        const auto rec = read_json(o);
        EXPECT_EQ(rec["runs"].size(), c.runs);
        // With fake-mode ok the version query works, so the record holds the version.
        EXPECT_EQ(rec["version"], "2.0.0 (Claude Code)");
    }
    // Removed so the stop cases below can check that none of them writes the file.
    fs::remove(o);

    struct Stop {
        std::vector<std::string> args;
        int code;
        std::string err_start;
    };
    const std::string help = "鐵帆航海家 Ferrovane — 命令列 / command line\n";
    // With no --out, or no --prompt-file, the command stops with code 2 and the help text. A
    // prompt file that cannot be read gives code 1 even without --out, because it is read first.
    for (const Stop& s : std::vector<Stop>{
             {{}, 2, help},
             {{"--out", o}, 2, help},
             {{"--prompt-file", prompt_file}, 2, help},
             // The prompt file is read before --out is looked for.
             {{"--prompt-file", dir_.native("none.txt")}, 1, "prompt file: "},
         }) {
        SCOPED_TRACE(s.args.size());
        std::vector<std::string> args = {"ai-check"};
        args.insert(args.end(), s.args.begin(), s.args.end());
        const auto r = cli(args);
        EXPECT_EQ(r.code, s.code);
        EXPECT_TRUE(r.err.starts_with(s.err_start)) << r.err;
        EXPECT_FALSE(fs::exists(o));
    }
    // With neither tool on PATH, ai-check stops with code 1 too, just as ai-ask and ai-followup
    // do.
    auto no_tool = env_;
    no_tool.env["PATH"] = dir_.native("tmp");
    const auto none = run_cli({"ai-check", "--prompt-file", prompt_file, "--out", o}, no_tool);
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err, "CLI not found\n");
}

}  // namespace
}  // namespace qmk::similar
