// Win32 backend of the program runner.
//
// CreateProcessW with the command line quoted by the rules the C runtime
// undoes (CommandLineToArgvW), the program suspended until it sits in a job
// object of its own; past the limit the job is ended, which ends every process
// the program started. The job is made to end with its last handle, so nothing
// of it outlives this process. Where a job cannot be had (a host that refuses it), the
// stop falls back to taskkill from System32 with "/PID", the id, "/T", "/F",
// and then the program itself is terminated.
//
// A batch file (".cmd", ".bat", as npm installs its tools) cannot be started
// without the command interpreter, which reads the line again by rules of its
// own: it is started as `cmd.exe /d /e:ON /v:OFF /c "..."` from System32 with
// every argument quoted, quotes doubled and "%" written so it cannot expand;
// an argument holding a line break or NUL cannot be passed safely and the
// start fails.
//
// Pipe handles are made inheritable only for the moment of the start, under
// one lock, so a program started at the same time on another thread never
// inherits another run's pipes.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/readercount.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD IO_CHUNK = 65536;

// How long the output pipes may stay quiet after the program's end while something it started
// still holds them open.
constexpr std::chrono::milliseconds QUIET_AFTER_EXIT{300};

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "program runner: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

using win::UniqueHandle;

// One argument quoted so that CommandLineToArgvW (and the C runtime) give it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (size_t i = 0;; ++i) {
        size_t slashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++slashes;
        }
        if (i == arg.size()) {
            line.append(slashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            line.append(slashes * 2 + 1, L'\\');
        } else {
            line.append(slashes, L'\\');
        }
        line += arg[i];
    }
    line += L'"';
}

// One argument for a batch file: always quoted, so the interpreter sees no
// operator outside quotes; a quote doubled (the C runtime of the program the
// batch file runs reads "" inside quotes as one quote); "%" written as
// "%%cd:~,%", which expands to "%" whatever variable follows; trailing
// backslashes doubled so they cannot escape the closing quote.
bool append_batch_quoted(std::wstring& line, const std::wstring& arg) {
    if (arg.find_first_of(std::wstring(L"\r\n\0", 3)) != std::wstring::npos) return false;
    line += L'"';
    size_t slashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
        } else {
            if (c == L'"') line.append(slashes, L'\\');
            slashes = 0;
        }
        if (c == L'"') {
            line += L"\"\"";
        } else if (c == L'%') {
            line += L"%%cd:~,%";
        } else {
            line += c;
        }
    }
    line.append(slashes, L'\\');
    line += L'"';
    return true;
}

bool is_batch(const std::wstring& program) {
    const size_t dot = program.find_last_of(L'.');
    if (dot == std::wstring::npos) return false;
    std::wstring ext = program.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](wchar_t c) {
        return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    });
    return ext == L".cmd" || ext == L".bat";
}

std::wstring system32(const wchar_t* name) {
    const auto root = get_env("SystemRoot");
    if (!root || root->empty()) return name;
    return win::widen(*root) + L"\\System32\\" + name;
}

struct Line {
    std::wstring application;
    std::wstring command_line;
};

Result<Line> command_line(const Command& cmd) {
    Line l;
    const std::wstring program = win::widen(cmd.program);
    if (is_batch(program)) {
        l.application = system32(L"cmd.exe");
        std::wstring inner;
        append_batch_quoted(inner, program);
        for (const std::string& a : cmd.args) {
            inner += L' ';
            if (!append_batch_quoted(inner, win::widen(a))) {
                return Error::invalid_input(
                    "an argument with a line break cannot be passed to a batch file");
            }
        }
        l.command_line = L"cmd.exe /d /e:ON /v:OFF /c \"" + inner + L"\"";
        return l;
    }
    l.application = program;
    append_quoted(l.command_line, program);
    for (const std::string& a : cmd.args) {
        l.command_line += L' ';
        append_quoted(l.command_line, win::widen(a));
    }
    return l;
}

struct Pipe {
    UniqueHandle read;
    UniqueHandle write;
};

Result<Pipe> make_pipe() {
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return win::last_error("CreatePipe");
    return Pipe{UniqueHandle(r), UniqueHandle(w)};
}

// After the program's end: true when both readers reach the end of their streams; false when
// something the program started still holds them and is to be stopped: they have been quiet
// for `QUIET_AFTER_EXIT`, or the limit has come.
bool readers_finish(ReaderCount& readers, Clock::time_point ended_at,
                    std::optional<Clock::time_point> deadline) {
    for (;;) {
        auto until = std::max(ended_at, readers.last_data_at()) + QUIET_AFTER_EXIT;
        if (deadline) until = std::min(until, *deadline);
        if (readers.wait_until(until)) return true;
        const auto now = Clock::now();
        if (deadline && now >= *deadline) return false;
        if (now >= std::max(ended_at, readers.last_data_at()) + QUIET_AFTER_EXIT) return false;
    }
}

void read_stream(UniqueHandle h, const OutputSink& sink, std::string& into, ReaderCount& count) {
    std::vector<char> buf(IO_CHUNK);
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buf.data(), IO_CHUNK, &n, nullptr) || n == 0) break;
        count.saw_data();
        const std::string_view piece(buf.data(), n);
        if (sink) {
            sink(piece);
        } else {
            into.append(piece);
        }
    }
    h.reset();
    count.done();
}

void write_input(UniqueHandle h, std::string_view input) {
    size_t done = 0;
    while (done < input.size()) {
        const DWORD want = static_cast<DWORD>(std::min<size_t>(input.size() - done, IO_CHUNK));
        DWORD n = 0;
        if (!WriteFile(h.get(), input.data() + done, want, &n, nullptr)) break;
        done += n;
    }
    h.reset();
}

template <typename F>
std::thread start_thread(F&& f) {
    try {
        return std::thread(std::forward<F>(f));
    } catch (const std::exception&) {
        die("cannot create a thread");
    }
}

void run_taskkill(DWORD pid) {
    std::wstring app = system32(L"taskkill.exe");
    std::wstring line = L"taskkill.exe /PID " + std::to_wstring(pid) + L" /T /F";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &si, &pi)) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

std::mutex& spawn_lock() {
    static std::mutex mu;
    return mu;
}

// A job object of its own for the suspended `process`, ended with its last handle (so with this
// process too, however it ends); an empty handle where the host refuses one.
UniqueHandle job_of(HANDLE process) {
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    if (!AssignProcessToJobObject(job.get(), process)) job.reset();
    return job;
}

}  // namespace

Result<RunResult> run(const Command& cmd, const RunOptions& opts) {
    auto line = command_line(cmd);
    if (!line) return std::move(line).error();
    auto in = make_pipe();
    if (!in) return std::move(in).error();
    auto out = make_pipe();
    if (!out) return std::move(out).error();
    auto err = make_pipe();
    if (!err) return std::move(err).error();

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in->read.get();
    si.hStdOutput = out->write.get();
    si.hStdError = err->write.get();
    PROCESS_INFORMATION pi{};
    DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
    if (cmd.hide_window) flags |= CREATE_NO_WINDOW;
    const std::wstring cwd = win::widen(cmd.cwd);
    BOOL started = FALSE;
    DWORD start_error = 0;
    {
        std::lock_guard<std::mutex> lock(spawn_lock());
        for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
            SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        started =
            CreateProcessW(line->application.c_str(), line->command_line.data(), nullptr, nullptr,
                           TRUE, flags, nullptr, cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
        start_error = GetLastError();
        for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
            SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    }
    in->read.reset();
    out->write.reset();
    err->write.reset();
    if (!started) return win::error_from_code(start_error);
    UniqueHandle process(pi.hProcess);
    UniqueHandle thread(pi.hThread);

    UniqueHandle job = job_of(process.get());
    ResumeThread(thread.get());
    const auto start = Clock::now();

    RunResult result;
    result.pid = pi.dwProcessId;
    ReaderCount readers;
    readers.open = 2;
    std::thread writer = start_thread([h = std::move(in->write), input = opts.input]() mutable {
        write_input(std::move(h), input);
    });
    std::thread out_reader = start_thread([&, h = std::move(out->read)]() mutable {
        read_stream(std::move(h), opts.on_stdout, result.out, readers);
    });
    std::thread err_reader = start_thread([&, h = std::move(err->read)]() mutable {
        read_stream(std::move(h), opts.on_stderr, result.err, readers);
    });

    std::optional<Clock::time_point> deadline;
    if (opts.limit) deadline = start + *opts.limit;
    auto stop = [&] {
        if (job.valid()) {
            TerminateJobObject(job.get(), 1);
        } else {
            run_taskkill(pi.dwProcessId);
            TerminateProcess(process.get(), 1);
        }
        WaitForSingleObject(process.get(), 5000);
    };
    Status failure;
    bool ended = false;
    for (;;) {
        const auto now = Clock::now();
        DWORD wait_ms = 0;  // the first check at once
        if (now != start) {
            auto step = std::chrono::nanoseconds(POLL_INTERVAL);
            if (deadline) step = std::min(step, *deadline - now + std::chrono::milliseconds(1));
            wait_ms = static_cast<DWORD>(
                std::max<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(step).count(), 0));
        }
        const DWORD w = WaitForSingleObject(process.get(), wait_ms);
        if (w == WAIT_OBJECT_0) {
            ended = true;
            break;
        }
        if (w == WAIT_FAILED) {
            failure = win::last_error("WaitForSingleObject");
            break;
        }
        if (deadline && Clock::now() > *deadline) break;
    }
    if (ended) {
        DWORD code = 0;
        if (!GetExitCodeProcess(process.get(), &code))
            failure = win::last_error("GetExitCodeProcess");
        result.exit_code = static_cast<int>(code);
        // Something the program started may still hold its output pipes: once they have been
        // quiet a moment it is stopped with the job, as the program would be at the limit.
        if (!readers_finish(readers, Clock::now(), deadline)) stop();
    } else {
        result.timed_out = failure.has_value();
        stop();
    }
    result.elapsed = Clock::now() - start;
    writer.join();
    out_reader.join();
    err_reader.join();
    if (!failure) return std::move(failure).error();
    return result;
}

bool is_program_file(const std::string& path) {
    const DWORD a = GetFileAttributesW(win::win_path(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool windows_programs() { return true; }

int64_t current_process_id() { return GetCurrentProcessId(); }

}  // namespace qmk::platform
