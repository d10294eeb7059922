// Runs a program (normally the built command-line tool) as a child process
// and collects its exit code and both output streams as bytes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qmk::testing {

struct ProcessResult {
    int code = -1;  // exit code, or 128 + signal number when killed
    std::string out;
    std::string err;
};

struct ProcessOptions {
    /// Variables to set (a value) or remove (nullopt) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    /// Working folder of the child; empty keeps ours.
    std::string cwd;
    /// Standard output is a pipe whose reading end is already closed.
    bool stdout_to_closed_pipe = false;
};

/// Options that keep a child to `dir`: TMPDIR and HOME are `dir`, the data
/// folder is `dir`/data, TZ is UTC, and variables that would lead elsewhere
/// (the old data-folder name, LOCALAPPDATA, test hooks) are removed.
inline ProcessOptions isolated_env(const std::string& dir) {
    ProcessOptions o;
    o.env["TMPDIR"] = dir;
    o.env["HOME"] = dir;
    o.env["TZ"] = "UTC";
    o.env["FERROVANE_DATA_DIR"] = dir + "/data";
    o.env["RS_QUAYMARK_DATA_DIR"] = std::nullopt;
    o.env["LOCALAPPDATA"] = std::nullopt;
    o.env["FERROVANE_TEST_HOOKS"] = std::nullopt;
    return o;
}

/// Runs argv[0] (a path) with the arguments; standard input is /dev/null.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

/// Runs the built ferrovane-cli with the arguments.
ProcessResult run_cli(const std::vector<std::string>& args, const ProcessOptions& opts = {});

}  // namespace qmk::testing
