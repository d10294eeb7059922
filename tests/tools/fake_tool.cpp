// A stand-in for the outside programs the runner starts, built for Linux and
// for Windows (run there under Wine, where a Linux program cannot be started).
//
// As `fake_tool run BEHAVIOUR [ARG...]` it does one thing the runner's tests
// need: exit with a code, echo its input, flood its output before reading,
// hang with children (one in a session of its own, or one in its group with
// both ids written to a file), leave a background child holding its output,
// print its arguments or its working folder.
//
// Copied as `claude` or `codex` it plays that AI tool: it checks its argument
// list element by element against the one the tool is given, records its
// arguments, working folder, input and schema beside itself, and answers in
// the mode named by the file "fake-mode" beside itself (see `provider`), or
// by the first line of "fake-modes", which each question takes for itself.
// Given the argument list of the follow-up diagnostics run (stream-json or
// --json) it prints a fixed stream of event lines instead (see `diag`).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::vector<std::string> g_args;  // the arguments after the program name
std::string g_self;               // this program's path

#ifdef _WIN32
std::string narrow(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}
void load_args(int, char**) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    wchar_t self[32768];
    GetModuleFileNameW(nullptr, self, 32768);
    g_self = narrow(self);
    for (int i = 1; i < argc; ++i) g_args.push_back(narrow(argv[i]));
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
}
long self_pid() { return static_cast<long>(GetCurrentProcessId()); }
#else
void load_args(int argc, char** argv) {
    g_self = argv[0];
    for (int i = 1; i < argc; ++i) g_args.emplace_back(argv[i]);
}
long self_pid() { return static_cast<long>(::getpid()); }
#endif

std::string read_stdin() {
    std::string s;
    char buf[65536];
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf, stdin);
        if (n == 0) break;
        s.append(buf, n);
    }
    return s;
}

void put(FILE* f, const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

[[noreturn]] void sleep_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Starts this program again as `run BEHAVIOUR`; returns its process id.
long start_self(const std::string& behaviour, bool new_session) {
#ifdef _WIN32
    (void)new_session;
    std::wstring line = L"\"";
    wchar_t self[32768];
    GetModuleFileNameW(nullptr, self, 32768);
    line += self;
    line += L"\" run ";
    line += std::wstring(behaviour.begin(), behaviour.end());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return -1;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<long>(pi.dwProcessId);
#else
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (new_session) ::setsid();
        ::execl(g_self.c_str(), g_self.c_str(), "run", behaviour.c_str(), nullptr);
        ::_exit(127);
    }
    return static_cast<long>(pid);
#endif
}

// ---------------------------------------------------------------------------
// The runner's behaviours

int runner(const std::vector<std::string>& a) {
    const std::string what = a.empty() ? "" : a[0];
    if (what == "exit") return std::atoi(a.at(1).c_str());
    if (what == "echo") {  // input to output, a word to the error stream
        put(stdout, read_stdin());
        put(stderr, "err-line\n");
        return 0;
    }
    if (what == "flood") {  // N bytes on each stream before the input is read
        const size_t n = std::strtoull(a.at(1).c_str(), nullptr, 10);
        put(stdout, std::string(n, 'o'));
        put(stderr, std::string(n, 'e'));
        put(stdout, "|" + std::to_string(read_stdin().size()));
        return 0;
    }
    if (what == "args") {  // each argument in brackets, one per line
        for (size_t i = 1; i < a.size(); ++i) put(stdout, "[" + a[i] + "]\n");
        return 0;
    }
    if (what == "pwd") {
        put(stdout, fs::current_path().string());
        return 0;
    }
    if (what == "bytes") {  // invalid UTF-8 on both streams
        put(stdout,
            "a\xff\xfe"
            "b");
        put(stderr, "\xc3(x");
        return 0;
    }
    if (what == "sleep") sleep_forever();
    if (what == "hang") {  // a child, a grandchild in a session of its own; pids to a file
        const long child = start_self("hang-child", false);
        put(stdout, std::to_string(child) + "\n");
        sleep_forever();
    }
    if (what == "hang-child") {
        const long grandchild = start_self("sleep", true);
        put(stdout, std::to_string(grandchild) + "\n");
        sleep_forever();
    }
    if (what == "escape") {  // a grandchild escapes: its parent ends, it drops its output
        start_self("escape-child", false);
        sleep_forever();
    }
    if (what == "escape-child") {
        const long grandchild = start_self("quiet-sleep", true);
        put(stdout, std::to_string(grandchild) + "\n");
        return 0;
    }
    if (what == "quiet-sleep") {
        std::fclose(stdin);
        std::fclose(stdout);
        std::fclose(stderr);
        sleep_forever();
    }
    if (what == "pidfile") {  // a child in its group; both ids to the file named, then hangs
        const long child = start_self("sleep", false);
        spit(a.at(1), std::to_string(self_pid()) + " " + std::to_string(child) + "\n");
        sleep_forever();
    }
    if (what == "linger") {  // ends at once; a child (in a session of its own) keeps its output
        const bool group = a.size() > 1 && a[1] == "group";  // the child stays in the group
        const long child = start_self("sleep", !group);
        put(stdout, std::to_string(child) + "\n");
        return 0;
    }
    put(stderr, "unknown behaviour\n");
    return 100;
}

// ---------------------------------------------------------------------------
// The AI tools

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Compares the arguments with the expected ones; "*" takes any value.
bool check_args(const std::vector<std::string>& want) {
    std::string why;
    if (g_args.size() != want.size()) {
        why = "got " + std::to_string(g_args.size()) + " arguments, want " +
              std::to_string(want.size());
    }
    for (size_t i = 0; why.empty() && i < want.size(); ++i) {
        if (want[i] != "*" && g_args[i] != want[i]) {
            why =
                "argument " + std::to_string(i) + " is [" + g_args[i] + "], want [" + want[i] + "]";
        }
    }
    if (why.empty()) return true;
    put(stderr, "fake: bad arguments: " + why + "\n");
    return false;
}

// The follow-up diagnostics run: a fixed stream of lines on both outputs.
int diag(const fs::path& dir, const std::string& name, bool codex, const std::string& mode) {
    if (mode == "flood") put(stdout, std::string(1 << 20, 'x') + "\n");  // before the input
    spit(dir / (name + ".stdin"), read_stdin());
    if (mode == "hang") {
        const long child = start_self("hang-child", false);
        spit(dir / "hang.pid", std::to_string(self_pid()) + "\n" + std::to_string(child) + "\n");
        sleep_forever();
    }
    if (mode == "crash") {
#ifdef _WIN32
        ExitProcess(0xC0000005u);  // an access violation's code
#else
        return 139;
#endif
    }
    put(stdout, "{\"type\":\"system\",\"subtype\":\"init\"}\n");
    put(stderr, "warming up\n");
    put(stdout, "not json\n");
    put(stdout, "[\"type\",\"subtype\"]\n");
    put(stdout, "{\"type\":\"assistant\",\"message\":{\"n\":1}}\n");
    put(stdout, "{\"type\":{\"k\":[1,2.5]},\"subtype\":7}\n");
    std::string wide;
    for (int i = 0; i < 1000; ++i) wide += "\xc3\xa4";  // 1000 characters, 2000 bytes
    put(stdout, wide + "\n");
    put(stdout, "{\"type\":\"result\",\"subtype\":\"success\"}\r\n");
    if (codex) spit(g_args[2], "the diagnostics answer");
    put(stdout, "last line");
    return 5;
}

int provider() {
    const fs::path self(g_self);
    const fs::path dir = self.parent_path();
    const std::string name = lower(self.stem().string());
    const bool codex = name == "codex";
    std::string mode = slurp(dir / "fake-mode");
    while (!mode.empty() && (mode.back() == '\n' || mode.back() == '\r')) mode.pop_back();

    if (g_args.size() == 1 && g_args[0] == "--version") {
        if (mode == "version-blank") {
            put(stdout, "\n1.0.0\n");
            return 0;
        }
        put(stdout, codex ? "codex-cli 0.99.0\n" : "2.0.0 (Claude Code)\n");
        return mode == "version-fails" ? 1 : 0;
    }

    // Each question takes the first line of "fake-modes" as its mode when there is one.
    const std::string modes = slurp(dir / "fake-modes");
    if (!modes.empty()) {
        const size_t lf = modes.find('\n');
        mode = modes.substr(0, lf);
        // A file written in text mode on Windows ends its lines in "\r\n".
        if (!mode.empty() && mode.back() == '\r') mode.pop_back();
        spit(dir / "fake-modes", lf == std::string::npos ? "" : modes.substr(lf + 1));
    }

    // Arguments recorded NUL-separated, the working folder, the input.
    std::string joined;
    for (const std::string& s : g_args) joined += s + '\0';
    spit(dir / (name + ".args"), joined);
    spit(dir / (name + ".cwd"), fs::current_path().string());
    const bool diagnostics = codex ? g_args.size() > 15 && g_args[15] == "--json"
                                   : g_args.size() > 2 && g_args[2] == "stream-json";
    if (diagnostics) return diag(dir, name, codex, mode);

    if (mode == "flood") {  // 1 MiB before the input is read (Claude Code's output must stay JSON)
        if (codex) put(stdout, std::string(1 << 20, 'x'));
        put(stderr, std::string(1 << 20, 'y'));
    }
    if (mode == "too-old") {
        put(stderr, codex ? "error: Unexpected argument '--ignore-rules' found\n"
                          : "\nerror: Unknown option '--strict-mcp-config'\n");
        return 2;
    }
    std::vector<std::string> want;
    if (codex) {
        want = {"exec",
                "-o",
                "*",
                "--output-schema",
                "*",
                "--skip-git-repo-check",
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
                "read-only",
                "-"};
    } else {
        want = {"-p",
                "--output-format",
                "json",
                "--tools",
                "",
                "--no-session-persistence",
                "--strict-mcp-config",
                "--setting-sources",
                "project",
                "--json-schema",
                "*"};
    }
    if (!check_args(want)) return 3;
    const std::string input = read_stdin();
    spit(dir / (name + ".stdin"), input);
    std::string schema;
    if (codex) {
        const fs::path schema_path(g_args[4]);
        schema = slurp(schema_path);
#ifndef _WIN32
        struct stat st;
        if (::lstat(g_args[4].c_str(), &st) == 0) {
            spit(dir / "codex.schema-mode", std::to_string(st.st_mode & 07777));
        }
#endif
    } else {
        schema = g_args[10];
    }
    spit(dir / (name + ".schema"), schema);
    std::string answer = slurp(dir / "answer.json");
    if (answer.empty()) answer = "{\"answers\":[]}";

    if (mode == "hang") {
        const long child = start_self("hang-child", false);
        spit(dir / "hang.pid", std::to_string(self_pid()) + "\n" + std::to_string(child) + "\n");
        sleep_forever();
    }
    if (codex) {
        const std::string out_path = g_args[2];
        if (mode == "ok" || mode.empty() || mode == "flood") {
            spit(out_path, answer);
            return 0;
        }
        if (mode == "not-object") {
            spit(out_path, "[1,2]");
            return 0;
        }
        if (mode == "no-answer") return 0;
        if (mode == "bad-utf8") {
            put(stderr, "\n  broken \xff\xfe bytes  \n");
            return 1;
        }
        if (mode == "fail") {
            put(stderr, "\n\n  Error: not logged in  \nsecond line\n");
            return 1;
        }
    } else {
        if (mode == "ok" || mode.empty() || mode == "flood") {
            put(stdout,
                "{\"type\":\"result\",\"is_error\":false,\"result\":\"\","
                "\"structured_output\":" +
                    answer + "}\n");
            return 0;
        }
        if (mode == "is-error-text") {  // "true" as a string is not the boolean
            put(stdout, "{\"is_error\":\"true\",\"structured_output\":" + answer + "}");
            return 0;
        }
        if (mode == "not-json") {
            put(stdout, "  \nnot json at all\nsecond\n");
            return 0;
        }
        if (mode == "not-json-blank") {
            put(stderr, "\nonly the error stream\n");
            return 1;
        }
        if (mode == "is-error") {
            put(stdout, "{\"is_error\":true,\"result\":\"first line\\nsecond line\"}");
            return 0;
        }
        if (mode == "exit-error") {
            put(stdout, "{\"is_error\":false}");
            put(stderr, "\nfailed badly\n");
            return 1;
        }
        if (mode == "empty-object") {
            put(stdout, "{\"is_error\":false,\"structured_output\":{}}");
            return 0;
        }
        if (mode == "no-structured") {
            put(stdout, "{\"is_error\":false,\"result\":\"hello\"}");
            return 0;
        }
        if (mode == "bad-utf8") {
            put(stdout, "{\"is_error\":true,\"result\":\"bad \xff\xfe here\"}");
            return 0;
        }
    }
    put(stderr, "fake: unknown mode " + mode + "\n");
    return 100;
}

}  // namespace

int main(int argc, char** argv) {
    load_args(argc, argv);
    if (!g_args.empty() && g_args[0] == "run") {
        return runner(std::vector<std::string>(g_args.begin() + 1, g_args.end()));
    }
    return provider();
}
