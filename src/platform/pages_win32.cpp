// Large pages on Windows need the lock-pages privilege and memory allocated for them from the
// start; an ordinary heap buffer cannot be moved to them, so the hint does nothing here.
#include "platform/pages.hpp"

namespace qmk::platform {

void prefer_large_pages(void* p, std::size_t bytes) {
    (void)p;
    (void)bytes;
}

}  // namespace qmk::platform
