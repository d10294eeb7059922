// Running an outside program: the one way this program starts another.
//
// A program is started by its full path with an argument vector, never
// through a shell, with its standard streams piped (standard input only when
// there are input bytes; else it reads nothing: /dev/null on POSIX). One writer
// thread feeds the input bytes and then closes the input, so a program that does
// not read cannot block the caller; two reader threads drain standard output and
// standard error at the same time, so a program that writes much cannot block
// on a full pipe. The calling thread checks the program at once after the
// start and then waits for its end in steps of `POLL_INTERVAL`: the wait ends
// as soon as the program does, so a quick program costs no sleep.
//
// Past its time limit the program is stopped with everything it started: on
// POSIX its own process group, every descendant found under /proc and every
// process still holding one of its pipes are frozen, killed and reaped; on
// Windows the job object it was started in is ended. All three threads are
// joined before `run` returns; nothing of a run outlives the call.
//
// Nor does a program outlive this process, however it ends: on POSIX the
// program is killed when the thread that started it ends, and a SIGTERM,
// SIGINT or SIGHUP that ends this process first kills every running program's
// process group; on Windows the job is ended when its last handle closes.
//
// A program that ended by itself while something it started still holds its
// output pipes: what it started is stopped the same way once the pipes have
// been quiet a moment after the end (on POSIX also as soon as nothing of the
// program's process group is left), and at the latest at the limit, so a
// left-over background process never keeps `run` waiting long. The program's
// own output and exit code are the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qmk::platform {

/// How often a running program is checked at most (its end is seen at once).
inline constexpr std::chrono::milliseconds POLL_INTERVAL{100};

/// A program to start.
struct Command {
    std::string program;            ///< full path; no search on PATH
    std::vector<std::string> args;  ///< the arguments after the program's own name
    std::string cwd;                ///< working folder; empty keeps ours
    bool hide_window = true;        ///< Windows: no console window (false shares ours)
};

/// Receives the bytes of one output stream as they arrive, on its reader thread.
using OutputSink = std::function<void(std::string_view bytes)>;

struct RunOptions {
    std::string_view input;  ///< bytes for the program's standard input (may be empty)
    /// Longest run; none waits for the program however long it takes.
    std::optional<std::chrono::nanoseconds> limit;
    OutputSink on_stdout;  ///< when set, standard output goes here instead of `RunResult::out`
    OutputSink on_stderr;  ///< the same for standard error
};

struct RunResult {
    bool timed_out = false;  ///< stopped at the limit; `exit_code` is then meaningless
    /// The exit code (on POSIX 128 + the signal number when a signal ended it).
    int exit_code = -1;
    std::string out;  ///< raw bytes of standard output (read until the end or the stop)
    std::string err;  ///< raw bytes of standard error
    int64_t pid = 0;  ///< the program's process id
    std::chrono::nanoseconds elapsed{0};  ///< from the start to the end of the wait
};

/// Starts `cmd`, feeds it `opts.input`, collects its output and waits for its
/// end or its limit. An error only when the program could not be started or
/// its state could not be read; a non-zero exit code and a time-out are
/// results.
Result<RunResult> run(const Command& cmd, const RunOptions& opts);

/// True when `path` names a program this user can start: on POSIX a regular
/// file (links followed) with execute permission, on Windows a file that is
/// not a folder.
bool is_program_file(const std::string& path);

/// True where programs are found the Windows way: ";" between the folders of
/// PATH and the extensions "exe", "cmd", "bat" appended to a bare name.
bool windows_programs();

/// The folders of a PATH value: split at ":" (POSIX) or at ";" with double
/// quotes that may hold a ";" (Windows); an empty part is the current folder (".").
std::vector<std::string> split_path_list(std::string_view value, bool windows);

/// The first program for `name` in the folders of `path_value`: on POSIX the
/// bare name, on Windows the name with "exe", "cmd", "bat" in that order in
/// each folder; `is_program` says whether a path is a startable file.
std::optional<std::string> search_path(std::string_view name, std::string_view path_value,
                                       bool windows,
                                       const std::function<bool(const std::string&)>& is_program);

/// This process's id.
int64_t current_process_id();

}  // namespace qmk::platform
