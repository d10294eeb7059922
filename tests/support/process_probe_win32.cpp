/*
 * On Windows, a process exists while it can be opened and a zero-timeout wait on it still times
 * out; process groups are never counted.
 */
#include <windows.h>

#include "support/process_probe.hpp"

namespace qmk::testing {

bool process_exists(int64_t pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                           static_cast<DWORD>(pid));
    if (h == nullptr) return false;
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

int processes_in_group(int64_t) { return 0; }

}  // namespace qmk::testing
