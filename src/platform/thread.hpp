// What a thread may say about itself: its name and its priority.
#pragma once

#include <string_view>

namespace qmk::platform {

/// Names the calling thread (cut to the 15 bytes the system keeps).
void set_current_thread_name(std::string_view name);

/// Lowers the calling thread's priority (nice +10); false when refused.
bool lower_current_thread_priority();

}  // namespace qmk::platform
