/*
 * In the Windows build: always Windows, and Wine only when the loaded ntdll.dll exports
 * wine_get_version.
 */
#include <windows.h>

#include "support/host.hpp"

namespace qmk::testing {

bool windows_host() { return true; }

bool wine_host() {
    HMODULE nt = GetModuleHandleW(L"ntdll.dll");
    return nt && GetProcAddress(nt, "wine_get_version") != nullptr;
}

}  // namespace qmk::testing
