// Thread name and priority on Windows. SetThreadDescription is looked up at
// run time: older systems and Wine builds may not export it.
#include <windows.h>

#include "platform/sysinfo.hpp"
#include "platform/thread.hpp"
#include "platform/winutil.hpp"

namespace qmk::platform {
namespace {

// Runs the links of a thread that ends, the last linked first.
void WINAPI drop_links(void* head) {
    for (auto* l = static_cast<ThreadExitLink*>(head); l != nullptr;) {
        ThreadExitLink* next = l->next;
        l->drop(l);
        l = next;
    }
}

// The fiber-local value that holds each thread's chain of links: its callback runs as the
// thread ends, handed the value, so it needs none of the thread's own storage (which the
// static runtime may free before that).
DWORD exit_slot() {
    static const DWORD slot = FlsAlloc(drop_links);
    return slot;
}

}  // namespace

void drop_at_thread_exit(ThreadExitLink* link) {
    const DWORD slot = exit_slot();
    if (slot == FLS_OUT_OF_INDEXES) return;
    link->next = static_cast<ThreadExitLink*>(FlsGetValue(slot));
    if (!FlsSetValue(slot, link)) link->next = nullptr;
}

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

std::optional<uint64_t> threads_left() {
    // Windows sets no limit on the threads of a user.
    return std::nullopt;
}

bool thread_stack_fits() {
    // A new thread reserves its whole stack up front; a job object's limit or the commit
    // limit may refuse even that.
    const SIZE_T bytes = static_cast<SIZE_T>(thread_stack_bytes());
    void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_READWRITE);
    if (p == nullptr) return false;
    VirtualFree(p, 0, MEM_RELEASE);
    return true;
}

}  // namespace qmk::platform
