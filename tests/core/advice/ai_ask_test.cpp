// Questions put to a stand-in for Claude Code and Codex: the test program
// fake_tool copied into a private PATH folder as "claude" and "codex". It
// checks its argument list element by element (a wrong list fails its run),
// records its arguments, working folder, input and schema beside itself, and
// answers in the mode named by the file "fake-mode".
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/advice/ai.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/process_probe.hpp"
#include "support/tempdir.hpp"
#include "support/tree_builder.hpp"

namespace qmk::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::slurp;

// The text after the last NUL is dropped, so a record ending in NUL yields exactly its elements.
// For example, "a\0\0b\0" gives {"a", "", "b"}. A string with no NUL gives an empty list.
std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Each test gets a fresh temporary root. PATH names only its bin folder, so find_tool can see
// nothing but the copied programs. TMPDIR, TMP and TEMP point at its tmp folder, where the work
// folder is made.
class AiAsk : public ::testing::Test {
  protected:
    // root_ is declared before bin_ and tmp_, so it is already built when mkdir runs in these
    // initializers.
    AiAsk() : bin_(root_.mkdir("bin")), tmp_(root_.mkdir("tmp")) {
        for (const char* var : {"TMPDIR", "TMP", "TEMP"}) env_.set(var, tmp_);
        env_.set("PATH", bin_);
        const std::string ext = testing::windows_host() ? ".exe" : "";
        // The same program is copied under both names, with ".exe" on Windows. owner_all makes the
        // copies executable.
        for (const std::string name : {"claude", "codex"}) {
            const fs::path to = fs::path(bin_) / (name + ext);
            fs::copy_file(QMK_FAKE_TOOL_PATH, to, fs::copy_options::overwrite_existing);
            fs::permissions(to, fs::perms::owner_all);
        }
    }

    // Each call rewrites the whole file, because the stream opens it truncated. The next tool run
    // reads the new content.
    void mode(const std::string& m) { std::ofstream(fs::path(bin_) / "fake-mode") << m; }
    void answer(const std::string& a) { std::ofstream(fs::path(bin_) / "answer.json") << a; }
    std::string tool(std::string_view name) const {
        return (fs::path(bin_) / (std::string(name) + (testing::windows_host() ? ".exe" : "")))
            .string();
    }
    std::string record(const std::string& file) const { return slurp(bin_ + "/" + file); }
    // This is the private folder ask runs the tool in, placed under the redirected temporary
    // folder.
    std::string work() const { return (fs::path(tmp_) / "rs-quaymark-ai").string(); }

    Result<std::string> ask_with(Provider p, std::string_view prompt, bool followup = false,
                                 std::chrono::nanoseconds limit = 60s) {
        return ask(p, tool(p.tool_name()), prompt, followup, limit);
    }

    testing::TempDir root_;
    std::string bin_;
    std::string tmp_;
    testing::EnvGuard env_;
};

// The result is the answer rewritten with keys sorted. Matching ANSWER_SORTED rather than ANSWER
// shows the reply was parsed and written again, not passed through.
const std::string ANSWER = R"({"answers":[{"risk":"keep","path":"C:\\x","title":"T",)"
                           R"("purpose":"p","delete":"d","after":"a"}]})";
const std::string ANSWER_SORTED = R"({"answers":[{"after":"a","delete":"d","path":"C:\\x",)"
                                  R"("purpose":"p","risk":"keep","title":"T"}]})";

// The last element is the compact schema, which differs for a follow-up.
std::vector<std::string> claude_args(bool followup) {
    return {"-p",
            "--output-format",
            "json",
            "--tools",
            "",
            "--no-session-persistence",
            "--strict-mcp-config",
            "--setting-sources",
            "project",
            "--json-schema",
            json::write(answer_schema(followup), false)};
}

TEST_F(AiAsk, FindsToolsAndTheirVersions) {
    const auto claude = find_tool("claude");
    ASSERT_TRUE(claude);
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(*claude, tool("claude"), ec)) << *claude;
    EXPECT_FALSE(find_tool("gemini"));
    EXPECT_EQ(tool_version(*claude), "2.0.0 (Claude Code)");
    EXPECT_EQ(tool_version(tool("codex")), "codex-cli 0.99.0");
    // A blank version output or a failing version run each yield no version.
    mode("version-blank");
    EXPECT_FALSE(tool_version(tool("codex")));
    mode("version-fails");
    EXPECT_FALSE(tool_version(tool("codex")));
}

TEST_F(AiAsk, ClaudeCodeQuestionAndFollowup) {
    mode("ok");
    answer(ANSWER);
    // The Chinese text, newline and escaped backslashes must reach standard input byte for byte.
    const std::string prompt = "問題\n{\"path\": \"C:\\\\x\"}\n";
    const auto r = ask_with(Provider::ClaudeCode, prompt);
    ASSERT_TRUE(r) << r.error().message << record("claude.args");
    EXPECT_EQ(*r, ANSWER_SORTED);
    EXPECT_EQ(split_nul(record("claude.args")), claude_args(false));
    EXPECT_EQ(record("claude.stdin"), prompt);
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(record("claude.cwd"), work(), ec)) << record("claude.cwd");
    if (!testing::windows_host()) {
        // On POSIX the work folder's mode must be exactly 0700.
        EXPECT_EQ(fs::status(work()).permissions() & fs::perms::all, fs::perms::owner_all);
    }

    answer(R"({"answer":"ok"})");
    const auto f = ask_with(Provider::ClaudeCode, "q", true);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(*f, R"({"answer":"ok"})");
    // The follow-up schema the tool recorded is 200 bytes, and the argument list now ends with the
    // follow-up schema.
    EXPECT_EQ(record("claude.schema").size(), 200u);
    EXPECT_EQ(split_nul(record("claude.args")), claude_args(true));
}

TEST_F(AiAsk, ClaudeCodeFailures) {
    // Reading the answers is the same code on every system; under Wine each of
    // these runs costs about a second.
    if (testing::wine_host()) GTEST_SKIP() << "same code as on Linux; slow to repeat under Wine";
    answer(ANSWER);
    // Each mode maps to an exact message. Tool output is quoted inside it, with bytes that are not
    // UTF-8 replaced.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not-json", "Claude Code 沒有回傳 JSON：not json at all"},
        {"not-json-blank", "Claude Code 沒有回傳 JSON：only the error stream"},
        {"is-error", "Claude Code 回報錯誤：first line\nsecond line"},
        {"exit-error", "Claude Code 回報錯誤：failed badly"},
        {"no-structured", std::string(NO_ANSWER)},
        {"too-old",
         "這個版本的 Claude Code 太舊，請更新後再試（error: Unknown option "
         "'--strict-mcp-config'）"},
        {"bad-utf8", "Claude Code 回報錯誤：bad \uFFFD\uFFFD here"},
    };
    for (const auto& [m, want] : cases) {
        SCOPED_TRACE(m);
        mode(m);
        const auto r = ask_with(Provider::ClaudeCode, "q");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, want);
    }
    // "true" as a string is not the boolean; 1 MiB written before the input is read.
    for (const std::string m : {"is-error-text", "flood"}) {
        SCOPED_TRACE(m);
        mode(m);
        const auto r = ask_with(Provider::ClaudeCode, std::string(256 << 10, 'q'));
        ASSERT_TRUE(r) << r.error().message.substr(0, 200);
        EXPECT_EQ(*r, ANSWER_SORTED);
    }
}

TEST_F(AiAsk, CodexQuestionFilesAndNumbers) {
    mode("ok");
    answer(ANSWER);
    std::vector<std::string> answer_paths;
    for (int i = 0; i < 2; ++i) {
        const auto r = ask_with(Provider::Codex, "prompt");
        ASSERT_TRUE(r) << r.error().message << record("codex.args");
        EXPECT_EQ(*r, ANSWER_SORTED);
        const std::vector<std::string> args = split_nul(record("codex.args"));
        // Of the 18 arguments, index 2 is the answer file and index 4 the schema file.
        ASSERT_EQ(args.size(), 18u);
        answer_paths.push_back(args[2]);
        EXPECT_EQ(record("codex.schema"), json::write(answer_schema(false), false));
        EXPECT_EQ(record("codex.stdin"), "prompt");
        // Both files are gone once the tool has answered.
        EXPECT_FALSE(fs::exists(args[2]));
        EXPECT_FALSE(fs::exists(args[4]));
        if (!testing::windows_host()) {
            EXPECT_EQ(record("codex.schema-mode"), "384");  // 0600
        }
    }
    // "codex-answer-{pid}-{n}.txt", the next question taking the next number.
    const std::string pid = std::to_string(platform::current_process_id());
    const std::string stem0 = fs::path(answer_paths[0]).filename().string();
    const std::string stem1 = fs::path(answer_paths[1]).filename().string();
    const std::string prefix = "codex-answer-" + pid + "-";
    ASSERT_TRUE(stem0.starts_with(prefix)) << stem0;
    ASSERT_TRUE(stem1.starts_with(prefix)) << stem1;
    // stoi reads the leading digits and stops at ".txt".
    const int n0 = std::stoi(stem0.substr(prefix.size()));
    EXPECT_EQ(stem1, prefix + std::to_string(n0 + 1) + ".txt");
    std::error_code ec;
    // The answer file is placed inside the work folder.
    EXPECT_TRUE(fs::equivalent(fs::path(answer_paths[0]).parent_path(), work(), ec));
}

TEST_F(AiAsk, CodexFailures) {
    // Reading the answers is the same code on every system; under Wine each of
    // these runs costs about a second.
    if (testing::wine_host()) GTEST_SKIP() << "same code as on Linux; slow to repeat under Wine";
    answer(ANSWER);
    struct Case {
        std::string mode;
        std::string message;
        // Only the too-old case leaves the schema file behind.
        bool files_stay;
    };
    const std::vector<Case> cases = {
        {"no-answer", std::string(NO_ANSWER), false},
        {"not-object", std::string(NO_ANSWER), false},
        {"fail", "Codex 沒有回答：Error: not logged in", false},
        {"bad-utf8", "Codex 沒有回答：broken \uFFFD\uFFFD bytes", false},
        {"too-old",
         "這個版本的 Codex 太舊，請更新後再試（error: Unexpected argument '--ignore-rules' found）",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        mode(c.mode);
        const auto r = ask_with(Provider::Codex, "q");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        const std::vector<std::string> args = split_nul(record("codex.args"));
        ASSERT_EQ(args.size(), 18u);
        EXPECT_EQ(fs::exists(args[4]), c.files_stay);
    }
    // Flooding output must not keep Codex from answering.
    mode("flood");
    const auto r = ask_with(Provider::Codex, "q");
    ASSERT_TRUE(r) << r.error().message;
}

// An answer nested 100,000 deep is no JSON to the reader (writing it back out would recurse once
// per level): Claude Code's output is reported as not JSON, Codex's answer file as no answer.
TEST_F(AiAsk, AnswerNestedTooDeepIsNotJson) {
    mode("ok");
    // The answer nests 100,000 arrays inside "answers".
    answer("{\"answers\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
    const auto claude = ask_with(Provider::ClaudeCode, "q");
    ASSERT_FALSE(claude);
    // The message starts with the tool's raw output.
    EXPECT_TRUE(claude.error().message.starts_with(
        "Claude Code 沒有回傳 JSON：{\"type\":\"result\",\"is_error\":false"));
    const auto codex = ask_with(Provider::Codex, "q");
    ASSERT_FALSE(codex);
    EXPECT_EQ(codex.error().message, NO_ANSWER);
}

// Past its limit the tool and everything it started are gone, no zombie left;
// the Codex schema file stays behind.
TEST_F(AiAsk, TimeLimitStopsTheToolAndItsChildren) {
    mode("hang");
    // Windows gets a longer limit. The expected message is built from the limit's seconds.
    const auto limit = testing::windows_host() ? 3s : 1s;
    const std::string want = "等了 " + std::to_string(limit.count()) + " 秒沒有回應，已停止";
    for (const Provider p : {Provider(Provider::ClaudeCode), Provider(Provider::Codex)}) {
        SCOPED_TRACE(p.label());
        // The old pid file is removed so the check reads only this run's pid.
        fs::remove(fs::path(bin_) / "hang.pid");
        const auto started = std::chrono::steady_clock::now();
        const auto r = ask_with(p, "q", false, limit);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, want);
        // Stopping may take up to 3 seconds past the limit.
        EXPECT_LT(took, limit + 3s);
        ASSERT_NO_FATAL_FAILURE(testing::expect_hung_tool_gone(record("hang.pid")));
        if (p == Provider::Codex) {
            const std::vector<std::string> args = split_nul(record("codex.args"));
            ASSERT_EQ(args.size(), 18u);
            // After a time-out the schema file remains.
            EXPECT_TRUE(fs::exists(args[4]));
        }
    }
}

TEST_F(AiAsk, NothingRunsWithoutAToolOrAPrivateFolder) {
    mode("ok");
    // Providers that are not command-line tools fail before anything is run.
    EXPECT_EQ(ask_with(Provider::Gemini, "q").error().message, "不是命令列工具");
    EXPECT_EQ(ask_with(Provider::Claude, "q").error().message, "不是命令列工具");
    const auto missing =
        ask(Provider::ClaudeCode, (fs::path(bin_) / "nope").string(), "q", false, 5s);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("無法執行：")) << missing.error().message;

    if (testing::windows_host()) return;  // ownership and modes are POSIX facts here
    // A link in place of the work folder, then a folder others may write to.
    const std::string elsewhere = root_.mkdir("elsewhere");
    fs::remove_all(work());
    fs::create_directory_symlink(elsewhere, work());
    auto r = ask_with(Provider::ClaudeCode, "q");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("無法執行：AI 工作資料夾")) << r.error().message;
    fs::remove(work());
    fs::create_directory(work());
    // Mode 0777 lets others write, so this folder is refused too.
    fs::permissions(work(), fs::perms::all);
    r = ask_with(Provider::Codex, "q");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("無法執行：AI 工作資料夾")) << r.error().message;
    // Neither tool ran in either case.
    EXPECT_FALSE(fs::exists(fs::path(bin_) / "claude.args"));
    EXPECT_FALSE(fs::exists(fs::path(bin_) / "codex.args"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(AiAsk, CodexSchemaFileThatCannotBeWritten) {
    mode("ok");
    // The work folder is made first so the blocking folders can be created inside it.
    ASSERT_TRUE(work_folder());
    // Folders stand where the next schema files would go.
    const std::string pid = std::to_string(platform::current_process_id());
    std::vector<fs::path> blocks;
    // Each test runs in a process of its own; the whole suite in one asks fewer than 50.
    for (int n = 0; n < 50; ++n) {
        blocks.push_back(fs::path(work()) /
                         ("codex-schema-" + pid + "-" + std::to_string(n) + ".json"));
        // Each blocking folder holds a child, so it is not empty.
        fs::create_directory(blocks.back());
        fs::create_directory(blocks.back() / "x");
    }
    const auto r = ask_with(Provider::Codex, "q");
    // The blocks are removed before the assertions, so they are cleared even when an ASSERT ends
    // the test.
    for (const fs::path& b : blocks) fs::remove_all(b);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_FALSE(r.error().message.starts_with("無法執行"));
    EXPECT_FALSE(fs::exists(fs::path(bin_) / "codex.args"));
}

// Names that a shell would act on reach the tool only inside the JSON of the
// prompt on its standard input; the argument list stays the fixed one.
TEST_F(AiAsk, HostileFolderNamesStayOnStandardInput) {
    const std::string root = testing::windows_host() ? "C:\\" : "/";
    // The names hold shell quoting, command substitution, a leading dash, a newline and bytes that
    // are not UTF-8.
    const std::vector<std::string> names = {"a\"; touch pwn #", "$(touch pwn)", "-rf",
                                            "line\nbreak", "bad\xff\xfe"};
    std::vector<testing::mini::Entry> entries;
    for (const std::string& n : names) entries.push_back(testing::mini::file("top/" + n + "/f", 1));
    const testing::mini::MiniTree m(root, entries);
    // Facts are gathered for "top" and for each child folder.
    std::vector<FolderFacts> facts = {folder_facts(m.tree(), m.id("top"))};
    for (const std::string& n : names) facts.push_back(folder_facts(m.tree(), m.id("top/" + n)));
    const std::string prompt = ask_prompt(facts);
    mode("ok");
    answer(ANSWER);
    for (const Provider p : {Provider(Provider::ClaudeCode), Provider(Provider::Codex)}) {
        SCOPED_TRACE(p.label());
        const auto r = ask_with(p, prompt);
        ASSERT_TRUE(r) << r.error().message;
        const std::string name(p.tool_name());
        const std::string got = record(name + ".stdin");
        EXPECT_EQ(got, prompt);
        // Inside the JSON the quote is escaped, the newline is written as \n, and the bad bytes
        // are replaced.
        for (const std::string escaped : {"\"a\\\"; touch pwn #\"", "\"$(touch pwn)\"", "\"-rf\"",
                                          "\"line\\nbreak\"", "\"bad\uFFFD\uFFFD\""}) {
            EXPECT_NE(got.find(escaped), std::string::npos) << escaped;
        }
        const std::vector<std::string> args = split_nul(record(name + ".args"));
        // Codex arguments contain generated file names, so only Claude's list is compared whole.
        if (p == Provider::ClaudeCode) {
            EXPECT_EQ(args, claude_args(false));
        }
        for (const std::string& a : args) {
            EXPECT_EQ(a.find("touch"), std::string::npos) << a;
            EXPECT_EQ(a.find("-rf"), std::string::npos) << a;
        }
    }
    // No "pwn" file exists in any folder where a shell might have made one.
    for (const fs::path& d : {fs::path(work()), fs::path(bin_), fs::current_path()}) {
        EXPECT_FALSE(fs::exists(d / "pwn")) << d;
    }
}

}  // namespace
}  // namespace qmk::ai
