// The module's own pieces, in the test process: option readers, the folder
// arguments of ai-ask, the retry of a follow-up question, the cutting of
// output into event lines and the argument list of the diagnostics run.
#include "cli/similar/similar.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "core/common/json.hpp"

namespace qmk::similar {
namespace {

using Strings = std::vector<std::string>;

// A leading plus sign is accepted and zero is kept. A negative, non-numeric, empty or lone "+"
// value, a missing value, a missing flag and a value past 64 bits each give the default 5. When
// --top appears twice, the first one wins.
TEST(Similar, TopArgument) {
    struct Case {
        Strings args;
        uint64_t want;
    };
    const std::vector<Case> cases = {
        {{"p", "--top", "+7"}, 7},
        {{"p", "--top", "0"}, 0},
        {{"p", "--top", "-1"}, 5},
        {{"p", "--top", "abc"}, 5},
        {{"p", "--top", ""}, 5},
        {{"p", "--top", "+"}, 5},
        {{"p", "--top"}, 5},
        {{"p"}, 5},
        {{"p", "--top", "3", "--top", "9"}, 3},
        {{"p", "--top", "99999999999999999999"}, 5},
    };
    for (const Case& c : cases) {
        // The printed argument list labels each failure, so the failing row can be found among the
        // cases.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(top_arg(c.args), c.want);
    }
    // The second argument replaces the default. An unreadable value then yields 10 instead of 5.
    EXPECT_EQ(top_arg(Strings{"p", "--top", "x"}, 10), 10u);
}

// threshold_arg reads a 32-bit count, falling back to 4. min_size_arg reads a count of units and
// shifts it left by the given power of two, falling back to 100 units. For example, "--min-kb 3"
// with shift 10 gives 3 << 10 = 3072 bytes.
TEST(Similar, ThresholdAndSmallestSizeArguments) {
    struct Case {
        Strings args;
        uint32_t threshold;
        uint64_t min_kb_bytes;
    };
    const uint64_t most = UINT64_MAX;
    // "4294967295" is UINT32_MAX and is kept, while one more falls back to 4. A size whose shift
    // would overflow is not sent to the fallback; it is clamped to UINT64_MAX. For example, (most
    // >> 10) + 1 units shifted by 10 would pass 2^64.
    const std::vector<Case> cases = {
        {{"p"}, 4, 100 << 10},
        {{"p", "--threshold", "+10", "--min-kb", "+0"}, 10, 0},
        {{"p", "--threshold", "4294967295", "--min-kb", "3"}, UINT32_MAX, 3 << 10},
        {{"p", "--threshold", "4294967296", "--min-kb", "-1"}, 4, 100 << 10},
        {{"p", "--threshold", "x", "--min-kb", ""}, 4, 100 << 10},
        // The largest size that still fits, and one more unit: no file is that large.
        {{"p", "--min-kb", std::to_string(most >> 10)}, 4, (most >> 10) << 10},
        {{"p", "--min-kb", std::to_string((most >> 10) + 1)}, 4, most},
        {{"p", "--min-kb", "18446744073709551615"}, 4, most},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(threshold_arg(c.args, 4), c.threshold);
        // Both readers scan the same list. The shift of 10 makes each unit 1024 bytes, so the
        // fallback of 100 units becomes 102400 bytes.
        EXPECT_EQ(min_size_arg(c.args, "--min-kb", 100, 10), c.min_kb_bytes);
    }
    // A shift of 20 with a different flag name makes the unit 1 << 20 bytes, so "2" becomes
    // 2097152.
    EXPECT_EQ(min_size_arg(Strings{"p", "--min-mb", "2"}, "--min-mb", 1, 20), 2u << 20);
}

// The first word after the command word is the root and is never returned as a folder. Provider
// names match case-sensitively, so "Codex" falls back to ClaudeCode, as does an empty or missing
// value. An unknown flag such as "--other" is dropped but the word after it is still a folder. At
// most ten folders are returned, so the eleventh is lost.
TEST(Similar, ProviderAndFolderArguments) {
    struct Case {
        Strings args;  // after the command word
        ai::Provider provider;
        Strings folders;
    };
    const std::vector<Case> cases = {
        {{"/r", "/r/a", "/r/b"}, ai::Provider::ClaudeCode, {"/r/a", "/r/b"}},
        {{"/r", "--provider", "codex", "/r/a"}, ai::Provider::Codex, {"/r/a"}},
        {{"/r", "--provider", "Codex"}, ai::Provider::ClaudeCode, {}},
        {{"/r", "--provider", ""}, ai::Provider::ClaudeCode, {}},
        {{"/r", "/r/a", "--provider"}, ai::Provider::ClaudeCode, {"/r/a"}},
        // The text of the first value is never a folder, wherever it stands.
        {{"/r", "/r/a", "--provider", "/r/a", "/r/b"}, ai::Provider::ClaudeCode, {"/r/b"}},
        // Only the first --provider counts; the second value is a folder.
        {{"/r", "--provider", "codex", "--provider", "/r/x"}, ai::Provider::Codex, {"/r/x"}},
        {{"/r", "--other", "/r/a"}, ai::Provider::ClaudeCode, {"/r/a"}},
        {{"/r", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"},
         ai::Provider::ClaudeCode,
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(provider_arg(c.args), c.provider);
        EXPECT_EQ(folder_args(c.args), c.folders);
    }
}

// A reply counts as answered when its JSON has a non-blank "answer", which is returned trimmed. A
// missing or blank answer, or an error carrying the no-answer message, earns exactly one retry and
// a "retry" log line. Any other error returns at once. A second failure logs "attempt 2 failed"
// and returns that error.
TEST(Similar, AskWithRetry) {
    // The constant is copied into a std::string so the expected log lines can be built by
    // concatenation.
    const std::string no_answer(ai::NO_ANSWER);
    // Any message other than the no-answer text serves here, because such errors end the
    // questioning without a retry.
    const std::string time_out = "等了 180 秒沒有回應，已停止";
    struct Case {
        std::string name;
        std::vector<Result<std::string>> replies;
        Result<std::string> want;
        Strings lines;
    };
    // The spaces around "Yes." show that the answer comes back trimmed.
    const std::string answered = R"({"answer":"  Yes.  "})";
    const std::vector<Case> cases = {
        {"answered", {answered}, std::string("Yes."), {}},
        {"other failure at once", {Error::other(time_out)}, Error::other(time_out), {}},
        {"reply without an answer, then one",
         {std::string("{}"), answered},
         std::string("Yes."),
         {"attempt 1 failed: " + no_answer + "; retry"}},
        {"no answer twice",
         {Error::other(no_answer), std::string(R"({"answer":" "})")},
         Error::other(no_answer),
         {"attempt 1 failed: " + no_answer + "; retry", "attempt 2 failed: " + no_answer}},
        {"no answer, then a time-out",
         {Error::other(no_answer), Error::other(time_out)},
         Error::other(time_out),
         {"attempt 1 failed: " + no_answer + "; retry"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each call takes the next reply. Because .at() throws once the list is used up, an extra
        // attempt fails the case, and the count check below catches too few attempts.
        size_t asked = 0;
        Strings lines;
        const auto got =
            ask_with_retry([&]() -> Result<std::string> { return c.replies.at(asked++); },
                           [&](const std::string& l) { lines.push_back(l); });
        EXPECT_EQ(asked, c.replies.size());
        EXPECT_EQ(lines, c.lines);
        // This is an ASSERT so the branch below reads only the side of the result that exists.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.want);
        } else {
            EXPECT_EQ(got.error().message, c.want.error().message);
        }
    }
}

// Cuts count UTF-8 code points, not bytes. "äöü" is six bytes and a limit of 2 keeps the first
// four. The four-byte emoji counts as one character. A limit at or above the length returns the
// text whole.
TEST(Similar, CutChars) {
    EXPECT_EQ(cut_chars("abc", 2), "ab");
    EXPECT_EQ(cut_chars("abc", 3), "abc");
    EXPECT_EQ(cut_chars("abc", 10), "abc");
    EXPECT_EQ(cut_chars("", 1), "");
    EXPECT_EQ(cut_chars("äöü", 2), "äö");
    EXPECT_EQ(cut_chars("a😀b", 2), "a😀");
}

// Feeds the bytes in the given pieces, then ends the stream.
std::vector<json::Value> lines_from(const Strings& pieces) {
    EventList events;
    ChildStream s{"stdout", {}, false};
    // Each piece goes in as a separate read, so a line split across pieces must be rejoined from
    // what was held back.
    for (const auto& p : pieces) read_child_lines(s, p, false, events, 0);
    // The final empty read, with the end flag set, flushes a last line that has no line end. This
    // is how "x\ny" yields "y".
    read_child_lines(s, {}, true, events, 0);
    return events.events;
}

// Each event is written as compact JSON and parsed again with nlohmann, keeping only its "line"
// text.
std::vector<std::string> texts(const std::vector<json::Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        const auto v = nlohmann::json::parse(json::write(e, false));
        out.push_back(v["line"]);
    }
    return out;
}

// "d\r" and "\n" arriving in separate pieces still form one CRLF end, giving "cd". A carriage
// return inside a line stays. Empty lines each produce an event.
TEST(Similar, ReadChildLines) {
    struct Case {
        std::string name;
        Strings pieces;
        Strings lines;
    };
    const std::vector<Case> cases = {
        {"lines across pieces", {"a", "b\nc", "d\r", "\ne\n"}, {"ab", "cd", "e"}},
        {"last line without a line end", {"x\ny"}, {"x", "y"}},
        {"empty lines kept", {"\n\r\n\n"}, {"", "", ""}},
        {"a lone carriage return stays", {"a\rb\n"}, {"a\rb"}},
        // Reading ends at a line that is not UTF-8; the lines before it stay.
        {"bad bytes end it", {"ok\nbad \xff here\nlater\n"}, {"ok"}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(texts(lines_from(c.pieces)), c.lines);
    }
}

// Keys come out sorted: line, ms, stream, subtype, type. type and subtype are copied as any JSON
// value from a top-level object, and are null when absent. An array or plain text leaves both null
// while "line" keeps the raw text.
TEST(Similar, EventOfALine) {
    struct Case {
        std::string line;
        std::string want;  // the event as compact JSON
    };
    const std::vector<Case> cases = {
        {R"({"type":"a","subtype":"b"})",
         R"({"line":"{\"type\":\"a\",\"subtype\":\"b\"}","ms":7,"stream":"stderr","subtype":"b","type":"a"})"},
        {R"({"type":"a"})",
         R"({"line":"{\"type\":\"a\"}","ms":7,"stream":"stderr","subtype":null,"type":"a"})"},
        {R"(["type"])",
         R"({"line":"[\"type\"]","ms":7,"stream":"stderr","subtype":null,"type":null})"},
        {"plain", R"({"line":"plain","ms":7,"stream":"stderr","subtype":null,"type":null})"},
        {R"({"type":[true,{"x":-1}],"subtype":1.5})",
         R"({"line":"{\"type\":[true,{\"x\":-1}],\"subtype\":1.5}","ms":7,"stream":"stderr","subtype":1.5,"type":[true,{"x":-1}]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(json::write(event_of(c.line, "stderr", 7), false), c.want);
    }
    // A line of 1000 characters is stored cut to its first 600 characters.
    const std::string long_line(1000, 'z');
    const auto e = nlohmann::json::parse(json::write(event_of(long_line, "stdout", 0), false));
    EXPECT_EQ(e["line"], std::string(600, 'z'));
}

// For Claude Code the second argument does not appear in the list. Extra text is split on single
// spaces and appended, so "one  two" adds "one", "", "two" and an empty string adds one empty
// element. With nullopt nothing is added.
TEST(Similar, DiagnosticsArguments) {
    const Strings claude = {"-p",
                            "--output-format",
                            "stream-json",
                            "--tools",
                            "",
                            "--no-session-persistence",
                            "--strict-mcp-config",
                            "--setting-sources",
                            "project",
                            "--verbose"};
    EXPECT_EQ(diag_args(ai::Provider::ClaudeCode, "A", std::nullopt), claude);
    Strings with = claude;
    with.insert(with.end(), {"one", "", "two"});
    EXPECT_EQ(diag_args(ai::Provider::ClaudeCode, "A", "one  two"), with);
    with = claude;
    with.emplace_back("");
    EXPECT_EQ(diag_args(ai::Provider::ClaudeCode, "A", ""), with);
    // Codex gets 19 elements: the path at index 2, "--json" at 15, and " x" split into "" and "x",
    // followed by a final "-".
    const Strings codex = diag_args(ai::Provider::Codex, "/w/answer.txt", " x");
    ASSERT_EQ(codex.size(), 19u);
    EXPECT_EQ(codex[2], "/w/answer.txt");
    EXPECT_EQ(codex[15], "--json");
    EXPECT_EQ(Strings(codex.end() - 3, codex.end()), (Strings{"", "x", "-"}));
}

}  // namespace
}  // namespace qmk::similar
