#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "platform/thread.hpp"

namespace qmk::platform {

void set_current_thread_name(std::string_view name) {
    std::string n(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), n.c_str());
}

bool lower_current_thread_priority() {
    // On Linux a nice value belongs to the thread (its task id), not the process.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    int now = ::getpriority(PRIO_PROCESS, tid);
    if (now == -1 && errno != 0) return false;
    int want = now + 10 > 19 ? 19 : now + 10;
    return ::setpriority(PRIO_PROCESS, tid, want) == 0;
}

}  // namespace qmk::platform
