#include "cli/shortage.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "cli/args.hpp"
#include "cli/console.hpp"
#include "core/duplicates/dupes.hpp"
#include "platform/console.hpp"
#include "platform/error.hpp"
#include "platform/thread.hpp"

namespace qmk::cli {
namespace {

// Where the one line of a command stands. The first thread to say it writes it; any other
// stays quiet, and one about to end the process first waits until the line is out (a few
// seconds at most), so that no exit beats the line.
enum : int { UNSAID, SAYING, SAID };
std::atomic<int> said{UNSAID};

// True for the thread that is to write the line.
bool first_to_say() noexcept {
    int unsaid = UNSAID;
    return said.compare_exchange_strong(unsaid, SAYING);
}

void wait_until_said() noexcept {
    for (int i = 0; i < 3000 && said.load() != SAID; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// oneTBB's words when its thread monitor cannot start a worker.
constexpr std::string_view TBB_THREAD_FAILED = "pthread_create has failed";

std::string_view line_of(Shortage what) {
    if (what == Shortage::Descriptors) return NO_DESCRIPTOR_LINE;
    return what == Shortage::Memory ? NO_MEMORY_LINE : NO_THREAD_LINE;
}

// A thread the system refused: for want of memory where not even its stack fits now, else for
// want of threads.
Shortage refused_thread() noexcept {
    return platform::thread_stack_fits() ? Shortage::Thread : Shortage::Memory;
}

}  // namespace

Shortage shortage_of(const std::exception_ptr& e) noexcept {
    if (!e) return Shortage::None;
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return Shortage::Memory;
    } catch (const std::system_error& x) {
        if (x.code() == std::errc::resource_unavailable_try_again) return refused_thread();
    } catch (const std::runtime_error& x) {
        if (std::strncmp(x.what(), TBB_THREAD_FAILED.data(), TBB_THREAD_FAILED.size()) == 0)
            return refused_thread();
    } catch (...) {
    }
    return Shortage::None;
}

Shortage shortage_of(const Error& e) noexcept {
    if (e.code == wincode::NOT_ENOUGH_MEMORY || e.code == wincode::OUTOFMEMORY)
        return Shortage::Memory;
    if (platform::out_of_descriptors(e)) return Shortage::Descriptors;
    return Shortage::None;
}

void end_if_short(const Error& e) {
    if (!say_shortage(shortage_of(e))) return;
    end_process(exit::FAILED);
}

void shortage_reset() noexcept { said.store(UNSAID); }

bool say_shortage(Shortage what) noexcept {
    if (what == Shortage::None) return false;
    if (!first_to_say()) return true;
    try {
        console::err_fixed(line_of(what));
    } catch (...) {
        // only a test's capture allocates here; the code says enough then
    }
    said.store(SAID);
    return true;
}

void end_if_short(dupes::ShortOf what) {
    switch (what) {
        case dupes::ShortOf::Nothing:
            return;
        case dupes::ShortOf::Descriptors:
            say_shortage(Shortage::Descriptors);
            break;
        case dupes::ShortOf::Memory:
            say_shortage(Shortage::Memory);
            break;
        case dupes::ShortOf::Threads:
            say_shortage(Shortage::Thread);
            break;
    }
    end_process(exit::FAILED);
}

void on_terminate() noexcept {
    const Shortage what = shortage_of(std::current_exception());
    if (what != Shortage::None) {
        // Straight to the stream: the console's lock may be held by the thread that threw.
        if (first_to_say()) {
            platform::write_stream(platform::Stream::Err, line_of(what));
            said.store(SAID);
        } else {
            wait_until_said();
        }
        std::_Exit(exit::FAILED);
    }
    std::abort();
}

}  // namespace qmk::cli
