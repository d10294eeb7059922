/*
 * Implements the Win32 helpers declared in winutil.hpp: conversion between WTF-8 and UTF-16, the
 * path forms for the Win32 and NT calls, errors from Windows codes and NT statuses, Wine
 * detection, and FILETIME tick arithmetic. Both path forms start from full_path, which turns "/"
 * into "\" and resolves the path with GetFullPathNameW. Every error builder ends in
 * error_from_code, which maps the code to an errno and an error kind and prefixes the caller's
 * context.
 */
#include <windows.h>
#include <winternl.h>

#include <cerrno>

#include "platform/error.hpp"
#include "platform/utf16.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform::win {

// Goes through std::u16string because the UTF-16 helpers work in char16_t; each 16-bit unit is
// copied into the wchar_t string unchanged.
std::wstring widen(std::string_view s) {
    const std::u16string units = utf16_from_wtf8(s);
    return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view w) {
    return wtf8_from_utf16(std::u16string(w.begin(), w.end()));
}

namespace {

bool has_prefix(std::wstring_view s, std::wstring_view p) { return s.substr(0, p.size()) == p; }

// The full path by the system's rules; "\\?\" and "\\.\" paths are taken as given.
std::wstring full_path(std::string_view path) {
    std::wstring w = widen(path);
    for (auto& c : w)
        if (c == L'/') c = L'\\';
    if (has_prefix(w, L"\\\\?\\") || has_prefix(w, L"\\\\.\\")) return w;
    if (w.empty()) return w;
    std::wstring out(MAX_PATH, L'\0');
    // The buffer starts at MAX_PATH units. When it is too short, GetFullPathNameW returns the size
    // it needs including the terminator, so the buffer grows to that and the call is tried again,
    // at most four times. A failed call, or four short buffers, gives back the unresolved text.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD n = GetFullPathNameW(w.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
        if (n == 0) return w;
        if (n < out.size()) {
            out.resize(n);
            return out;
        }
        out.resize(n + 1);
    }
    return w;
}

}  // namespace

std::wstring win_path(std::string_view path) {
    std::wstring full = full_path(path);
    // Only paths of 240 units or more get the long-path prefix. A UNC path keeps its server part
    // under \\?\UNC\, so "\\srv\share\x" becomes "\\?\UNC\srv\share\x".
    if (full.size() < 240 || has_prefix(full, L"\\\\?\\") || has_prefix(full, L"\\\\.\\"))
        return full;
    if (has_prefix(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::wstring nt_path(std::string_view path) {
    std::wstring full = full_path(path);
    if (has_prefix(full, L"\\\\?\\UNC\\")) return L"\\??\\UNC\\" + full.substr(8);
    if (has_prefix(full, L"\\\\?\\") || has_prefix(full, L"\\\\.\\"))
        return L"\\??\\" + full.substr(4);
    if (has_prefix(full, L"\\\\")) return L"\\??\\UNC\\" + full.substr(2);
    return L"\\??\\" + full;
}

namespace {

int errno_of(uint32_t code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
            return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EBUSY;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return EEXIST;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_IO_DEVICE:
            return EIO;
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
            return EINVAL;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION:
            return ENOTSUP;
        // A code with no mapping gives 0, which error_from_code turns into ErrorKind::Io.
        default:
            return 0;
    }
}

}  // namespace

std::string system_text(uint32_t code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) text = narrow(std::wstring_view(buf, n));
    if (buf) LocalFree(buf);
    // Strips the line break, spaces and full stop that end the system's message. A code with no
    // system text, or one whose text trims to nothing, is reported as "error N".
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

Error error_from_code(uint32_t code, const std::string& context) {
    const int err = errno_of(code);
    const ErrorKind kind = err == ENOENT    ? ErrorKind::NotFound
                           : err == EINVAL  ? ErrorKind::InvalidInput
                           : err == ENOTSUP ? ErrorKind::Unsupported
                                            : ErrorKind::Io;
    // The system's text stands in for a code of no number (0), which is not shown.
    Error e =
        Error::of_kind(kind, system_text(code)).with_code(code).with_errno(err).from_os_answer();
    const std::string text = os_error_text(e);
    e.message = context.empty() ? text : context + ": " + text;
    return e;
}

Error last_error(const std::string& context) { return error_from_code(GetLastError(), context); }

Error error_from_status(int32_t status, const std::string& context) {
    return error_from_code(RtlNtStatusToDosError(static_cast<NTSTATUS>(status)), context);
}

bool running_under_wine() {
    // Computed once, on the first call; later calls read the stored answer.
    static const bool wine = [] {
        HMODULE nt = GetModuleHandleW(L"ntdll.dll");
        return nt && GetProcAddress(nt, "wine_get_version") != nullptr;
    }();
    return wine;
}

int64_t unix_seconds_from_filetime(int64_t ticks, uint32_t* nanos) {
    const int64_t rel = ticks - UNIX_EPOCH_TICKS;
    int64_t secs = rel / 10000000;
    int64_t rem = rel % 10000000;
    // Rounds toward minus infinity so that nanos stays within 0..999999900. One tick before the
    // epoch gives rel -1, secs 0 and rem -1, which becomes secs -1 and nanos 999999900.
    if (rem < 0) {
        rem += 10000000;
        --secs;
    }
    if (nanos) *nanos = static_cast<uint32_t>(rem * 100);
    return secs;
}

int64_t filetime_from_unix_seconds(int64_t seconds) {
    return seconds * 10000000 + UNIX_EPOCH_TICKS;
}

}  // namespace qmk::platform::win
