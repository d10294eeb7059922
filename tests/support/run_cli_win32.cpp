// Runs a Windows program with CreateProcessW, its output streams going to
// temporary files that are read back whole.
#include <windows.h>

#include <cwchar>

#include "support/run_cli.hpp"

namespace qmk::testing {
namespace {

// Converts in two calls: the first only measures the length in wide characters, and the second
// fills a string of that size.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// One argument quoted by the rules CommandLineToArgvW undoes.
void append_quoted(std::wstring& cmd, const std::wstring& arg) {
    // A non-empty argument with no space, tab, newline, vertical tab or quote goes in as it is; an
    // empty argument is quoted so that it still counts as an argument.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    for (size_t i = 0;; ++i) {
        size_t slashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++slashes;
        }
        if (i == arg.size()) {
            cmd.append(slashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            cmd.append(slashes * 2 + 1, L'\\');
        } else {
            cmd.append(slashes, L'\\');
        }
        cmd += arg[i];
    }
    cmd += L'"';
}

HANDLE temp_file() {
    wchar_t dir[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    if (!GetTempPathW(MAX_PATH + 1, dir) || !GetTempFileNameW(dir, L"qmk", 0, name))
        return INVALID_HANDLE_VALUE;
    // The handle is inheritable, so the child can receive it as a standard stream. The sharing
    // modes let both sides use it, and the file is deleted when its last handle closes.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                       nullptr);
}

std::string read_back(HANDLE h) {
    std::string s;
    // The child's writes moved the shared file pointer to the end, so it is rewound before
    // reading.
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
    return s;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts) {
    ProcessResult r;
    HANDLE out = temp_file();
    HANDLE err = temp_file();
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr);
    HANDLE pipe_read = nullptr, pipe_write = nullptr;
    // With the read end closed, the child's writes to standard output fail; if the pipe can't be
    // made, output falls back to the temporary file (see hStdOutput below).
    if (opts.stdout_to_closed_pipe && CreatePipe(&pipe_read, &pipe_write, &sa, 0))
        CloseHandle(pipe_read);  // nobody will ever read: writes fail

    // The environment block: ours with the changes on top, sorted as Windows wants it.
    std::map<std::wstring, std::wstring> env;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
            std::wstring entry(e);
            // The search for '=' starts at index 1 because the names of hidden per-drive entries
            // begin with '='.
            size_t eq = entry.find(L'=', 1);
            if (eq == std::wstring::npos) continue;
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [k, v] : opts.env) {
        if (v) {
            env[widen(k)] = widen(*v);
        } else {
            env.erase(widen(k));
        }
    }
    std::wstring block;
    // Each entry ends with a NUL and the block with one more; the map gives the names in order.
    for (const auto& [k, v] : env) block += k + L"=" + v + L'\0';
    block += L'\0';

    std::wstring cmd;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) cmd += L' ';
        append_quoted(cmd, widen(argv[i]));
    }
    std::wstring app = widen(argv.empty() ? std::string() : argv[0]);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = opts.stdout_to_closed_pipe && pipe_write ? pipe_write : out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    std::wstring cwd = widen(opts.cwd);
    // Handle inheritance (TRUE) is what passes the streams in si to the child, and
    // CREATE_UNICODE_ENVIRONMENT is needed because the block is made of wide characters.
    const BOOL ok =
        CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                       block.data(), cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
    // The child now holds its own copies, so the parent closes its pipe end and NUL; the temporary
    // files stay open until they are read back.
    if (pipe_write) CloseHandle(pipe_write);
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (!ok) {
        r.err = "spawn failed: error " + std::to_string(GetLastError());
    } else {
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        r.code = static_cast<int>(code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
        r.out = read_back(out);
        r.err = read_back(err);
    }
    CloseHandle(out);
    CloseHandle(err);
    return r;
}

}  // namespace qmk::testing
