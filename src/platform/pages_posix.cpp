// Large pages on Linux: madvise(MADV_HUGEPAGE) over the whole 2 MiB pages of the range. The
// advice fails harmlessly where transparent huge pages are off or the range is not mapped
// memory of this process; either way the buffer works as before.
#include <sys/mman.h>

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

}  // namespace qmk::platform
