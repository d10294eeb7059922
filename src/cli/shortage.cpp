#include "cli/shortage.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include "cli/args.hpp"
#include "cli/console.hpp"
#include "platform/console.hpp"

namespace qmk::cli {
namespace {

// Set by the first line said in a command; the others keep quiet.
std::atomic<bool> said{false};

// oneTBB's words when its thread monitor cannot start a worker.
constexpr std::string_view TBB_THREAD_FAILED = "pthread_create has failed";

std::string_view line_of(Shortage what) {
    return what == Shortage::Memory ? NO_MEMORY_LINE : NO_THREAD_LINE;
}

}  // namespace

Shortage shortage_of(const std::exception_ptr& e) noexcept {
    if (!e) return Shortage::None;
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return Shortage::Memory;
    } catch (const std::system_error& x) {
        if (x.code() == std::errc::resource_unavailable_try_again) return Shortage::Thread;
    } catch (const std::runtime_error& x) {
        if (std::strncmp(x.what(), TBB_THREAD_FAILED.data(), TBB_THREAD_FAILED.size()) == 0)
            return Shortage::Thread;
    } catch (...) {
    }
    return Shortage::None;
}

void shortage_reset() noexcept { said.store(false); }

bool say_shortage(Shortage what) noexcept {
    if (what == Shortage::None) return false;
    if (said.exchange(true)) return true;
    try {
        console::err_fixed(line_of(what));
    } catch (...) {
        // only a test's capture allocates here; the code says enough then
    }
    return true;
}

void on_terminate() noexcept {
    const Shortage what = shortage_of(std::current_exception());
    if (what != Shortage::None) {
        // Straight to the stream: the console's lock may be held by the thread that threw.
        if (!said.exchange(true)) platform::write_stream(platform::Stream::Err, line_of(what));
        std::_Exit(exit::FAILED);
    }
    std::abort();
}

}  // namespace qmk::cli
