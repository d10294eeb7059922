/*
 * Prepares questions about folders for an external AI command-line tool, runs the tool and reads
 * its answers back. folder_facts gathers a node's size, counts, largest extensions and subfolders.
 * ask_prompt and followup_prompt wrap those facts in instructions, and answer_schema gives the
 * JSON shape the tool must fill. ask makes a private work folder, builds the provider's fixed
 * argument list through claude_args or codex_args and runs it through run_with_timeout. The codex
 * path passes the schema and receives the answer through temporary files named from the process id
 * and a shared counter. parse_answers and parse_followup then turn the returned JSON into
 * explanations or one answer text.
 */
#include "core/advice/ai.hpp"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/common/wtf8.hpp"
#include "core/reports/analysis.hpp"
#include "core/tree/pathstyle.hpp"
#include "core/tree/text.hpp"
#include "platform/env.hpp"
#include "platform/fileread.hpp"
#include "platform/fs.hpp"

namespace qmk::ai {

namespace {

std::string trim(std::string_view s) { return std::string(text::trim_white_space(s)); }

// Unicode scalar values in UTF-8 text: every byte that does not continue a sequence.
size_t char_count(std::string_view s) {
    // Counts every byte that is not a 10xxxxxx continuation byte, so the two-byte "é" counts once;
    // invalid sequences are counted the same way, byte by byte.
    return static_cast<size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first `n` characters of UTF-8 text.
std::string_view first_chars(std::string_view s, size_t n) {
    size_t seen = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // The cut falls at the lead byte of character n+1, so the prefix never splits a
            // sequence. With n 0 the result is empty, and text of n characters or fewer comes back
            // whole.
            if (seen == n) return s.substr(0, i);
            ++seen;
        }
    }
    return s;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    // Only ASCII letters fold, so "C:\Temp" equals "c:\temp", while non-ASCII letters must match
    // byte for byte.
    return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

Error message(std::string text) { return Error::other(std::move(text)); }

// Compact JSON with keys in byte order (nlohmann keeps object keys sorted).
std::string compact(const nlohmann::json& v) {
    // The replace handler writes invalid UTF-8 inside strings as a replacement character instead
    // of throwing while dumping.
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A tool's answer; nothing when it is not JSON or nests too deep to write out again.
std::optional<nlohmann::json> parse_json(std::string_view text) {
    auto r = json::read<nlohmann::json>(text);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace

// ---------------------------------------------------------------------------
// Running a tool

namespace {

std::vector<std::string> tool_args(std::initializer_list<std::string_view> head,
                                   std::span<const std::string_view> sealed,
                                   std::initializer_list<std::string_view> tail) {
    std::vector<std::string> out;
    // The fixed arguments always sit between the caller's head and tail, in that order.
    out.reserve(head.size() + sealed.size() + tail.size());
    for (std::string_view a : head) out.emplace_back(a);
    for (std::string_view a : sealed) out.emplace_back(a);
    for (std::string_view a : tail) out.emplace_back(a);
    return out;
}

}  // namespace

std::vector<std::string> claude_args(std::initializer_list<std::string_view> head,
                                     std::initializer_list<std::string_view> tail) {
    // The empty string is a separate argument: the value that follows "--tools".
    static constexpr std::string_view SEALED[] = {
        "--tools",           "",       "--no-session-persistence", "--strict-mcp-config",
        "--setting-sources", "project"};
    return tool_args(head, SEALED, tail);
}

std::vector<std::string> codex_args(std::initializer_list<std::string_view> head,
                                    std::initializer_list<std::string_view> tail) {
    // "--disable" repeats once per feature it turns off, and "-s" takes "read-only" as its value.
    static constexpr std::string_view SEALED[] = {"--skip-git-repo-check",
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
                                                  "read-only"};
    return tool_args(head, SEALED, tail);
}

Result<RunOutput> run_with_timeout(platform::Command cmd, std::string_view input,
                                   std::chrono::nanoseconds limit) {
    // Every run through here hides its window, whatever the caller set.
    cmd.hide_window = true;
    platform::RunOptions opts;
    opts.input = input;
    opts.limit = limit;
    auto r = platform::run(cmd, opts);
    if (!r) return message("無法執行：" + r.error().message);
    if (r->timed_out) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        // The seconds are truncated: a limit of 1500 ms is reported as 1 second.
        return message("等了 " + std::to_string(secs) + " 秒沒有回應，已停止");
    }
    // A nonzero exit code is not an error here. It only sets ok to false, so callers can still
    // inspect both streams, which are converted lossily to UTF-8.
    return RunOutput{wtf8::to_utf8_lossy(r->out), r->exit_code == 0, wtf8::to_utf8_lossy(r->err)};
}

std::optional<std::string> find_tool(std::string_view name) {
    const auto path = platform::get_env("PATH");
    if (!path) return std::nullopt;
    // Only the PATH value is searched; an unset PATH gives nothing rather than some default list.
    auto found =
        platform::search_path(name, *path, platform::windows_programs(), platform::is_program_file);
    if (!found) return std::nullopt;
    // A tool found through an empty or relative PATH entry is started by its
    // full path: the run changes the working folder first.
    if (auto full = platform::absolute_path(*found)) return *full;
    return found;
}

std::optional<std::string> tool_version(const std::string& path) {
    platform::Command cmd;
    cmd.program = path;
    cmd.args = {"--version"};
    auto r = run_with_timeout(cmd, "", VERSION_LIMIT);
    if (!r || !r->ok) return std::nullopt;
    std::string_view line(r->out);
    // Only the first line counts: "tool 1.2.3\r\nmore" gives "tool 1.2.3" once the "\r" is dropped
    // and the rest trimmed. A failed, non-zero or blank run gives nothing.
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string v = trim(line);
    if (v.empty()) return std::nullopt;
    return v;
}

std::string first_line(std::string_view text) {
    size_t start = 0;
    // The <= comparison lets text ending in "\n" still visit the empty piece after it. The loop
    // returns the first line that is not blank once trimmed.
    while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        std::string_view line =
            text.substr(start, end == std::string_view::npos ? end : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string t = trim(line);
        if (!t.empty()) return t;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Empty or all-blank text gives a fixed placeholder, so callers always have something to
    // quote.
    return "（沒有訊息）";
}

std::optional<std::string> too_old_message(bool codex, std::string_view err) {
    static constexpr std::string_view PHRASES[] = {"unknown option", "unexpected argument",
                                                   "unrecognized option", "unknown argument",
                                                   "unknown feature flag"};
    // Matching is done on lowered text, so "Unknown option" also matches. The first phrase found
    // decides, and the message quotes the first non-blank line of the error text.
    const std::string lower = text::to_lower(err);
    for (const std::string_view p : PHRASES) {
        if (lower.find(p) != std::string::npos) {
            return "這個版本的 " + std::string(codex ? "Codex" : "Claude Code") +
                   " 太舊，請更新後再試（" + first_line(err) + "）";
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Folder facts, prompts and the answer schema

FolderFacts folder_facts(const tree::Tree& tree, uint32_t node) {
    const tree::Node& n = tree.node(node);
    FolderFacts f;
    f.path = tree.path(node);
    f.size_bytes = n.size;
    f.files = n.files;
    f.folders = n.dirs;
    // A node that is not a folder keeps only its path, size and counts; types and subfolders stay
    // empty.
    if (!n.is_dir()) return f;

    // Every extension of every category, categories in slot order, then the
    // largest first; among equal sizes the earlier category stays first.
    std::vector<analysis::TypeStat> stats = analysis::type_breakdown(tree, node);
    // Sorting by category first and then stably by size means that, among extensions with equal
    // bytes, the one from the earlier category stays in front.
    std::stable_sort(stats.begin(), stats.end(),
                     [](const auto& a, const auto& b) { return a.category < b.category; });
    for (const analysis::TypeStat& t : stats) {
        for (const analysis::ExtStat& e : t.exts) f.types.emplace_back(e.ext, e.size);
    }
    std::stable_sort(f.types.begin(), f.types.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    // Only the MAX_TYPES largest extensions are kept, while every subfolder below is listed.
    if (f.types.size() > MAX_TYPES) f.types.resize(MAX_TYPES);

    std::vector<uint32_t> subs;
    if (n.first_child != tree::NONE) {
        // A folder's children are taken as the child_count consecutive node indices starting at
        // first_child.
        for (uint32_t c = n.first_child; c < n.first_child + n.child_count; ++c) {
            const tree::Node& child = tree.node(c);
            // A removed folder is no longer there to describe.
            if (child.is_dir() && (child.typ & tree::REMOVED) != tree::REMOVED) subs.push_back(c);
        }
    }
    // Subfolders go largest first, and equal sizes keep their order in the tree.
    std::stable_sort(subs.begin(), subs.end(),
                     [&](uint32_t a, uint32_t b) { return tree.node(a).size > tree.node(b).size; });
    for (const uint32_t c : subs) f.subfolders.push_back(tree.name(c));
    return f;
}

namespace {

json::Value facts_value(const FolderFacts& f) {
    json::Value types = json::Value::array();
    // Each type is written as a two-element array [extension, bytes].
    for (const auto& [ext, bytes] : f.types) types.push(json::Array{ext, bytes});
    json::Value subs = json::Value::array();
    for (const std::string& s : f.subfolders) subs.push(s);
    json::Value v = json::Value::object();
    v.set("path", f.path);
    v.set("sizeBytes", f.size_bytes);
    v.set("files", f.files);
    v.set("folders", f.folders);
    v.set("types", std::move(types));
    v.set("subfolders", std::move(subs));
    return v;
}

}  // namespace

std::string facts_json(const FolderFacts& facts) { return json::write(facts_value(facts), true); }

std::string ask_prompt(std::span<const FolderFacts> facts) {
    json::Value list = json::Value::array();
    // All folders go into one JSON list placed after the instructions, so the paths the tool must
    // return verbatim appear exactly as sent.
    for (const FolderFacts& f : facts) list.push(facts_value(f));
    std::string p;
    p += "你是 Windows 磁碟清理助手，回答給不懂電腦的一般使用者看（繁體中文、白話、每欄一句）。\n";
    p += "下面是幾個資料夾的路徑與統計（只有名稱、大小與檔案類型，沒有檔案內容）。\n";
    p += "請判斷每個資料夾是什麼、能不能刪。回答放在 answers 陣列（JSON），每個資料夾一個元素：\n";
    p += "{\"path\": 原樣的路徑, \"title\": 短名稱, \"purpose\": 用途, \"delete\": 能不能刪, "
         "\"after\": 刪了會怎樣, \"risk\": \"review\" 或 \"keep\"}\n";
    p += "risk：可能有使用者自己的資料或不確定時用 \"review\"；系統或程式需要、刪了會壞時用 "
         "\"keep\"。\n";
    p += "安全規則：\n";
    p += "- 你只看得到名稱和統計，看不到檔案內容。\n";
    p +=
        "- \"delete\" "
        "欄絕對不要寫「可以刪」「應該可以刪」「可以直接刪」或保證刪了沒事；寫成要先確認什麼，例如「"
        "建議先確認…再決定」。\n";
    p += "- 看起來像快取或暫存時，在 \"delete\" "
         "欄說先確認什麼：是哪個程式在寫入這裡（到 Windows "
         "設定的「應用程式」找），或先打開資料夾看看內容。\n";
    p += "\n";
    p += json::write(list, true);
    p += "\n";
    return p;
}

Result<std::string> followup_prompt(const FolderFacts& facts, const explain::Explanation& card,
                                    const std::optional<std::string>& block_reason,
                                    std::span<const Turn> turns, std::string_view question) {
    // The question is trimmed before the checks, so one of only spaces counts as empty and the
    // length limit counts the trimmed text.
    const std::string q = trim(question);
    if (q.empty()) return message("請先輸入問題");
    if (char_count(q) > MAX_QUESTION_CHARS) {
        return message("問題太長了（最多 " + std::to_string(MAX_QUESTION_CHARS) + " 字）");
    }
    // The limit is checked against the turns already held, so a conversation of MAX_TURNS turns
    // refuses the next question.
    if (turns.size() >= MAX_TURNS) return message("這個項目已經追問 10 次；要再問請先清除對話");

    std::string judgement;
    // Only a card whose source is "rule" is presented as authoritative; any other source is
    // labelled as earlier AI advice, for reference only.
    judgement += "來源：" +
                 std::string(card.source == "rule" ? "本機規則（權威答案，不要推翻）"
                                                   : "AI 先前的說明（僅供參考）") +
                 "\n";
    judgement += "名稱：" + card.title + "\n";
    judgement += "用途：" + card.purpose + "\n";
    judgement += "能不能刪：" + card.delete_ + "\n";
    judgement += "刪了會怎樣：" + card.after + "\n";
    std::string_view level;
    switch (card.risk) {
        case explain::Level::Safe:
            level = "可以刪";
            break;
        case explain::Level::Review:
            level = "建議先看一下";
            break;
        case explain::Level::Keep:
            level = "不要刪";
            break;
    }
    judgement += "等級：" + std::string(level) + "\n";
    if (!card.evidence.empty()) judgement += "怎麼判斷的：" + card.evidence + "\n";
    if (block_reason) judgement += "刪除檢查：這個項目在刪除時會被擋下（" + *block_reason + "）\n";
    // The extra sentence is added to the no-delete rule when a delete block reason exists or the
    // card says Keep, telling the tool that this item is such a case.
    const std::string_view strict =
        block_reason || card.risk == explain::Level::Keep ? "這個項目屬於這種情況。" : "";

    std::string history;
    for (const auto& [asked, answered] : turns) {
        history += "使用者：" + trim(asked) + "\n";
        history += "助手：" + trim(answered) + "\n";
    }
    // With no turns the section still gets a placeholder line, so the prompt never shows an empty
    // history.
    if (turns.empty()) history = "（沒有）\n";

    std::string p;
    p += "你是 Windows 磁碟清理助手，正在回答一般使用者對某個項目的追問。\n";
    p += "回答規則：\n";
    p += "- 把給使用者的回答放在 answer 欄位：繁體中文、白話，150 "
         "字以內的純文字，不要程式碼區塊。\n";
    p += "- 你只看得到名稱、路徑和統計數字，看不到檔案內容；不要假裝看過內容。\n";
    p += "- 絕對不要說「可以直接刪」或保證刪了一定沒事。\n";
    p += "- "
         "「目前的判斷」若來自本機規則，它是權威答案，不要推翻；本機判斷為「不要刪」或刪除會被擋下"
         "時，"
         "絕對不要建議刪除。" +
         std::string(strict) + "\n";
    p += "- 不確定時，告訴使用者怎麼自己確認，例如：打開資料夾看看內容、到 Windows "
         "設定的「應用程式」看是哪個程式、或查是哪個程式在寫入這裡。\n";
    p += "\n";
    p += "項目資訊（只有名稱與統計）：\n";
    p += facts_json(facts) + "\n";
    p += "\n";
    p += "目前的判斷：\n";
    p += judgement;
    p += "\n";
    p += "之前的對話：\n";
    p += history;
    p += "\n";
    p += "使用者的新問題：" + q + "\n";
    return p;
}

json::Value answer_schema(bool followup) {
    auto text_prop = [](std::string_view description) {
        json::Value v = json::Value::object();
        v.set("type", "string");
        v.set("description", description);
        return v;
    };
    json::Value props = json::Value::object();
    json::Value required = json::Value::array();
    // A follow-up needs only one string, "answer"; otherwise "answers" is an array of objects with
    // six required strings, risk limited to "review" or "keep", and no other properties.
    if (followup) {
        props.set("answer", text_prop("給使用者的回答：繁體中文、白話、150 字以內的純文字"));
        required.push("answer");
    } else {
        json::Value item_props = json::Value::object();
        item_props.set("path", text_prop("原樣的路徑"));
        item_props.set("title", text_prop("短名稱"));
        item_props.set("purpose", text_prop("用途"));
        item_props.set("delete", text_prop("能不能刪"));
        item_props.set("after", text_prop("刪了會怎樣"));
        json::Value risk = json::Value::object();
        risk.set("type", "string");
        risk.set("enum", json::Array{"review", "keep"});
        item_props.set("risk", std::move(risk));
        json::Value item = json::Value::object();
        item.set("type", "object");
        item.set("properties", std::move(item_props));
        item.set("required", json::Array{"path", "title", "purpose", "delete", "after", "risk"});
        item.set("additionalProperties", false);
        json::Value answers = json::Value::object();
        answers.set("type", "array");
        answers.set("items", std::move(item));
        props.set("answers", std::move(answers));
        required.push("answers");
    }
    json::Value schema = json::Value::object();
    schema.set("type", "object");
    schema.set("properties", std::move(props));
    schema.set("required", std::move(required));
    schema.set("additionalProperties", false);
    // Sorted keys give the same schema text on every call, which is the text written into the
    // argument or the schema file.
    json::sort_keys(schema);
    return schema;
}

// ---------------------------------------------------------------------------
// Asking a provider

std::string_view Provider::id() const {
    static constexpr std::string_view IDS[] = {"claude-code", "codex", "gemini", "claude"};
    // value indexes the tables directly, so id, label and tool_name must keep the same order of
    // providers.
    return IDS[value];
}

std::string_view Provider::label() const {
    static constexpr std::string_view LABELS[] = {"Claude Code", "Codex", "Gemini", "Claude"};
    return LABELS[value];
}

std::string_view Provider::tool_name() const {
    static constexpr std::string_view TOOLS[] = {"claude", "codex", "", ""};
    // Only the first two providers have a tool name; an empty one makes ask refuse before anything
    // runs.
    return TOOLS[value];
}

Result<std::string> work_folder() {
    const std::string tmp = platform::temp_dir();
    const std::string dir = pathstyle::join(pathstyle::of_root(tmp), tmp, "rs-quaymark-ai");
    // A failure to create it shows in the check that follows.
    [[maybe_unused]] const Status made = platform::create_private_dir(dir);
    // The check runs whether creation worked or not, so a folder that already exists passes only
    // if it is private.
    if (!platform::is_private_folder(dir)) {
        return message("AI 工作資料夾「" + dir +
                       "」不是只屬於你的資料夾（可能是連結、別人的資料夾，或別人也能寫入），"
                       "為了安全不執行 AI 工具");
    }
    return dir;
}

namespace {

// The counter is shared by all threads. fetch_add gives each codex question its own number, so
// concurrent questions in one process never share file names.
std::atomic<uint64_t> g_question_number{0};

Result<std::string> ask_claude(platform::Command cmd, std::string_view prompt,
                               const std::string& schema, std::chrono::nanoseconds limit) {
    cmd.args = claude_args({"-p", "--output-format", "json"}, {"--json-schema", schema});
    auto r = run_with_timeout(std::move(cmd), prompt, limit);
    if (!r) return std::move(r).error();
    if (!r->ok) {
        // A failed run is first tested for an outdated tool; otherwise it falls through so the
        // JSON error text can be reported below.
        if (auto old = too_old_message(false, r->err)) return message(std::move(*old));
    }
    const std::string out = trim(r->out);
    const auto parsed = parse_json(out);
    if (!parsed) {
        return message("Claude Code 沒有回傳 JSON：" + first_line(out.empty() ? r->err : r->out));
    }
    // is_error counts only when it is a boolean true; a missing key or another type counts as
    // success.
    const bool is_error = parsed->is_object() && parsed->contains("is_error") &&
                          (*parsed)["is_error"].is_boolean() && (*parsed)["is_error"].get<bool>();
    if (r->ok && !is_error) {
        if (parsed->is_object() && parsed->contains("structured_output") &&
            (*parsed)["structured_output"].is_object()) {
            // Only the structured_output object is returned, in compact form. A successful run
            // without it gives NO_ANSWER, the one text ask_with_retry tries again.
            return compact((*parsed)["structured_output"]);
        }
        return message(std::string(NO_ANSWER));
    }
    // For a failed run, the tool's own result string is preferred over the first line of standard
    // error.
    if (parsed->is_object() && parsed->contains("result") && (*parsed)["result"].is_string()) {
        return message("Claude Code 回報錯誤：" + (*parsed)["result"].get<std::string>());
    }
    return message("Claude Code 回報錯誤：" + first_line(r->err));
}

Result<std::string> ask_codex(platform::Command cmd, std::string_view prompt,
                              const std::string& schema, std::chrono::nanoseconds limit) {
    // Example: the third question of process 4120 gets the tag "4120-2".
    const uint64_t n = g_question_number.fetch_add(1);
    const std::string tag =
        std::to_string(platform::current_process_id()) + "-" + std::to_string(n);
    const pathstyle::Style style = pathstyle::of_root(cmd.cwd);
    const std::string answer_path = pathstyle::join(style, cmd.cwd, "codex-answer-" + tag + ".txt");
    const std::string schema_path =
        pathstyle::join(style, cmd.cwd, "codex-schema-" + tag + ".json");

    // Leftover files of the same names are removed first, so both files start new.
    [[maybe_unused]] const Status removed = platform::remove_file(answer_path);
    // The answer file is made here, empty and private, before the tool writes
    // its answer into it; when that fails the tool still creates it itself.
    [[maybe_unused]] const Status created = platform::write_new_file(answer_path, "");
    [[maybe_unused]] const Status old_schema = platform::remove_file(schema_path);
    // Of the file steps, only a failed schema write stops the question before the tool runs.
    if (Status s = platform::write_new_file(schema_path, schema); !s) {
        return message(s.error().message);
    }

    cmd.args = codex_args({"exec", "-o", answer_path, "--output-schema", schema_path}, {"-"});
    auto r = run_with_timeout(std::move(cmd), prompt, limit);
    if (!r) return std::move(r).error();
    if (!r->ok) {
        if (auto old = too_old_message(true, r->err)) return message(std::move(*old));
    }
    // 16u << 20 is 16777216 bytes. A missing or unreadable answer file reads as empty and ends as
    // NO_ANSWER.
    constexpr uint64_t MAX_ANSWER_BYTES = 16u << 20;
    const std::string answer = platform::read_file(answer_path, MAX_ANSWER_BYTES).value_or("");
    // Both files are removed before the exit code decides the result, so the failed-run message
    // below leaves none behind.
    [[maybe_unused]] const Status gone_answer = platform::remove_file(answer_path);
    [[maybe_unused]] const Status gone_schema = platform::remove_file(schema_path);
    if (!r->ok) return message("Codex 沒有回答：" + first_line(r->err));
    const auto parsed = parse_json(trim(wtf8::to_utf8_lossy(answer)));
    // Any JSON object is accepted here; its fields are checked later by parse_answers or
    // parse_followup.
    if (parsed && parsed->is_object()) return compact(*parsed);
    return message(std::string(NO_ANSWER));
}

}  // namespace

Result<std::string> ask(Provider provider, const std::string& tool_path, std::string_view prompt,
                        bool followup, std::chrono::nanoseconds limit) {
    if (provider.tool_name().empty()) return message("不是命令列工具");
    auto folder = work_folder();
    if (!folder) return message("無法執行：" + folder.error().message);
    platform::Command cmd;
    cmd.program = tool_path;
    cmd.cwd = *folder;
    // The schema is written compact, once per question, and the same text serves either tool.
    const std::string schema = json::write(answer_schema(followup), false);
    // Every provider except ClaudeCode takes the codex path; the tool_name check above has already
    // turned away those with no tool.
    if (provider == Provider::ClaudeCode) return ask_claude(std::move(cmd), prompt, schema, limit);
    return ask_codex(std::move(cmd), prompt, schema, limit);
}

// ---------------------------------------------------------------------------
// Reading the answers

namespace {

constexpr size_t MAX_FIELD_BYTES = 600;

// Parses an answer; an object inside it that repeats a key is dropped (an
// answer element that cannot be read), the outer object is kept as it is.
std::optional<nlohmann::json> parse_answer_json(std::string_view text, std::string& why) {
    // One entry per open object: the keys seen so far and whether any of them repeated.
    std::vector<std::pair<std::vector<std::string>, bool>> objects;
    auto r = json::read<nlohmann::json>(
        text, [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            using E = nlohmann::json::parse_event_t;
            if (event == E::object_start) {
                objects.emplace_back();
            } else if (event == E::key && !objects.empty()) {
                auto& [keys, repeated] = objects.back();
                const std::string key = parsed.get<std::string>();
                if (std::find(keys.begin(), keys.end(), key) != keys.end()) repeated = true;
                keys.push_back(key);
            } else if (event == E::object_end && !objects.empty()) {
                const bool repeated = objects.back().second;
                objects.pop_back();
                // Returning false on object_end tells the parser to discard the object just
                // closed. The outermost object leaves the stack empty after the pop, so it is
                // always kept.
                if (repeated && !objects.empty()) return false;
            }
            return true;
        });
    if (!r) {
        why = r.error().message;
        return std::nullopt;
    }
    return std::move(*r);
}

struct Answer {
    std::string path, title, purpose, delete_, after, risk;
};

std::optional<Answer> read_answer(const nlohmann::json& v) {
    static constexpr std::string_view KEYS[] = {"path",   "title", "purpose",
                                                "delete", "after", "risk"};
    std::vector<std::string> values;
    if (v.is_object()) {
        for (const std::string_view k : KEYS) {
            const auto it = v.find(std::string(k));
            if (it == v.end() || !it->is_string()) return std::nullopt;
            values.push_back(it->get<std::string>());
        }
    } else if (v.is_array() && v.size() == 6) {
        for (const auto& item : v) {
            if (!item.is_string()) return std::nullopt;
            values.push_back(item.get<std::string>());
        }
    } else {
        return std::nullopt;
    }
    return Answer{values[0], values[1], values[2], values[3], values[4], values[5]};
}

// The limit is in bytes, not characters: 600 bytes holds about 200 three-byte CJK characters.
bool usable(const std::string& field) {
    return field.size() <= MAX_FIELD_BYTES && !text::trim_white_space(field).empty();
}

}  // namespace

Result<std::vector<explain::Explanation>> parse_answers(std::string_view answer,
                                                        std::span<const std::string> asked,
                                                        Provider provider) {
    std::string why;
    const auto parsed = parse_answer_json(text::trim_white_space(answer), why);
    if (!parsed) return message("AI 的回答不是有效的 JSON：" + why);
    if (!parsed->is_object() || !parsed->contains("answers") || !(*parsed)["answers"].is_array()) {
        return message("AI 的回答不是預期的格式（沒有 answers）");
    }
    std::vector<explain::Explanation> out;
    for (const nlohmann::json& element : (*parsed)["answers"]) {
        const auto a = read_answer(element);
        if (!a) continue;
        const std::string path = trim(a->path);
        // Paths match ASCII case-blind against the asked list and the first match wins. x.matched
        // takes the asked spelling, not the tool's.
        const auto match = std::find_if(asked.begin(), asked.end(), [&](const std::string& p) {
            return ascii_iequal(p, path);
        });
        if (match == asked.end()) continue;
        // Risk is not checked here. An element with any blank or overlong text field is skipped
        // silently instead of failing the whole answer.
        if (!usable(a->title) || !usable(a->purpose) || !usable(a->delete_) || !usable(a->after)) {
            continue;
        }
        explain::Explanation x;
        x.source = std::string(provider.id());
        x.title = trim(a->title);
        x.purpose = trim(a->purpose);
        x.delete_ = trim(a->delete_);
        x.after = trim(a->after);
        x.risk =
            ascii_iequal(trim(a->risk), "keep") ? explain::Level::Keep : explain::Level::Review;
        x.matched = *match;
        out.push_back(std::move(x));
    }
    // An error comes back only when no element survived; partial answers are returned as they are.
    if (out.empty()) return message("AI 沒有回答任何一個資料夾");
    return out;
}

std::string parse_followup(std::string_view answer) {
    const auto parsed = parse_json(text::trim_white_space(answer));
    if (!parsed || !parsed->is_object() || !parsed->contains("answer") ||
        !(*parsed)["answer"].is_string()) {
        return std::string(NO_ANSWER);
    }
    const std::string whole = (*parsed)["answer"].get<std::string>();
    std::string_view a = text::trim_white_space(whole);
    // An opening fence drops its whole first line, so "```json\n{...}" keeps "{...}". A fence with
    // no newline leaves nothing, which ends as NO_ANSWER.
    if (a.size() > 2 && a.substr(0, 3) == "```") {
        const size_t lf = a.find('\n');
        a = lf == std::string_view::npos ? std::string_view() : a.substr(lf + 1);
    }
    // The answer with its trailing white space removed (a view into `a`).
    const std::string_view both = text::trim_white_space(a);
    // tail is a with only its trailing white space cut, measured from where the fully trimmed view
    // ends.
    const std::string_view tail =
        both.empty() ? std::string_view()
                     : a.substr(0, static_cast<size_t>(both.data() - a.data()) + both.size());
    // A closing fence is cut only at the very end, so fences inside the text stay.
    if (tail.size() > 2 && tail.substr(tail.size() - 3) == "```")
        a = tail.substr(0, tail.size() - 3);
    std::string t = trim(a);
    if (t.empty()) return std::string(NO_ANSWER);
    // Up to 2000 characters pass unchanged; a longer answer keeps its first 2000 and gains an
    // ellipsis, 2001 characters in all.
    if (char_count(t) <= 2000) return t;
    return std::string(first_chars(t, 2000)) + "…";
}

}  // namespace qmk::ai
