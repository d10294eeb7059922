// Large pages on Windows need the lock-pages privilege and memory allocated for them from the
// start; an ordinary heap buffer cannot be moved to them, so the hint does nothing here.
//
// Rooms are VirtualAlloc reservations (MEM_RESERVE, no access) committed part by part with
// MEM_COMMIT, which is where Windows charges the memory against the commit limit.
#include <windows.h>

#include <cstdint>

#include "platform/pages.hpp"

namespace qmk::platform {

void prefer_large_pages(void* p, std::size_t bytes) {
    (void)p;
    (void)bytes;
}

namespace {

std::size_t round_up(std::size_t v, std::size_t unit) { return (v + unit - 1) / unit * unit; }

}  // namespace

void* reserve_room(std::size_t bytes) {
    if (bytes == 0 || bytes > SIZE_MAX / 2) return nullptr;
    const std::size_t size = round_up(bytes, LARGE_PAGE_BYTES);
    return ::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
}

bool commit_room(void* p, std::size_t bytes) {
    if (bytes == 0) return true;
    return ::VirtualAlloc(p, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void release_room(void* room, std::size_t bytes) {
    (void)bytes;
    if (room != nullptr) ::VirtualFree(room, 0, MEM_RELEASE);
}

bool shrink_room(void* room, std::size_t bytes, std::size_t keep) {
    // A reservation is given back whole or not at all.
    (void)room;
    (void)bytes;
    (void)keep;
    return false;
}

// The process heap grows by reservations of its own as it needs them: no heap per thread.
std::size_t thread_heap_bytes() { return 0; }

void limit_thread_heaps(std::size_t heaps) { (void)heaps; }

std::size_t heap_free_bytes() { return 0; }

}  // namespace qmk::platform
