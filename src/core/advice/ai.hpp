// AI advice: asking an outside AI command-line tool (Claude Code or Codex)
// what a folder is and whether it may be deleted, and reading its answers.
//
// The tool sees only names and numbers (`FolderFacts`), sent on its standard
// input as part of a prompt; nothing the user's disk holds ever goes into its
// argument list, which is fixed per tool (the answer schema and the work
// folder's own file names are its only variable parts). The answer must follow
// a JSON Schema (`answer_schema`) and is read back as `explain::Explanation`
// records.
//
// Every tool runs through the platform's program runner: by full path, never
// through a shell, with its input on a thread of its own, both outputs drained
// at once and a time limit past which it is stopped with everything it
// started. The tools run in the AI work folder "rs-quaymark-ai" in the
// temporary folder; Claude Code reads project settings from there, which may
// carry commands, so the folder is used only when it is this user's own
// (made 0700, not a link, writable by nobody else), and the files written
// into it are created new, never through a link, readable by this user only.
//
// User texts are Traditional Chinese and returned ready to show: every
// failure is an `Error` whose message is that text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/advice/explain.hpp"
#include "core/common/json.hpp"
#include "core/tree/tree.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"

namespace qmk::ai {

// ---------------------------------------------------------------------------
// Time limits of the tool runs, all in one place.

inline constexpr std::chrono::seconds VERSION_LIMIT{15};  ///< `tool_version`
inline constexpr std::chrono::seconds ASK_LIMIT{180};     ///< a question or follow-up
inline constexpr std::chrono::seconds CHECK_LIMIT{150};   ///< an answer check attempt
inline constexpr std::chrono::seconds DIAG_LIMIT{150};    ///< the follow-up diagnostics run

// ---------------------------------------------------------------------------
// Running a tool

/// A finished run: both outputs decoded as UTF-8 (U+FFFD for bad bytes).
struct RunOutput {
    std::string out;  ///< standard output
    bool ok = false;  ///< the exit code was 0
    std::string err;  ///< standard error
};

/// Runs `cmd` (hidden, all streams piped) with `input` on its standard input.
/// Errors: "無法執行：{}" when it cannot start; "等了 {} 秒沒有回應，已停止"
/// (whole seconds of `limit`) when it was stopped at its limit.
Result<RunOutput> run_with_timeout(platform::Command cmd, std::string_view input,
                                   std::chrono::nanoseconds limit);

/// Claude Code's argument list: `head`, the arguments that keep the run to its prompt (no
/// tools, no saved session, no MCP servers, project settings only), then `tail`.
std::vector<std::string> claude_args(std::initializer_list<std::string_view> head,
                                     std::initializer_list<std::string_view> tail);
/// Codex's argument list: `head`, the arguments that keep the run to its prompt (no git check,
/// no saved session, no user config or rules, the shell, exec and image tools off, a read-only
/// sandbox), then `tail`.
std::vector<std::string> codex_args(std::initializer_list<std::string_view> head,
                                    std::initializer_list<std::string_view> tail);

/// The folders of a PATH value (`platform::split_path_list`).
inline std::vector<std::string> split_path_list(std::string_view value, bool windows) {
    return platform::split_path_list(value, windows);
}

/// The first program for `name` in the folders of `path_value` (`platform::search_path`).
inline std::optional<std::string> search_path(
    std::string_view name, std::string_view path_value, bool windows,
    const std::function<bool(const std::string&)>& is_program) {
    return platform::search_path(name, path_value, windows, is_program);
}

/// The full path of a tool ("claude", "codex") on this system's PATH, or none.
std::optional<std::string> find_tool(std::string_view name);

/// The tool's version line (`--version`, first line, exit code 0), or none.
std::optional<std::string> tool_version(const std::string& path);

/// The first non-blank line, trimmed; "（沒有訊息）" when there is none.
std::string first_line(std::string_view text);

/// "這個版本的 {} 太舊，請更新後再試（{}）" when the error output tells that the
/// tool does not know an argument it was given; none otherwise.
std::optional<std::string> too_old_message(bool codex, std::string_view err);

// ---------------------------------------------------------------------------
// Folder facts, prompts and the answer schema

struct FolderFacts {
    std::string path;
    uint64_t size_bytes = 0;
    uint64_t files = 0;
    uint64_t folders = 0;
    std::vector<std::pair<std::string, uint64_t>> types;  ///< at most 6, largest first
    std::vector<std::string> subfolders;                  ///< largest first

    bool operator==(const FolderFacts&) const = default;
};

/// Most extensions listed in `FolderFacts::types`.
inline constexpr size_t MAX_TYPES = 6;
/// Longest follow-up question, in characters.
inline constexpr size_t MAX_QUESTION_CHARS = 500;
/// Most earlier turns a follow-up may build on.
inline constexpr size_t MAX_TURNS = 10;

FolderFacts folder_facts(const tree::Tree& tree, uint32_t node);

/// The facts as JSON, pretty with two-space indents ("[]" for an empty list).
std::string facts_json(const FolderFacts& facts);

std::string ask_prompt(std::span<const FolderFacts> facts);

/// One earlier turn: the question and the answer.
using Turn = std::pair<std::string, std::string>;

/// The follow-up prompt, or "請先輸入問題", "問題太長了（最多 500 字）",
/// "這個項目已經追問 10 次；要再問請先清除對話".
Result<std::string> followup_prompt(const FolderFacts& facts, const explain::Explanation& card,
                                    const std::optional<std::string>& block_reason,
                                    std::span<const Turn> turns, std::string_view question);

/// The JSON Schema of the answer: folder questions, or follow-ups when `followup`.
json::Value answer_schema(bool followup);

// ---------------------------------------------------------------------------
// Asking a provider

/// The source of an AI answer.
struct Provider {
    enum Value : uint8_t { ClaudeCode, Codex, Gemini, Claude };
    Value value = ClaudeCode;

    constexpr Provider(Value v) : value(v) {}  // NOLINT: used as the enumeration itself
    /// "claude-code", "codex", "gemini", "claude": the `source` of its explanations.
    std::string_view id() const;
    /// "Claude Code", "Codex", "Gemini", "Claude": its name in developer output.
    std::string_view label() const;
    /// The command-line tool's name on PATH ("claude", "codex"); empty when it has none.
    std::string_view tool_name() const;
    bool operator==(const Provider&) const = default;
};

/// The message of a tool that ran but gave no usable answer.
inline constexpr std::string_view NO_ANSWER = "AI 沒有回答，請再試一次";

/// The AI work folder "rs-quaymark-ai" in the temporary folder, created when
/// missing; an error (the reason) when it is not this user's private folder.
Result<std::string> work_folder();

/// Puts one question to the tool at `tool_path`; the answer object as compact
/// JSON text (keys in byte order), or the message in the user's words.
Result<std::string> ask(Provider provider, const std::string& tool_path, std::string_view prompt,
                        bool followup, std::chrono::nanoseconds limit);

/// The explanations of a folder answer, one per kept element, or a message.
Result<std::vector<explain::Explanation>> parse_answers(std::string_view answer,
                                                        std::span<const std::string> asked,
                                                        Provider provider);

/// The reply text of a follow-up answer, or `NO_ANSWER`.
std::string parse_followup(std::string_view answer);

}  // namespace qmk::ai
