/*
 * Runs a child with posix_spawn. Its standard input is /dev/null, and standard output and error go
 * to anonymous temporary files, or output goes to a pipe with no reader. The environment is this
 * process's with the options' changes applied on top. Once the child is reaped, both files are
 * rewound and read back whole.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/run_cli.hpp"

extern char** environ;

namespace qmk::testing {
namespace {

// The child wrote through a duplicate descriptor that shares this file offset, which it left at
// the end, so the read must first rewind; the flush comes first so nothing left in the stdio
// buffer is lost.
std::string read_all(FILE* f) {
    std::string s;
    std::fflush(f);
    ::lseek(fileno(f), 0, SEEK_SET);
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fileno(f), buf, sizeof buf);
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    ProcessResult r;
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    if (!out || !err) {
        r.err = "tmpfile failed";
        return r;
    }

    // The environment is rebuilt in a map so that the options replace or remove inherited
    // variables by name; envp points into env_strings, which must outlive the spawn.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    for (const auto& [k, v] : opts.env) {
        if (v) {
            env[k] = *v;
        } else {
            env.erase(k);
        }
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    int dead_pipe[2] = {-1, -1};
    if (opts.stdout_to_closed_pipe && ::pipe(dead_pipe) == 0) {
        ::close(dead_pipe[0]);  // nobody will ever read: writes fail with EPIPE
        posix_spawn_file_actions_adddup2(&fa, dead_pipe[1], 1);
    } else {
        posix_spawn_file_actions_adddup2(&fa, fileno(out), 1);
    }
    posix_spawn_file_actions_adddup2(&fa, fileno(err), 2);
    if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // Only the parent's copy of the write end is closed here; the child keeps its own duplicate as
    // standard output.
    if (dead_pipe[1] >= 0) ::close(dead_pipe[1]);
    if (rc != 0) {
        r.err = std::string("spawn failed: ") + std::strerror(rc);
        std::fclose(out);
        std::fclose(err);
        return r;
    }
    int status = 0;
    // Retries when a signal interrupts the wait, so the status is never read before the child has
    // ended.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        r.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // For example, a child killed by SIGKILL (9) reports 137.
        r.code = 128 + WTERMSIG(status);
    }
    r.out = read_all(out);
    r.err = read_all(err);
    std::fclose(out);
    std::fclose(err);
    return r;
}

}  // namespace qmk::testing
