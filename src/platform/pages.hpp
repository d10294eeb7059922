// Memory pages for large buffers.
//
// A buffer of many megabytes that is filled once (the walk's node storage, a finished tree's
// arrays) costs one page fault per 4 KiB page on first touch, and on some virtual machines each
// fault costs tens of microseconds. `prefer_large_pages` asks the system to back the buffer
// with large pages where it can (2 MiB transparent huge pages on Linux), so touching it costs
// a few faults. It is a hint: the contents, the size and the buffer's owner stay as they are,
// and a system that offers no such thing (Windows without the lock-pages privilege) ignores it.
//
// Address room: a range of addresses that holds no memory until parts of it are committed, so
// an array placed at its start can grow up to the room's size without ever moving. Committed
// memory reads as zero until written; only the pages written take memory. Where the system
// gives large pages to ordinary memory (Linux), rooms are aligned to a large page and ask for
// them; elsewhere a room starts where the system places it (on Windows, a 64 KiB boundary).
#pragma once

#include <cstddef>

namespace qmk::platform {

/// Size of a large page on this system (the alignment worth giving a large buffer).
inline constexpr std::size_t LARGE_PAGE_BYTES = std::size_t{2} << 20;

/// Hints that the whole large pages inside [p, p + bytes) be backed by large pages; the
/// partial pages at either end are left as they are. Call it before the buffer is touched.
void prefer_large_pages(void* p, std::size_t bytes);

/// Address room for `bytes` (rounded up to whole large pages), none of it committed yet; null
/// when the system refuses that much address space.
void* reserve_room(std::size_t bytes);

/// Commits [p, p + bytes) of a room (widened to whole pages); false when the system has not
/// the memory to promise.
[[nodiscard]] bool commit_room(void* p, std::size_t bytes);

/// Gives back a whole room taken by `reserve_room` with the same `bytes` (or the `keep` of its
/// last `shrink_room`), committed parts too.
void release_room(void* room, std::size_t bytes);

/// Gives back the part of a room of `bytes` past its first `keep` bytes, both rounded up to
/// whole large pages, committed parts too; the room then holds `keep` bytes. False where the
/// system cannot give back part of a room (Windows): the room is as it was.
bool shrink_room(void* room, std::size_t bytes, std::size_t keep);

/// Address space the C library's allocator reserves for each heap of its own it makes for a
/// thread (twice that while it makes one); 0 where it makes none that way.
std::size_t thread_heap_bytes();

/// Keeps the allocator to at most `heaps` heaps in all, the process's main heap among them:
/// threads that find no heap of their own share those there are instead of reserving address
/// space for more. For a process whose address space is limited, where a heap the allocator
/// cannot reserve turns every allocation of that thread into a system call. It does nothing
/// where the allocator has no such heaps.
void limit_thread_heaps(std::size_t heaps);

/// Bytes the C library's allocator holds free in its heaps, which its next allocations take
/// before they ask the system for more; 0 where it does not tell.
std::size_t heap_free_bytes();

/// Room for `n` elements in a container that may hold millions (a vector or a string), asking
/// for large pages before anything touches it.
template <typename Container>
void reserve_large(Container& c, std::size_t n) {
    c.reserve(n);
    prefer_large_pages(c.data(), c.capacity() * sizeof(typename Container::value_type));
}

}  // namespace qmk::platform
