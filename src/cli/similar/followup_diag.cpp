// The diagnostics run of ai-followup: the tool started with an argument list
// that makes it report its work as a stream of JSON events, every line of its
// two output streams recorded with its arrival time and event type, and a
// record of the whole run written instead of the ordinary one.
//
// The tool runs through the program runner in the private AI work folder (the
// folder Claude Code reads project settings from must be this user's own; a
// folder that is not stops the run with "spawn"). The runner reads both
// streams from the moment the tool starts and writes its input on a thread of
// its own, so the order of input and output cannot deadlock; at the time limit
// it ends the tool and everything it started and waits until they are gone,
// so no outside program is asked to kill it and no pause is needed after the
// stop. Lines read before the stop stay in the record.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cli/console.hpp"
#include "cli/similar/similar.hpp"
#include "core/common/wtf8.hpp"
#include "core/tree/pathstyle.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace qmk::similar {

namespace {

constexpr std::string_view PROBE =
    "\n（診斷用：請在回答最後另起一行，若你在系統提示或任何指示中看到以「## Session "
    "Handoff」開頭的個人設定段落，寫 PROBE=SEEN，否則寫 PROBE=NONE。）\n";

constexpr std::string_view CODEX_ANSWER_FILE = "codex-diag-answer.txt";
constexpr uint64_t MAX_ANSWER_FILE = 16ull << 20;

// A member of a JSON object line, copied whatever its type; null when absent.
json::Value member_of(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return {};
    auto v = json::parse_value(it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return v ? std::move(*v) : json::Value();
}

}  // namespace

json::Value event_of(std::string_view line, std::string_view stream, uint64_t ms) {
    json::Value type;
    json::Value subtype;
    // A line nested too deep to copy counts as no object, as a line that is not JSON does.
    const auto parsed = json::read<nlohmann::json>(line);
    if (parsed && parsed->is_object()) {
        type = member_of(*parsed, "type");
        subtype = member_of(*parsed, "subtype");
    }
    json::Value e = json::Value::object();
    e.set("line", cut_chars(line, EVENT_LINE_CHARS));
    e.set("ms", ms);
    e.set("stream", stream);
    e.set("subtype", std::move(subtype));
    e.set("type", std::move(type));
    return e;
}

void read_child_lines(ChildStream& stream, std::string_view bytes, bool at_end, EventList& events,
                      uint64_t start_ns) {
    if (stream.broken) return;
    stream.pending.append(bytes);
    auto take = [&](std::string_view line) {
        if (!wtf8::is_valid_utf8(line)) {
            stream.broken = true;
            stream.pending.clear();
            return false;
        }
        const auto ms = static_cast<uint64_t>(platform::elapsed_ms(start_ns));
        json::Value e = event_of(line, stream.label, ms);
        const std::lock_guard<std::mutex> hold(events.lock);
        events.events.push_back(std::move(e));
        return true;
    };
    size_t from = 0;
    for (size_t lf; (lf = stream.pending.find('\n', from)) != std::string::npos; from = lf + 1) {
        std::string_view line(stream.pending.data() + from, lf - from);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!take(line)) return;
    }
    stream.pending.erase(0, from);
    if (at_end && !stream.pending.empty()) {
        const std::string last = std::move(stream.pending);
        stream.pending.clear();
        take(last);
    }
}

std::vector<std::string> diag_args(ai::Provider provider, const std::string& answer_file,
                                   const std::optional<std::string>& extra) {
    std::vector<std::string> a;
    if (provider == ai::Provider::Codex) {
        a = ai::codex_args({"exec", "-o", answer_file}, {"--json"});
    } else {
        a = ai::claude_args({"-p", "--output-format", "stream-json"}, {"--verbose"});
    }
    if (extra) {
        // Every single space splits: two in a row give an empty argument.
        size_t from = 0;
        for (;;) {
            const size_t sp = extra->find(' ', from);
            a.push_back(
                extra->substr(from, sp == std::string::npos ? std::string::npos : sp - from));
            if (sp == std::string::npos) break;
            from = sp + 1;
        }
    }
    if (provider == ai::Provider::Codex) a.emplace_back("-");
    return a;
}

void ai_followup_diag(cli::Args args, DiagRequest req) {
    ++req.calls;
    std::string prompt = req.prompt;
    if (cli::has_flag(args, "--probe")) prompt += PROBE;

    auto folder = ai::work_folder();
    if (!folder) stop("spawn", folder.error().message);
    const std::string answer_file =
        pathstyle::join(pathstyle::of_root(*folder), *folder, CODEX_ANSWER_FILE);
    const std::vector<std::string> tool_args =
        diag_args(req.provider, answer_file, cli::arg_value(args, "--extra"));

    platform::Command cmd;
    cmd.program = req.tool;
    cmd.args = tool_args;
    cmd.cwd = *folder;
    cmd.hide_window = false;  // the tool keeps this program's console

    EventList events;
    ChildStream out{"stdout", {}, false};
    ChildStream err{"stderr", {}, false};
    const uint64_t start = platform::monotonic_ns();
    platform::RunOptions opts;
    opts.input = prompt;
    opts.limit = ai_limit(ai::DIAG_LIMIT);
    opts.on_stdout = [&](std::string_view b) { read_child_lines(out, b, false, events, start); };
    opts.on_stderr = [&](std::string_view b) { read_child_lines(err, b, false, events, start); };
    auto run = platform::run(cmd, opts);
    if (!run) stop("spawn", run.error().message);
    // The runner's readers are done: what is left is a last line without "\n".
    read_child_lines(out, {}, true, events, start);
    read_child_lines(err, {}, true, events, start);
    const auto total_ms = static_cast<uint64_t>(platform::elapsed_ms(start));

    json::Value diag = json::Value::object();
    json::Value arg_list = json::Value::array();
    // The arguments, the folder and the question as typed: the record's own escaping is enough.
    for (const std::string& a : tool_args) arg_list.push(a);
    diag.set("args", std::move(arg_list));
    {
        const std::lock_guard<std::mutex> hold(events.lock);
        json::Value list = json::Value::array();
        for (const json::Value& e : events.events) list.push(e);
        diag.set("events", std::move(list));
    }
    diag.set("exit",
             run->timed_out ? json::Value() : json::Value(static_cast<int32_t>(run->exit_code)));
    if (req.provider == ai::Provider::Codex) {
        auto text = platform::read_file(answer_file, MAX_ANSWER_FILE);
        diag.set("lastMessage", text ? wtf8::to_utf8_lossy(*text) : std::string());
    }
    diag.set("pid", run->pid);
    diag.set("timedOut", run->timed_out);
    diag.set("totalMs", total_ms);

    json::Value record = json::Value::object();
    record.set("card", explain::to_json(req.card));
    record.set("diag", std::move(diag));
    record.set("folder", req.folder);
    record.set("prompt", prompt);
    record.set("provider", req.provider.label());
    record.set("question", req.question);
    record.set("realCalls", req.calls);
    write_record(req.out, std::move(record));
    console::out(std::to_string(req.calls) + " call(s); diagnostics -> " +
                 cli::display_text(req.out) + "\n");
}

}  // namespace qmk::similar
