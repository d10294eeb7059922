// Helpers shared by the Win32 backend files: text and path conversion for the
// wide interfaces, and errors from Windows codes. Used only inside
// src/platform by the *_win32.cpp files; holds no Windows types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qmk::platform::win {

/// UTF-16 from WTF-8 text (a lone surrogate encoded in WTF-8 comes back as
/// itself; an ill-formed byte becomes U+FFFD).
std::wstring widen(std::string_view text);

/// WTF-8 from UTF-16: lossless, an unpaired surrogate is kept as WTF-8.
std::string narrow(std::wstring_view text);

/// A path for the Win32 file calls: "/" read as "\", made absolute by the
/// system's full-path rules, and given the "\\?\" prefix when it is long, so
/// no path is cut at 260 units.
std::wstring win_path(std::string_view path);

/// The NT path ("\??\C:\dir", "\??\UNC\server\share") of a path.
std::wstring nt_path(std::string_view path);

/// An error from a Windows error code; `context` prefixes the text.
Error error_from_code(uint32_t code, const std::string& context = {});

/// The same for the calling thread's last error.
Error last_error(const std::string& context = {});

/// The same for an NT status value.
Error error_from_status(int32_t status, const std::string& context = {});

/// True when the program runs under Wine (ntdll exports wine_get_version).
bool running_under_wine();

/// 100-ns ticks since 1601 to Unix seconds (floor) and the nanoseconds within the second.
int64_t unix_seconds_from_filetime(int64_t ticks, uint32_t* nanos = nullptr);

/// Unix seconds to 100-ns ticks since 1601.
int64_t filetime_from_unix_seconds(int64_t seconds);

}  // namespace qmk::platform::win
