// Folders of the user on Windows: the profile folder of the account and new
// folders under the user's own temporary folder (which only that user and
// administrators may enter).
#include <windows.h>
#include <shlobj.h>

#include <random>

#include "platform/env.hpp"
#include "platform/userdirs.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {

std::optional<std::string> account_home() {
    wchar_t* p = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &p) != S_OK) {
        if (p) CoTaskMemFree(p);
        return std::nullopt;
    }
    std::string out = win::narrow(p);
    CoTaskMemFree(p);
    if (out.size() < 3 || out[1] != ':') return std::nullopt;
    return out;
}

Result<std::string> make_private_temp_dir(std::string_view prefix) {
    std::string base = temp_dir();
    if (base.empty() || (base.back() != '\\' && base.back() != '/')) base += '\\';
    std::random_device rd;
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 64; ++attempt) {
        std::string path = base + std::string(prefix);
        for (int i = 0; i < 6; ++i) path += ALPHABET[rd() % (sizeof ALPHABET - 1)];
        const std::wstring w = win::win_path(path);
        if (CreateDirectoryW(w.c_str(), nullptr)) return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return win::last_error(path);
    }
    return win::error_from_code(ERROR_ALREADY_EXISTS, base + std::string(prefix));
}

}  // namespace qmk::platform
