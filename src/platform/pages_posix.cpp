// Large pages on Linux: madvise(MADV_HUGEPAGE) over the whole 2 MiB pages of the range. The
// advice fails harmlessly where transparent huge pages are off or the range is not mapped
// memory of this process; either way the buffer works as before.
//
// Rooms are private anonymous mappings made without access (PROT_NONE, never charged against
// the commit limit) and opened for reading and writing part by part with mprotect, which is
// where a system that does not overcommit charges the memory. MAP_NORESERVE keeps the opened
// parts from being charged where the system overcommits anyway.
//
// glibc's allocator gives threads heaps of their own ("arenas", up to eight per processor), each
// in 64 MiB of address space (HEAP_MAX_SIZE on 64-bit systems), reserved by mapping twice that
// and trimming it to an aligned 64 MiB. Where that
// mapping fails it serves the thread by a mapping per allocation, and tries again at the next
// one; M_ARENA_MAX lets threads share the heaps there are instead (glibc takes the bound once,
// when a thread first looks for a heap after it is set).
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "platform/pages.hpp"

namespace qmk::platform {

void prefer_large_pages(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (p == nullptr) return;
    const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(p) % LARGE_PAGE_BYTES;
    const std::size_t skip = misaligned == 0 ? 0 : LARGE_PAGE_BYTES - misaligned;
    if (bytes < skip + LARGE_PAGE_BYTES) return;
    const std::size_t whole = (bytes - skip) / LARGE_PAGE_BYTES * LARGE_PAGE_BYTES;
    (void)::madvise(static_cast<char*>(p) + skip, whole, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

namespace {

std::size_t round_up(std::size_t v, std::size_t unit) { return (v + unit - 1) / unit * unit; }

std::size_t page_bytes() {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page > 0 ? page : 4096;
}

}  // namespace

void* reserve_room(std::size_t bytes) {
    if (bytes == 0 || bytes > SIZE_MAX / 2) return nullptr;
    const std::size_t size = round_up(bytes, LARGE_PAGE_BYTES);
    // One large page more than asked, so that the room can start on a large-page boundary;
    // what lies before and after the aligned room is given back at once.
    const std::size_t span = size + LARGE_PAGE_BYTES;
    void* p = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    char* at = static_cast<char*>(p);
    const auto addr = reinterpret_cast<std::uintptr_t>(at);
    const std::size_t head = round_up(addr, LARGE_PAGE_BYTES) - addr;
    if (head != 0) ::munmap(at, head);
    char* room = at + head;
    ::munmap(room + size, LARGE_PAGE_BYTES - head);
    prefer_large_pages(room, size);
    return room;
}

bool commit_room(void* p, std::size_t bytes) {
    if (bytes == 0) return true;
    const std::size_t page = page_bytes();
    char* at = static_cast<char*>(p);
    const std::size_t into_page = reinterpret_cast<std::uintptr_t>(at) % page;
    return ::mprotect(at - into_page, round_up(bytes + into_page, page), PROT_READ | PROT_WRITE) ==
           0;
}

void release_room(void* room, std::size_t bytes) {
    if (room != nullptr) ::munmap(room, round_up(bytes, LARGE_PAGE_BYTES));
}

bool shrink_room(void* room, std::size_t bytes, std::size_t keep) {
    const std::size_t end = round_up(bytes, LARGE_PAGE_BYTES);
    const std::size_t kept = round_up(keep, LARGE_PAGE_BYTES);
    if (room == nullptr || kept >= end) return true;
    return ::munmap(static_cast<char*>(room) + kept, end - kept) == 0;
}

std::size_t thread_heap_bytes() {
#ifdef __GLIBC__
    return sizeof(void*) == 8 ? std::size_t{64} << 20 : std::size_t{1} << 20;
#else
    return 0;
#endif
}

void limit_thread_heaps(std::size_t heaps) {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
    if (heaps == 0) heaps = 1;
    (void)::mallopt(M_ARENA_MAX, heaps > INT_MAX ? INT_MAX : static_cast<int>(heaps));
#else
    (void)heaps;
#endif
}

std::size_t heap_free_bytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    return ::mallinfo2().fordblks;
#else
    return 0;
#endif
}

}  // namespace qmk::platform
