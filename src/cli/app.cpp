// The program's entry: the global --data-dir option, the command word and
// the one table that maps each word to its handler.
//
// Words of commands that are not part of this build are simply absent from
// the table and get the unknown-command answer. Arguments stay bytes on this
// platform; handlers decode them for display only.
#include "cli/app.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "cli/console.hpp"
#include "cli/delbench/delbench.hpp"
#include "cli/mftdiag/mftdiag.hpp"
#include "cli/parallel.hpp"
#include "cli/shortage.hpp"
#include "cli/similar/similar.hpp"
#include "cli/textfmt.hpp"
#include "core/common/wtf8.hpp"
#include "platform/env.hpp"

namespace qmk::cli {
namespace {

constexpr std::string_view DATA_DIR_ENV = "FERROVANE_DATA_DIR";

constexpr std::string_view VERSION_LINE = "鐵帆航海家 Ferrovane 1.0.1";

constexpr std::string_view HELP =
    "鐵帆航海家 Ferrovane — 命令列 / command line\n"
    "\n"
    "用法 Usage:\n"
    "  ferrovane-cli scan <路徑 path> [選項 options]\n"
    "  ferrovane-cli --version\n"
    "\n"
    "scan 選項 options:\n"
    "  --export csv|xlsx|html   匯出這個資料夾的內容 / export the folder's contents\n"
    "                           csv  = UTF-8 (BOM) 文字表格 / text table\n"
    "                           xlsx = Excel 活頁簿 / Excel workbook\n"
    "                           html = 報告：摘要、前 20 大資料夾、類型占比、可回收空間\n"
    "                                  report: summary, 20 largest folders, file types, "
    "reclaimable space\n"
    "  --out <檔案 file>        匯出到這個檔案（預設：目前資料夾裡的 "
    "Ferrovane-<名稱>-<日期>.<副檔名>）\n"
    "                           write the export here (default: "
    "Ferrovane-<name>-<date>.<ext> in the current folder)\n"
    "  --top N                  畫面上列出前 N 大的項目（預設 10）；有 --export 時也只匯出前 N 筆\n"
    "                           list the N largest items (default 10); with --export, "
    "export only those\n"
    "  --json                   摘要改用 JSON 輸出 / print the summary as JSON\n"
    "  --data-dir <資料夾 folder>  改用別的資料夾存放設定與快取 / use another data folder\n"
    "\n"
    "結束代碼 Exit codes:\n"
    "  0  成功 / success\n"
    "  1  掃描失敗 / the scan failed\n"
    "  2  參數錯誤 / bad arguments\n"
    "  3  找不到路徑或不是資料夾 / path not found or not a folder\n"
    "  4  匯出檔無法寫入 / the export file could not be written\n"
    "\n"
    "範例 Example:\n"
    "  ferrovane-cli scan \"D:\\資料\" --export xlsx --out \"D:\\報告\\資料.xlsx\"\n";

// The developer commands, for people; each command's defaults are its own.
constexpr std::array<std::string_view, 15> DEV_HELP = {
    "   ferrovane-cli scan <path> [--threads N] [--low-priority]",
    "   ferrovane-cli bench <path> [--threads 1,2,4,8,12] [--repeat 2]",
    "   ferrovane-cli layout <path> [--width 1200] [--height 520]",
    "   ferrovane-cli gen-fixture <dir> [--files 100000]",
    "   ferrovane-cli search <path> <query>...   (10 timed runs per query)",
    "   ferrovane-cli suggest <path>",
    "   ferrovane-cli scan-mft <X:> [--subtree <path>] [--threads N] [--chunk-mb 8]   "
    "(administrator)",
    "   ferrovane-cli compare <path>                      (administrator)",
    "   ferrovane-cli mft-diff <path> --out <dir> [--records 50]   (administrator, R28)",
    "   ferrovane-cli read-bench <file|X:>... [--threads 1,4,8] [--chunk-mb 1,8]   "
    "(unbuffered read speed; X: = the MFT, administrator)",
    "   ferrovane-cli usn-save <path> | usn-apply <path> [--verify]  (administrator)",
    "   ferrovane-cli dupes <path> [--min-mb 1]",
    "   ferrovane-cli scan-threads <path> [--threads N]",
    "   ferrovane-cli similar-folders <path> [--fresh] [--top N]",
    "   ferrovane-cli similar-images <path> [--min-kb 100] [--threshold 8] [--fresh]",
};

void cmd_help(Args) { console::out(std::string(HELP) + "\n"); }

void cmd_version(Args) { console::out(std::string(VERSION_LINE) + "\n"); }

void cmd_dev_help(Args) {
    std::string text;
    for (std::string_view line : DEV_HELP) {
        text.append(line);
        text.push_back('\n');
    }
    console::out(text);
}

// "-h", "--help" or "/?" anywhere among a command's arguments.
bool asks_for_help(Args args) {
    for (const std::string& a : args) {
        if (a == "-h" || a == "--help" || a == "/?") return true;
    }
    return false;
}

struct Command {
    std::string_view word;
    void (*handler)(Args);
    // A help word among the arguments stops the command before any work with
    // the help text (exit code 2). Set on the commands that create, remove,
    // move or trash files, and on read-bench, which reads whole drives: their
    // other arguments are free-form, so someone asking for help would
    // otherwise start the real thing.
    bool help_stops = false;
    // Runs work on oneTBB's workers (hashing, link counts, search, copies): under a
    // limit on memory or threads they are fixed before the command starts, and any
    // other command gets none (see cli/parallel.hpp).
    bool parallel = false;
};

constexpr bool STOP_ON_HELP = true;
constexpr bool PARALLEL = true;

// The command words. Matching is exact and case-sensitive.
constexpr Command COMMANDS[] = {
    {"--help", cmd_help},
    {"-h", cmd_help},
    {"/?", cmd_help},
    {"help", cmd_help},
    {"--version", cmd_version},
    {"-V", cmd_version},
    {"version", cmd_version},
    {"dev-help", cmd_dev_help},
    {"scan", cmd_scan},
    {"bench", cmd_bench},
    {"scan-threads", cmd_scan_threads},
    {"gen-fixture", cmd_gen_fixture, STOP_ON_HELP},
    {"gen-demo", cmd_gen_demo, STOP_ON_HELP},
    {"scan-mft", cmd_scan_mft, false, PARALLEL},
    {"compare", cmd_compare, false, PARALLEL},
    {"usn-save", cmd_usn_save},
    {"usn-apply", cmd_usn_apply},
    {"dupes", cmd_dupes, false, PARALLEL},
    {"suggest", cmd_suggest, false, PARALLEL},
    {"small", cmd_small, false, PARALLEL},
    {"layout", cmd_layout},
    {"search", cmd_search, false, PARALLEL},
    {"filter-bench", cmd_filter_bench, false, PARALLEL},
    {"mft-diff", mftdiag::cmd_mft_diff, false, PARALLEL},
    {"read-bench", mftdiag::cmd_read_bench, STOP_ON_HELP},
    {"frag-fixture", mftdiag::cmd_frag_fixture, STOP_ON_HELP},
    {"move-bench", cmd_move_bench, STOP_ON_HELP, PARALLEL},
    {"clean-test-data", cmd_clean_test_data, STOP_ON_HELP},
    {"delete-bench", delbench::cmd_delete_bench, STOP_ON_HELP, PARALLEL},
    {"hdd-bench", delbench::cmd_hdd_bench, STOP_ON_HELP, PARALLEL},
    {"rules-bench", delbench::cmd_rules_bench},
    {"similar-folders", similar::folders, false, PARALLEL},
    {"similar-images", similar::images, false, PARALLEL},
    {"similar-videos", similar::videos, false, PARALLEL},
    {"ai-ask", similar::ai_ask},
    {"ai-followup", similar::ai_followup},
    {"ai-check", similar::ai_check},
};

int dispatch(std::vector<std::string> args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--data-dir") continue;
        if (i + 1 >= args.size()) bad_args("--data-dir 要接一個資料夾 / needs a folder");
        platform::set_env(DATA_DIR_ENV, args[i + 1]);
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                   args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        break;  // only the first occurrence is the global option
    }
    if (args.empty()) usage();
    const std::string& word = args.front();
    for (const Command& c : COMMANDS) {
        if (c.word == word) {
            const Args rest = Args(args).subspan(1);
            if (c.help_stops && asks_for_help(rest)) usage();
            const ParallelWorkers workers(c.parallel);
            c.handler(rest);
            return exit::OK;
        }
    }
    bad_args("不認得的指令 / unknown command: " + display_text(word));
}

}  // namespace

std::string_view help_text() { return HELP; }

int run(const std::vector<std::string>& args) {
    shortage_reset();
    try {
        return dispatch(args);
    } catch (const ExitRequest& e) {
        return e.code;
    } catch (...) {
        // Memory or a thread that ran out, anywhere below a handler, ends the command with
        // its one line; any other fault goes on up.
        if (!say_shortage(shortage_of(std::current_exception()))) throw;
        return exit::FAILED;
    }
}

void end_process(int code) { throw ExitRequest{code}; }

void usage() {
    console::err(std::string(HELP) + "\n");
    end_process(exit::BAD_ARGS);
}

void bad_args(std::string_view msg) {
    std::string text = "參數錯誤 / bad arguments: ";
    text.append(msg);
    text.append("\n（ferrovane-cli --help 看用法 / for usage）\n");
    console::err(text);
    end_process(exit::BAD_ARGS);
}

std::optional<std::string> arg_value(Args args, std::string_view name) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == name) {
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool has_flag(Args args, std::string_view name) {
    for (const std::string& a : args) {
        if (a == name) return true;
    }
    return false;
}

std::string display_text(std::string_view bytes) {
    return console::escape_controls(wtf8::to_utf8_lossy(bytes), false);
}

std::string path_message(std::string_view path, std::string_view message) {
    if (!path.empty() && message.starts_with(path) && message.substr(path.size()).starts_with(':'))
        return display_text(message);
    return display_text(path) + ": " + display_text(message);
}

}  // namespace qmk::cli
