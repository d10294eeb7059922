// What a thread may say about itself (its name, its priority), and how many more the system
// lets this process start.
//
// A thread the system refuses is refused for one of two causes, which the refusal itself does
// not tell apart (both are EAGAIN on Linux): its stack found no room under a limit on memory,
// or the user has as many threads and processes as the limit on them allows (`ulimit -u`).
// `thread_stack_fits` tells which, asked right after the refusal; `threads_left` counts the
// second before any thread is asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qmk::platform {

/// Names the calling thread (cut to the 15 bytes the system keeps).
void set_current_thread_name(std::string_view name);

/// Lowers the calling thread's priority (nice +10); false when refused.
bool lower_current_thread_priority();

/// Threads (and processes) this process may still start under the limit on the threads and
/// processes of its user (RLIMIT_NPROC): the limit less those the user runs now, in every
/// process. Nothing when no such limit holds this process: none is set, the user is root or
/// has the privilege that lifts it, or the system has none (Windows).
std::optional<uint64_t> threads_left();

/// Whether the stack of one more thread could be mapped now: false when a limit on memory (or
/// the system's commit limit) leaves no room for one. Allocates nothing, so that it may be
/// asked where memory has run out.
bool thread_stack_fits();

}  // namespace qmk::platform
