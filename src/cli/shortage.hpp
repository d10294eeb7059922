// What a command says when the machine has no more room for it: memory that
// could not be allocated, or a thread the system would not start (under an
// address-space limit that is memory too: a thread's stack is mapped like any
// other memory, and pthread_create answers EAGAIN when it cannot be), or a file
// that could not be opened for want of descriptors even with no other open.
//
// Every command gets there in one of two ways. What escapes a handler on the
// calling thread reaches `cli::run`, which says the line and returns
// exit::FAILED. What escapes a thread the program does not own ends in the
// terminate handler that `main` installs: oneTBB starts its workers from
// whichever thread asks for more, also from a worker, and a worker whose
// pthread_create fails throws where nobody catches. The handler says the same
// line and ends the process with exit::FAILED at once; anything that is not a
// shortage aborts as before, so a real fault still leaves its core.
//
// A step that returns its failure as a value (the walk, which must not allocate
// on its way out) marks memory or descriptors that ran out by its code;
// `end_if_short` turns that into the same line.
//
// A thread the system refused is memory when no stack would fit now (under a
// limit on memory), else the limit on the user's threads.
//
// The lines are fixed texts written without allocating, and only once per
// command even when several threads run out together.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

#include "platform/result.hpp"

namespace qmk::dupes {
enum class ShortOf : uint8_t;
}

namespace qmk::cli {

enum class Shortage : uint8_t {
    None,         // not a shortage: some other fault
    Memory,       // std::bad_alloc
    Thread,       // a thread that could not be started
    Descriptors,  // a file that could not be opened even alone (EMFILE, ENFILE)
};

inline constexpr std::string_view NO_MEMORY_LINE =
    "記憶體不足，指令無法完成 / not enough memory to finish the command\n";
inline constexpr std::string_view NO_THREAD_LINE =
    "無法啟動執行緒，指令無法完成（記憶體或執行緒數量不夠）/ cannot start a thread to "
    "finish the command (not enough memory or threads)\n";

inline constexpr std::string_view NO_DESCRIPTOR_LINE =
    "檔案描述子不足，指令無法完成 / not enough file descriptors to finish the command\n";

/// What ran out, told by the exception: std::bad_alloc is memory; a
/// std::system_error of `resource_unavailable_try_again` (std::thread) and
/// oneTBB's "pthread_create has failed" are a refused thread (memory where
/// no stack fits now); anything else is none.
Shortage shortage_of(const std::exception_ptr& e) noexcept;

/// What ran out, told by an error value: memory for an error of memory that
/// ran out (its Windows-style code says so), descriptors for one of
/// descriptors (EMFILE, ENFILE: the walk's when it found none even alone),
/// else none.
Shortage shortage_of(const Error& e) noexcept;

/// Ends the command with the one line of what ran out and exit::FAILED when
/// `e` says memory or descriptors ran out; returns otherwise.
void end_if_short(const Error& e);

/// Starts a command: the next shortage is said again.
void shortage_reset() noexcept;

/// Writes the line of `what` to standard error through the console (a test's
/// capture sees it), unless a line was said already in this command. False
/// for Shortage::None, which says nothing.
bool say_shortage(Shortage what) noexcept;

/// Ends the command with exit::FAILED and the line of what a search over files
/// ran short of (said once); returns when nothing ran out.
void end_if_short(dupes::ShortOf what);

/// The process's terminate handler: a shortage in flight ends the process
/// with its line and exit::FAILED; anything else aborts.
[[noreturn]] void on_terminate() noexcept;

}  // namespace qmk::cli
