// Standard output and standard error on Windows.
//
// A console window gets the text as UTF-16 through WriteConsoleW, so every
// character shows whatever the console's code page. Redirected output (a pipe,
// a file) gets bytes: UTF-8, or the console's output code page when the shared
// byte-choice rule asks for it and the conversion succeeds.
#include <windows.h>

#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {
namespace {

void write_bytes(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk =
            bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD done = 0;
        if (!WriteFile(h, bytes.data(), chunk, &done, nullptr) || done == 0) return;
        bytes.remove_prefix(done);
    }
}

// The text in code page `cp`; nothing when a character has no form there.
bool to_code_page(std::string_view text, UINT cp, std::string& out) {
    const std::wstring w = win::widen(text);
    if (w.empty()) return true;
    BOOL lossy = FALSE;
    const bool ask_lossy = cp != CP_UTF7 && cp != CP_UTF8;
    int n = WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                                ask_lossy ? &lossy : nullptr);
    if (n <= 0 || lossy) return false;
    out.resize(static_cast<size_t>(n));
    n = WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                            nullptr);
    return n > 0;
}

}  // namespace

void write_stream(Stream stream, std::string_view bytes) {
    HANDLE h = GetStdHandle(stream == Stream::Err ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE || bytes.empty()) return;
    DWORD mode = 0;
    if (GetConsoleMode(h, &mode)) {
        std::wstring w = win::widen(bytes);
        std::wstring_view rest(w);
        while (!rest.empty()) {
            const DWORD chunk = rest.size() > 8192 ? 8192 : static_cast<DWORD>(rest.size());
            DWORD done = 0;
            if (!WriteConsoleW(h, rest.data(), chunk, &done, nullptr) || done == 0) return;
            rest.remove_prefix(done);
        }
        return;
    }
    const auto utf8_switch = get_env("FERROVANE_UTF8");
    const UINT cp = GetConsoleOutputCP();
    if (choose_bytes(utf8_switch, cp, bytes) == ByteChoice::CodePage) {
        std::string converted;
        if (to_code_page(bytes, cp, converted)) {
            write_bytes(h, converted);
            return;
        }
    }
    write_bytes(h, bytes);
}

void ignore_broken_pipe() {
    // A write into a closed pipe fails with an error on Windows; no signal ends the process.
}

}  // namespace qmk::platform
