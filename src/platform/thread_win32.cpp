// Thread name and priority on Windows. SetThreadDescription is looked up at
// run time: older systems and Wine builds may not export it.
#include <windows.h>

#include "platform/thread.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {

void set_current_thread_name(std::string_view name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto fn = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!fn) return;
    const std::wstring w = win::widen(name.substr(0, 15));
    fn(GetCurrentThread(), w.c_str());
}

bool lower_current_thread_priority() {
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL) != 0;
}

}  // namespace qmk::platform
