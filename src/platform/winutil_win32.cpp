#include <windows.h>
#include <winternl.h>

#include <cerrno>

#include "platform/winutil.hpp"

namespace qmk::platform::win {

std::wstring widen(std::string_view s) {
    std::wstring out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        auto cont = [&](size_t k) {
            return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        };
        auto at = [&](size_t k) {
            return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F);
        };
        if (b < 0x80) {
            cp = b;
        } else if (b >= 0xC2 && b < 0xE0 && cont(1)) {
            cp = ((b & 0x1Fu) << 6) | at(1);
            len = 2;
        } else if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
            cp = ((b & 0x0Fu) << 12) | (at(1) << 6) | at(2);
            len = 3;
            if (cp < 0x800) cp = 0xFFFD;  // overlong; surrogates are kept (WTF-8)
        } else if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
            cp = ((b & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
            len = 4;
            if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
        }
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
    }
    return out;
}

std::string narrow(std::wstring_view w) {
    std::string out;
    out.reserve(w.size());
    for (size_t i = 0; i < w.size(); ++i) {
        uint32_t cp = static_cast<uint16_t>(w[i]);
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < w.size()) {
            const uint32_t lo = static_cast<uint16_t>(w[i + 1]);
            if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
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
        default:
            return 0;
    }
}

std::string system_text(uint32_t code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) text = narrow(std::wstring_view(buf, n));
    if (buf) LocalFree(buf);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

}  // namespace

Error error_from_code(uint32_t code, const std::string& context) {
    const int err = errno_of(code);
    const ErrorKind kind = err == ENOENT    ? ErrorKind::NotFound
                           : err == EINVAL  ? ErrorKind::InvalidInput
                           : err == ENOTSUP ? ErrorKind::Unsupported
                                            : ErrorKind::Io;
    std::string text = system_text(code) + " (os error " + std::to_string(code) + ")";
    return Error::of_kind(kind, context.empty() ? text : context + ": " + text)
        .with_code(code)
        .with_errno(err);
}

Error last_error(const std::string& context) { return error_from_code(GetLastError(), context); }

Error error_from_status(int32_t status, const std::string& context) {
    return error_from_code(RtlNtStatusToDosError(static_cast<NTSTATUS>(status)), context);
}

bool running_under_wine() {
    static const bool wine = [] {
        HMODULE nt = GetModuleHandleW(L"ntdll.dll");
        return nt && GetProcAddress(nt, "wine_get_version") != nullptr;
    }();
    return wine;
}

int64_t unix_seconds_from_filetime(int64_t ticks, uint32_t* nanos) {
    constexpr int64_t EPOCH_TICKS = 116444736000000000LL;
    const int64_t rel = ticks - EPOCH_TICKS;
    int64_t secs = rel / 10000000;
    int64_t rem = rel % 10000000;
    if (rem < 0) {
        rem += 10000000;
        --secs;
    }
    if (nanos) *nanos = static_cast<uint32_t>(rem * 100);
    return secs;
}

int64_t filetime_from_unix_seconds(int64_t seconds) {
    return seconds * 10000000 + 116444736000000000LL;
}

}  // namespace qmk::platform::win
