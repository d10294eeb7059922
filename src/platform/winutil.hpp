// Helpers shared by the Win32 backend files: the owning handle, text and path
// conversion for the wide interfaces, and errors from Windows codes. Included
// only by the *_win32.cpp files of src/platform, which is why it may use the
// Windows types.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qmk::platform::win {

/// The one owning handle of the Win32 backend: closes what it holds, moves but
/// never copies. Null and INVALID_HANDLE_VALUE (what the calls return on
/// failure) both mean that nothing is held.
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    /// Gives up ownership: the caller closes the handle.
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    /// Closes what is held and holds `h`.
    void reset(HANDLE h = nullptr) {
        if (valid()) CloseHandle(h_);
        h_ = h;
    }

  private:
    HANDLE h_ = nullptr;
};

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
