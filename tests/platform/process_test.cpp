#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/host.hpp"
#include "support/process_probe.hpp"
#include "support/tempdir.hpp"

namespace qmk::platform {
namespace {

using namespace std::chrono_literals;

Command fake(std::vector<std::string> args) {
    Command c;
    c.program = QMK_FAKE_TOOL_PATH;
    c.args = {"run"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    return c;
}

RunResult must_run(const Command& c, const RunOptions& o) {
    auto r = run(c, o);
    if (!r) ADD_FAILURE() << r.error().message;
    return r ? std::move(*r) : RunResult{};
}

// Long enough for the program to start its children on a loaded machine, under
// the sanitizers, and under Wine, where that takes a good part of a second.
std::chrono::milliseconds short_limit() { return testing::windows_host() ? 4000ms : 2000ms; }

std::vector<int64_t> pids_in(const std::string& text) {
    std::vector<int64_t> out;
    std::istringstream in(text);
    for (int64_t p = 0; in >> p;) out.push_back(p);
    return out;
}

TEST(ProcessRun, ExitCodesAndEmptyOutput) {
    for (int code : {0, 1, 7, 255}) {
        SCOPED_TRACE(code);
        RunOptions o;
        o.limit = 10s;
        const RunResult r = must_run(fake({"exit", std::to_string(code)}), o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, code);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_GT(r.pid, 0);
    }
}

TEST(ProcessRun, InputReachesTheProgramAndBothStreamsComeBack) {
    RunOptions o;
    o.input = "hello\nworld\xff";
    const RunResult r = must_run(fake({"echo"}), o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "hello\nworld\xff");  // raw bytes, nothing decoded here
    EXPECT_EQ(r.err, "err-line\n");
}

TEST(ProcessRun, ProgramThatWritesMuchBeforeReadingCompletes) {
    const std::string input(1 << 20, 'i');
    RunOptions o;
    o.input = input;
    o.limit = 60s;
    const RunResult r = must_run(fake({"flood", std::to_string(1 << 20)}), o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.size(), (1u << 20) + 1 + std::to_string(1 << 20).size());
    EXPECT_EQ(r.out.substr(1 << 20), "|" + std::to_string(1 << 20));
    EXPECT_EQ(r.err, std::string(1 << 20, 'e'));
}

TEST(ProcessRun, ProgramThatNeverReadsItsInputDoesNotBlockTheCaller) {
    const std::string input(4 << 20, 'i');
    RunOptions o;
    o.input = input;
    o.limit = 60s;
    const RunResult r = must_run(fake({"exit", "5"}), o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 5);
}

TEST(ProcessRun, ArgumentsArriveUnchanged) {
    const std::vector<std::string> args = {"",
                                           "two words",
                                           "a\"quote",
                                           "trailing\\",
                                           "back\\\\\"slash",
                                           "$(touch pwn) `x` ; & | > %PATH% !x!",
                                           "-rf",
                                           "{\"type\":\"string\",\"d\":\"說明：中文\"}"};
    std::vector<std::string> call = {"args"};
    call.insert(call.end(), args.begin(), args.end());
    const RunResult r = must_run(fake(call), {});
    std::string want;
    for (const std::string& a : args) want += "[" + a + "]\n";
    EXPECT_EQ(r.out, want);
}

TEST(ProcessRun, WorkingFolderIsSet) {
    testing::TempDir dir;
    Command c = fake({"pwd"});
    c.cwd = dir.path();
    const RunResult r = must_run(c, {});
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::equivalent(r.out, dir.path(), ec))
        << r.out << " vs " << dir.path();
}

TEST(ProcessRun, MissingProgramIsAStartError) {
    testing::TempDir dir;
    Command c;
    c.program = dir / "no-such-program";
    auto r = run(c, {});
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
}

TEST(ProcessRun, OutputGoesToSinksWhenGiven) {
    std::string seen_out;
    std::string seen_err;
    RunOptions o;
    o.input = "abc";
    o.on_stdout = [&](std::string_view b) { seen_out.append(b); };
    o.on_stderr = [&](std::string_view b) { seen_err.append(b); };
    const RunResult r = must_run(fake({"echo"}), o);
    EXPECT_EQ(seen_out, "abc");
    EXPECT_EQ(seen_err, "err-line\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// Past its limit the program, its child and its grandchild (in a session of
// its own) are gone, none of them left as a zombie, within a short time.
TEST(ProcessRun, TimeLimitStopsTheProgramAndEverythingItStarted) {
    RunOptions o;
    o.limit = short_limit();
    const RunResult r = must_run(fake({"hang"}), o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_GE(r.elapsed, short_limit());
    // Soon after the limit (the bench measures how soon; a loaded machine may be slow).
    EXPECT_LT(r.elapsed, short_limit() + 2s);
    const std::vector<int64_t> pids = pids_in(r.out);
    ASSERT_EQ(pids.size(), 2u) << r.out;
    EXPECT_FALSE(testing::process_exists(r.pid));
    for (int64_t p : pids) EXPECT_FALSE(testing::process_exists(p)) << p;
    EXPECT_EQ(testing::processes_in_group(r.pid), 0);
}

// A grandchild in a session of its own whose parent has ended and which holds
// nothing of the run is still found and stopped.
TEST(ProcessRun, TimeLimitStopsAGrandchildThatEscaped) {
    RunOptions o;
    o.limit = short_limit();
    const RunResult r = must_run(fake({"escape"}), o);
    EXPECT_TRUE(r.timed_out);
    const std::vector<int64_t> pids = pids_in(r.out);
    ASSERT_EQ(pids.size(), 1u) << r.out;
    EXPECT_FALSE(testing::process_exists(pids[0]));
}

// A program that ends but leaves a child holding its output, in its process group or in a session
// of its own: the run returns the program's own output and result soon after its end, long
// before the limit, and the child is stopped.
TEST(ProcessRun, LeftoverHoldingTheOutputIsStoppedSoonAfterTheEnd) {
    for (const char* where : {"group", "session"}) {
        SCOPED_TRACE(where);
        RunOptions o;
        o.limit = 120s;
        const RunResult r = must_run(fake({"linger", where}), o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0);
        // A moment of quiet and the stop; a loaded machine (or Wine) may take a few seconds.
        EXPECT_LT(r.elapsed, 20s);
        const std::vector<int64_t> pids = pids_in(r.out);
        ASSERT_EQ(pids.size(), 1u) << r.out;
        EXPECT_FALSE(testing::process_exists(pids[0]));
    }
}

}  // namespace
}  // namespace qmk::platform
