// What a thread may say about itself (its name, its priority), and how many more the system
// lets this process start.
//
// A thread the system refuses is refused for one of two causes, which the refusal itself does
// not tell apart (both are EAGAIN on Linux): its stack found no room under a limit on memory,
// or the user has as many threads and processes as the limit on them allows (`ulimit -u`).
// `thread_stack_fits` tells which, asked right after the refusal; `threads_left` counts the
// second before any thread is asked for.
//
// What a thread keeps for itself (a listing buffer, a read buffer) is `thread_owned`, not a
// `thread_local` object with a destructor: the C library notes such a destructor when the
// thread first uses the object, allocating for the note, and ends the process when that
// allocation fails. A thread that first comes to its buffer where memory has run out would end
// the command on a signal instead of with its one line.
#pragma once

#include <cstdint>
#include <memory>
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

/// A link of what the calling thread gives back when it ends, kept in memory of its own (see
/// `thread_owned`).
struct ThreadExitLink {
    void (*drop)(ThreadExitLink*) = nullptr;
    ThreadExitLink* next = nullptr;
};

/// Has `link->drop(link)` run when the calling thread ends, before what was linked earlier.
/// Allocates nothing; where the system cannot keep the link (it has no room for one more
/// thread-specific value), what it links stays until the process ends.
void drop_at_thread_exit(ThreadExitLink* link);

/// The calling thread's own `T`, made on the thread's first call and destroyed when the thread
/// ends (the main thread's at no time: the process ends with it). Running out of memory making
/// it throws std::bad_alloc, as any allocation does; nothing else can end the process. One `T`
/// for each type: callers that must not share one give it a type of their own.
template <class T>
T& thread_owned() {
    struct Owned : ThreadExitLink {
        T value{};
    };
    // A plain pointer: the thread notes no destructor for it.
    thread_local Owned* owned = nullptr;
    if (owned == nullptr) {
        auto made = std::make_unique<Owned>();
        made->drop = [](ThreadExitLink* l) { delete static_cast<Owned*>(l); };
        drop_at_thread_exit(made.get());
        owned = made.release();
    }
    return owned->value;
}

}  // namespace qmk::platform
