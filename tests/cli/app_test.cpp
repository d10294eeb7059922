// The dispatcher driven inside the test process, and the built program run
// as a child for the exact bytes of its fixed texts.
#include "cli/app.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/console.hpp"
#include "cli/shortage.hpp"
#include "core/walk/scan.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/host.hpp"
#include "support/pictures.hpp"
#include "support/run_cli.hpp"
#include "support/sample_drive.hpp"
#include "support/tempdir.hpp"
#ifndef _WIN32
#include "support/thread_limit_user.hpp"
#endif

namespace qmk::cli {
namespace {

const std::string BAD_ARGS_TAIL = "\n（ferrovane-cli --help 看用法 / for usage）\n";
const std::string VERSION = "鐵帆航海家 Ferrovane 1.0.1\n";

std::string help_file() {
    return testing::slurp(std::string(QMK_SOURCE_DIR) + "/tests/cli/help.txt");
}

struct Outcome {
    int code;
    std::string out, err;
};

Outcome run_here(const std::vector<std::string>& args) {
    console::Capture cap;
    int code = run(args);
    return {code, cap.out(), cap.err()};
}

TEST(Dispatch, HelpTextIsExact) {
    const std::string help = help_file();
    ASSERT_EQ(help.size(), 1590u);
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 28);
    EXPECT_EQ(std::string(help_text()), help);
}

TEST(Dispatch, WordsAndArgumentErrors) {
    const std::string help = help_file();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    };
    const std::string unknown = "參數錯誤 / bad arguments: 不認得的指令 / unknown command: ";
    const std::vector<Case> cases = {
        {{"--help"}, 0, help + "\n", ""},
        {{"-h"}, 0, help + "\n", ""},
        {{"/?"}, 0, help + "\n", ""},
        {{"help", "scan", "x"}, 0, help + "\n", ""},
        {{"--version"}, 0, VERSION, ""},
        {{"-V"}, 0, VERSION, ""},
        {{"version", "--json"}, 0, VERSION, ""},
        {{}, 2, "", help + "\n"},
        {{"--data-dir", "/nowhere"}, 2, "", help + "\n"},
        {{"--version", "--data-dir", "/nowhere"}, 0, VERSION, ""},
        {{"--data-dir"},
         2,
         "",
         "參數錯誤 / bad arguments: --data-dir 要接一個資料夾 / needs a folder" + BAD_ARGS_TAIL},
        {{"HELP"}, 2, "", unknown + "HELP" + BAD_ARGS_TAIL},
        {{"Scan", "/tmp"}, 2, "", unknown + "Scan" + BAD_ARGS_TAIL},
        {{"-help"}, 2, "", unknown + "-help" + BAD_ARGS_TAIL},
        {{"--json"}, 2, "", unknown + "--json" + BAD_ARGS_TAIL},
        {{"--data-dir", "A", "--data-dir", "B", "--version"},
         2,
         "",
         unknown + "--data-dir" + BAD_ARGS_TAIL},
        {{"--data-dir", "--version", "dev"}, 2, "", unknown + "dev" + BAD_ARGS_TAIL},
        {{"--versionx"}, 2, "", unknown + "--versionx" + BAD_ARGS_TAIL},
        {{"--data-dir=/x", "--version"}, 2, "", unknown + "--data-dir=/x" + BAD_ARGS_TAIL},
        // a word that is not UTF-8 is shown with a replacement character
        {{"sc\xff"}, 2, "", unknown + "sc\xEF\xBF\xBD" + BAD_ARGS_TAIL},
        // a word of a command module reaches the module's own argument checks
        {{"similar-folders", "--top", "3"},
         2,
         "",
         "usage: ferrovane-cli similar-folders|similar-images|similar-videos <path>\n"},
    };
    testing::EnvGuard guard;
    guard.keep("FERROVANE_DATA_DIR");  // the case sets it
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.args) name += "[" + a + "]";
        SCOPED_TRACE(name);
        Outcome o = run_here(c.args);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
}

TEST(Dispatch, DataDirIsSetWhereverItStands) {
    testing::EnvGuard guard;
    guard.keep("FERROVANE_DATA_DIR");  // the case sets it
    const std::vector<std::vector<std::string>> lists = {
        {"--data-dir", "/d/one", "--version"},
        {"--version", "--data-dir", "/d/one"},
        {"--version", "x", "--data-dir", "/d/one", "y"},
    };
    for (const auto& args : lists) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        platform::unset_env("FERROVANE_DATA_DIR");
        Outcome o = run_here(args);
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.out, VERSION);
        EXPECT_EQ(platform::get_env("FERROVANE_DATA_DIR"), "/d/one");
    }
    // the first pair wins; the second is just an argument
    run_here({"--data-dir", "A", "--data-dir", "B", "--version"});
    EXPECT_EQ(platform::get_env("FERROVANE_DATA_DIR"), "A");
    run_here({"--data-dir", "", "--version"});
    EXPECT_EQ(platform::get_env("FERROVANE_DATA_DIR"), "");
}

TEST(Args, ArgValueAndUnsignedDecimals) {
    const std::vector<std::string> a = {"x", "--top", "--json", "--top", "3", "--out"};
    EXPECT_EQ(arg_value(a, "--top"), "--json");      // the first occurrence, value unchanged
    EXPECT_EQ(arg_value(a, "--out"), std::nullopt);  // last: not given
    EXPECT_EQ(arg_value(a, "--missing"), std::nullopt);
    EXPECT_EQ(arg_value(a, "--TOP"), std::nullopt);
    EXPECT_TRUE(has_flag(a, "--json"));
    EXPECT_FALSE(has_flag(a, "--jso"));

    struct Case {
        const char* text;
        std::optional<uint64_t> want;
    };
    const Case cases[] = {
        {"0", 0},
        {"+5", 5},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"5x", std::nullopt},
        {" 5", std::nullopt},
        {"++5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_unsigned(c.text), c.want);
    }
}

TEST(ProgramRun, FixedTextsHaveTheirExactBytes) {
    const std::string help = help_file();
    using testing::run_cli;
    auto r = run_cli({"--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, help + "\n");
    EXPECT_EQ(r.err, "");

    r = run_cli({});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, help + "\n");

    r = run_cli({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, VERSION);

    r = run_cli({"dev-help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "   ferrovane-cli scan <path> [--threads N] [--low-priority]\n"
              "   ferrovane-cli bench <path> [--threads 1,2,4,8,12] [--repeat 2]\n"
              "   ferrovane-cli layout <path> [--width 1200] [--height 520]\n"
              "   ferrovane-cli gen-fixture <dir> [--files 100000]\n"
              "   ferrovane-cli search <path> <query>...   (10 timed runs per query)\n"
              "   ferrovane-cli suggest <path>\n"
              "   ferrovane-cli scan-mft <X:> [--subtree <path>] [--threads N] [--chunk-mb 8]   "
              "(administrator)\n"
              "   ferrovane-cli compare <path>                      (administrator)\n"
              "   ferrovane-cli mft-diff <path> --out <dir> [--records 50]   (administrator, "
              "R28)\n"
              "   ferrovane-cli read-bench <file|X:>... [--threads 1,4,8] [--chunk-mb 1,8]   "
              "(unbuffered read speed; X: = the MFT, administrator)\n"
              "   ferrovane-cli usn-save <path> | usn-apply <path> [--verify]  (administrator)\n"
              "   ferrovane-cli dupes <path> [--min-mb 1]\n"
              "   ferrovane-cli scan-threads <path> [--threads N]\n"
              "   ferrovane-cli similar-folders <path> [--fresh] [--top N]\n"
              "   ferrovane-cli similar-images <path> [--min-kb 100] [--threshold 8] [--fresh]\n");

    r = run_cli({"Scan"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              "參數錯誤 / bad arguments: 不認得的指令 / unknown command: Scan" + BAD_ARGS_TAIL);
}

TEST(ProgramRun, ClosedPipeDoesNotChangeTheExitCode) {
    testing::ProcessOptions opts;
    opts.stdout_to_closed_pipe = true;
    auto r = testing::run_cli({"--help"}, opts);
    EXPECT_EQ(r.code, 0);
    r = testing::run_cli({"dev-help"}, opts);
    EXPECT_EQ(r.code, 0);
}

// Under a limit on the address space (as `ulimit -v` sets it) a command whose memory runs out, or
// whose threads cannot start, ends with the one line of memory and exit code 1, never on a
// signal, whichever step ran short (the walk of `dupes` and of the similar and rules commands
// once said it in half a line of their own). The limits sweep from where the program has just
// room to start to where the commands finish, so that each step (the walk, the hashing and
// search threads, what they allocate) runs short in turn on some machine size. A limit on
// private memory (`ulimit -d`) counts every thread's stack and heap: the commands on several
// threads start only the threads it leaves room for, so none is refused one later (at 48 MiB
// `dupes` once ended for want of a thread); they finish, or end with the line of memory. The
// readers of an NTFS volume take aligned buffers of up to 8 MiB for each of up to 8 threads, and
// the demo fixture writes megabytes per file: they run under a few limits on the address space,
// and a fixture that could not be finished leaves nothing behind.
TEST(ProgramRun, UnderAMemoryLimitCommandsEndWithOneLineNeverASignal) {
    if (testing::SANITIZED)
        GTEST_SKIP() << "the sanitizers' shadow memory needs the whole address space";
    if (testing::windows_host()) GTEST_SKIP() << "no address-space limit on Windows";
    namespace fs = std::filesystem;
    testing::TempDir tmp;
    for (int d = 0; d < 4; ++d)
        for (int f = 0; f < 25; ++f)
            tmp.write("t/d" + std::to_string(d) + "/f" + std::to_string(f),
                      "copy " + std::to_string(f % 5));
    const std::string root = tmp / "t";
    tmp.write("mnt/Docs/Report.PDF", std::string(5000, 'r'));
    // the sample volume as drive T:, its mount point tmp/mnt
    const testing::ProcessOptions opts = testing::sample_drive_env(tmp.path());
    const std::string demo = tmp / "demo";
    const struct Command {
        std::vector<std::string> args;
        std::string_view under;  // the one limit it runs under, every limit when empty
        int stride;              // under every stride-th step of a sweep
    } commands[] = {
        {{"dupes", root, "--min-mb", "0"}, "", 1},
        {{"search", root, "f1"}, "", 1},
        {{"similar-folders", root}, "", 1},
        // their steps on several threads are those above
        {{"similar-images", root}, "-v", 1},
        {{"rules-bench", root}, "-v", 1},
        {{"read-bench", "T:"}, "-v", 4},
        {{"scan-mft", "T:"}, "-v", 4},
        {{"compare", "T:\\Docs"}, "-v", 4},
        {{"gen-demo", demo}, "-v", 4},
    };
    const struct {
        const char* limit;  // the shell's option for it
        int from_mib;
        int to_mib;
    } limits[] = {{"-v", 44, 100}, {"-d", 40, 96}};
    for (const auto& lim : limits) {
        for (int mib = lim.from_mib, step = 0; mib <= lim.to_mib; mib += 8, ++step) {
            // The commands of one limit run side by side: each has a limit of its own.
            std::vector<std::pair<const Command*, std::future<testing::ProcessResult>>> runs;
            for (const Command& command : commands) {
                if (!command.under.empty() && command.under != lim.limit) continue;
                if (step % command.stride != 0) continue;
                std::vector<std::string> argv = {
                    "/bin/sh", "-c",
                    std::string("ulimit ") + lim.limit + " \"$0\" && exec timeout 60 \"$@\"",
                    std::to_string(mib * 1024), QMK_CLI_PATH};
                argv.insert(argv.end(), command.args.begin(), command.args.end());
                runs.emplace_back(&command, std::async(std::launch::async, [argv, &opts] {
                    return testing::run_process(argv, opts);
                }));
            }
            for (auto& [command, run] : runs) {
                SCOPED_TRACE(command->args.front() + " at ulimit " + lim.limit + " " +
                             std::to_string(mib) + " MiB");
                const auto r = run.get();
                if (r.code == 0) continue;
                EXPECT_EQ(r.code, exit::FAILED) << r.err;
                EXPECT_EQ(r.err, NO_MEMORY_LINE);
                if (command->args.front() == "gen-demo") {
                    EXPECT_FALSE(fs::exists(demo)) << "a fixture left half made";
                }
            }
            fs::remove_all(demo);
        }
    }
}

// Every entry below `root` (folders with size 0) and its size.
std::map<std::string, uintmax_t> entries_below(const std::string& root) {
    namespace fs = std::filesystem;
    std::map<std::string, uintmax_t> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).generic_string();
        out[rel] = e.is_regular_file() && !e.is_symlink() ? e.file_size() : 0;
    }
    return out;
}

// A help word given to a command that creates, removes, moves or trashes files
// (or reads whole drives) stops it before any work: help text on standard
// error, exit code 2, and nothing in the scratch folder (home, temporary
// folder, data folder, Trash, drive B:, current folder) created or removed.
TEST(ProgramRun, HelpWordsStopCommandsThatChangeFiles) {
    const std::string help = help_file();
    testing::TempDir scratch;
    testing::ProcessOptions opts = testing::isolated_env(scratch.path());
    opts.env["XDG_DATA_HOME"] = scratch / "xdg";
    opts.env["FERROVANE_VOLUMES"] = "B=" + scratch.write("b.img", "") + "@" + scratch.mkdir("b");
    opts.cwd = scratch.mkdir("cwd");
    scratch.mkdir("data");
    scratch.mkdir("xdg/Trash/files");
    scratch.mkdir("xdg/Trash/info");
    scratch.write("xdg/Ferrovane/history.json", "[]");
    const std::string file =
        scratch.write("rs-quaymark-fixtures/read-me.bin", std::string(8192, 'r'));
    const std::string frag = scratch / "rs-quaymark-fixtures/frag.bin";
    const std::vector<std::vector<std::string>> cases = {
        {"delete-bench", "--help"},
        {"hdd-bench", "--help"},
        {"move-bench", "--help"},
        {"clean-test-data", "--help"},
        {"frag-fixture", "--help"},
        {"gen-fixture", "--help"},
        {"gen-demo", "--help"},
        {"read-bench", "--help"},
        // anywhere among the arguments, and every help word
        {"delete-bench", "--big", "0", "-h"},
        {"hdd-bench", "--files", "3", "--delete-files", "3", "/?"},
        {"move-bench", "1", "-h"},
        {"clean-test-data", "--apply", "/?"},
        {"frag-fixture", frag, "--mb", "1", "--help"},
        {"gen-fixture", scratch / "gen", "--files", "3", "-h"},
        {"gen-demo", scratch / "demo", "/?"},
        {"read-bench", file, "--threads", "1", "--help"},
    };
    const auto before = entries_below(scratch.path());
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front() + " " + args.back());
        auto r = testing::run_cli(args, opts);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, help + "\n");
        EXPECT_EQ(entries_below(scratch.path()), before);
    }
}

// Under a low limit on open files (`ulimit -n`) the searches give what they give without it: their
// walk lists no more folders at once than the descriptors left let it (over 200 folders it once
// failed at `-n` 8 on most runs; Scan.FewDescriptorsLeftFitTheWalk runs it twenty times), and a
// file that could not be opened while the other workers held theirs is opened again once they
// are done. With one descriptor beside the standard streams a command may end with the line that
// says so instead, never with a smaller answer.
TEST(ProgramRun, UnderALimitOnOpenFilesSearchesGiveTheWholeAnswer) {
    if (testing::windows_host()) GTEST_SKIP() << "no limit on open files on Windows";
    testing::TempDir tmp;
    auto put = [&](const std::string& rel, const std::string& bytes) {
        ASSERT_TRUE(platform::set_mtime(tmp.write(rel, bytes), testing::PAST).has_value());
    };
    // Two hundred folders: ten, each with nineteen that hold a file of their own; thirty pairs of
    // files of thirty sizes among them; two folders that share a sparse file of 12 MiB, a pair of
    // similar folders. Thirty drawings as PNG and as JPEG, named without digits so that no sequence
    // takes them.
    const auto folder = [](int i) {
        return "tree/d" + std::to_string(i % 10) + "/e" + std::to_string(i / 10 % 19);
    };
    for (int i = 0; i < 190; ++i) put(folder(i) + "/own", std::string(1 + i, 'o'));
    for (int g = 0; g < 30; ++g) {
        const std::string content(1000 + 37 * g, static_cast<char>('a' + g));
        put(folder(3 * g) + "/a" + std::to_string(g), content);
        put(folder(5 * g + 1) + "/b" + std::to_string(g), content);
        const std::string name = {static_cast<char>('a' + g / 26), static_cast<char>('a' + g % 26)};
        const auto px = testing::pixels_of(48, 48, 3, [g](uint32_t x, uint32_t y, uint32_t c) {
            return static_cast<uint8_t>((x * (3 + g) + y * y * (g + 1) / 7 + c * 40) & 0xff);
        });
        put("pictures/" + name + ".png", testing::png8(48, 48, 3, px));
        put("pictures/" + name + ".jpg", testing::jpeg(48, 48, 3, px, 95));
    }
    for (const char* side : {"tree/d0/e0/big", "tree/d1/e0/big"}) {
        const std::string path = tmp.write(side, "");
        std::filesystem::resize_file(path, 12 << 20);
        ASSERT_TRUE(platform::set_mtime(path, testing::PAST).has_value());
    }
    const std::vector<std::vector<std::string>> commands = {
        {"dupes", tmp / "tree", "--min-mb", "0"},
        {"similar-folders", tmp / "tree"},
        {"similar-images", tmp / "pictures", "--min-kb", "0", "--top", "30"},
    };
    int runs = 0;
    // Each run with a data folder of its own, so that every one starts from no cache.
    auto run = [&](const std::vector<std::string>& command, std::optional<int> files) {
        testing::ProcessOptions opts = testing::isolated_env(tmp.path());
        opts.env["FERROVANE_DATA_DIR"] = tmp / ("data-" + std::to_string(++runs));
        std::vector<std::string> argv = {QMK_CLI_PATH};
        // Nothing but the standard streams open: what this test process holds is not handed on.
        if (files)
            argv = {"/bin/sh", "-c",
                    "exec 3<&- 4<&- 5<&- 6<&- 7<&- && ulimit -n \"$0\" && exec \"$@\"",
                    std::to_string(*files), QMK_CLI_PATH};
        argv.insert(argv.end(), command.begin(), command.end());
        return testing::run_process(argv, opts);
    };
    // Timings differ from run to run.
    auto figures = [](const std::string& out) {
        return std::regex_replace(out, std::regex("[0-9]+ ms"), "_ ms");
    };
    for (const auto& command : commands) {
        const auto whole = run(command, std::nullopt);
        ASSERT_EQ(whole.code, 0) << whole.err;
        for (const int files : {8, 4}) {
            SCOPED_TRACE(command.front() + " at ulimit -n " + std::to_string(files));
            const auto r = run(command, files);
            if (files == 4 && r.code == exit::FAILED) {
                EXPECT_EQ(r.err, NO_DESCRIPTOR_LINE);
                continue;
            }
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(figures(r.out), figures(whole.out));
        }
    }
}

#ifndef _WIN32
// Commands under a limit on the threads of their user (see support/thread_limit_user.hpp).

namespace fs = std::filesystem;
using testing::as_user;
using testing::can_switch_users;
using testing::free_uid;
using testing::uid_base;

// A small tree (copies among its files) that every user may read, and a data folder every user
// may write, in `tmp`.
std::string shared_tree(const testing::TempDir& tmp) {
    for (int d = 0; d < 4; ++d)
        for (int f = 0; f < 25; ++f)
            tmp.write("t/d" + std::to_string(d) + "/f" + std::to_string(f),
                      "copy " + std::to_string(f % 5));
    fs::create_directories(tmp / "data");
    for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
        fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(tmp.path(), fs::perms::all, fs::perm_options::add);
    return tmp / "t";
}

// Under `ulimit -u 4` the commands finish: alone (where `dupes` once had oneTBB start more
// workers than the limit allowed and ended for want of a thread), and beside two other
// programs of the user, which leave this one not a single thread beside its own (where the
// walk once failed: "cannot start the scan threads"). Every pool then starts what it can, and
// the command's own thread does the work of those that cannot start.
TEST(ThreadLimit, CommandsFinishWithTheThreadsTheUserHasLeft) {
    if (!can_switch_users()) GTEST_SKIP() << "needs root to run as another user";
    testing::TempDir tmp;
    const std::string root = shared_tree(tmp);
    const uint32_t uid = free_uid(uid_base());
    // $1 the limit, $2 how many other programs of the user run meanwhile, then the command.
    const std::string script =
        "ulimit -u \"$1\" || exit 90; held=(); for ((i = 0; i < $2; i++)); do sleep 60 & "
        "held+=($!); done; shift 2; \"$@\"; rc=$?; kill \"${held[@]}\" 2>/dev/null; wait; "
        "exit $rc";
    const std::vector<std::vector<std::string>> commands = {
        {"small", root}, {"layout", root}, {"dupes", root, "--min-mb", "0"}};
    testing::ProcessOptions opts = testing::isolated_env(tmp.path());
    if (testing::SANITIZED) opts.env["ASAN_OPTIONS"] = "detect_leaks=0";
    for (const char* others : {"0", "2"}) {
        for (const auto& command : commands) {
            SCOPED_TRACE(command.front() + " beside " + others + " other programs");
            std::vector<std::string> args = {"4", others, QMK_CLI_PATH};
            args.insert(args.end(), command.begin(), command.end());
            const auto r = testing::run_process(as_user(uid, script, args), opts);
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out, "");
        }
    }
}

// Two searches of one user at once, under a limit on the user's threads that leaves them few
// or none beside their own and beside two more programs of the user, and a memory limit, under
// which the workers of each are fixed as it starts: each says its result and ends. A search
// once printed everything and then never ended, oneTBB's teardown waiting for a worker the
// system had refused.
TEST(ThreadLimit, PairedSearchesEnd) {
    if (!can_switch_users()) GTEST_SKIP() << "needs root to run as another user";
    testing::TempDir tmp;
    const std::string root = shared_tree(tmp);
    const uint32_t uid = free_uid(uid_base() + 2);
    // $1 the limit, $2 the program, $3 the tree, $4 where the outputs go.
    const std::string memory = testing::SANITIZED ? "" : " && ulimit -v 1048576";
    const std::string script =
        "ulimit -u \"$1\"" + memory +
        " || exit 90; sleep 60 & a=$!; sleep 60 & b=$!; "
        "\"$2\" search \"$3\" f1 >\"$4/out1\" 2>\"$4/err1\" & s1=$!; "
        "\"$2\" search \"$3\" f1 >\"$4/out2\" 2>\"$4/err2\" & s2=$!; "
        "wait $s1; r1=$?; wait $s2; r2=$?; kill $a $b; wait; echo \"$r1 $r2\"";
    const std::string outs = tmp / "data";
    testing::ProcessOptions opts = testing::isolated_env(tmp.path());
    if (testing::SANITIZED) opts.env["ASAN_OPTIONS"] = "detect_leaks=0";
    for (int limit = 5; limit <= 8; ++limit) {
        SCOPED_TRACE("ulimit -u " + std::to_string(limit));
        const auto r = testing::run_process(
            as_user(uid, script, {std::to_string(limit), QMK_CLI_PATH, root, outs}), opts);
        EXPECT_EQ(r.code, 0) << "124: a search never ended; " << r.err;
        EXPECT_EQ(r.out, "0 0\n");
        for (const char* n : {"1", "2"}) {
            EXPECT_EQ(testing::slurp(outs + "/err" + n), "");
            EXPECT_NE(testing::slurp(outs + "/out" + n).find("hits"), std::string::npos);
        }
    }
}

#endif

}  // namespace
}  // namespace qmk::cli
